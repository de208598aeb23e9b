#include "base/window_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include <mutex>

namespace talmor {
namespace {

// How deep below the root a client window may sit inside window-manager frames
// (root → frame → client, or with one or two wrapper windows in between).
constexpr int kMaxDepth = 4;

// X errors reach one process-wide handler. Errors on the connection that this
// thread is walking with are expected (windows vanish between the listing and
// the question about them) and are dropped; every other error goes on to the
// handler that was there before, so the window shell's own handling is kept.
thread_local Display* t_walking = nullptr;
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
    if (display != nullptr && display == t_walking) return 0;
    if (g_previous_handler != nullptr) return g_previous_handler(display, event);
    return 0;
}

void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        // libX11 ≥ 1.8 does this by itself; older ones need it before any
        // connection is used from more than one thread.
        XInitThreads();
        g_previous_handler = XSetErrorHandler(on_x_error);
    });
}

// The window's `_NET_WM_PID`, if it has one.
bool read_pid(Display* display, Window window, Atom pid_atom, unsigned long& pid) {
    if (pid_atom == None) return false;  // no window ever carried it
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL,
                                          &type, &format, &count, &after, &data);
    bool has = false;
    if (status == Success && data != nullptr && type == XA_CARDINAL && format == 32 && count == 1) {
        // Format-32 data arrives as an array of long.
        pid = static_cast<unsigned long>(*reinterpret_cast<long*>(data)) & 0xffffffffUL;
        has = true;
    }
    if (data != nullptr) XFree(data);
    return has;
}

bool viewable_input_output(Display* display, Window window) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(display, window, &attrs) == 0) return false;
    return attrs.map_state == IsViewable && attrs.c_class == InputOutput;
}

// libXext keeps the X-Resource extension's record of each connection in one
// list that is not safe against connections being opened and closed on other
// threads at the same time. Every call into the extension, and the closing of
// every connection that used it, holds this lock.
std::mutex g_x_resource_lock;

// Whether the server answers X-Resource client-id queries (version 1.2 on).
bool has_x_resource(Display* display) {
    std::lock_guard lock(g_x_resource_lock);
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XResQueryExtension(display, &event_base, &error_base)) return false;
    if (XResQueryVersion(display, &major, &minor) == 0) return false;
    return major > 1 || (major == 1 && minor >= 2);
}

// The process of the client that made `window`, as the server knows it from
// the client's connection; false when it cannot tell (a client connected over
// the network, or one that is gone).
bool client_pid(Display* display, Window window, unsigned long& pid) {
    XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    pid_t found = -1;
    {
        std::lock_guard lock(g_x_resource_lock);
        if (XResQueryClientIds(display, 1, &spec, &count, &ids) != Success) return false;
        for (long i = 0; i < count && found <= 0; ++i) found = XResGetClientPid(&ids[i]);
        if (ids != nullptr) XResClientIdsDestroy(count, ids);
    }
    if (found <= 0) return false;
    pid = static_cast<unsigned long>(found);
    return true;
}

struct Walk {
    Display* display;
    Atom pid_atom;    // `_NET_WM_PID`, or None when no window ever carried it
    bool x_resource;  // owners come from the X-Resource extension
    WindowProbe& probe;
};

// The owner process of `window`; false when nothing names one.
bool owner_pid(const Walk& walk, Window window, unsigned long& pid) {
    if (walk.x_resource && client_pid(walk.display, window, pid)) return true;
    return read_pid(walk.display, window, walk.pid_atom, pid);
}

// One window seen during the walk; returns false to end the walk.
bool game_window_probe(const Walk& walk, Window window, int depth);

// The children of `parent`, bottom to top; returns false to end the walk.
bool probe_children(const Walk& walk, Window parent, int depth) {
    Window root = 0;
    Window parent_of = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(walk.display, parent, &root, &parent_of, &children, &count) == 0) return true;
    bool go_on = true;
    for (unsigned int i = 0; i < count && go_on; ++i) {
        go_on = game_window_probe(walk, children[i], depth);
    }
    if (children != nullptr) XFree(children);
    return go_on;
}

bool game_window_probe(const Walk& walk, Window window, int depth) {
    unsigned long pid = 0;
    if (owner_pid(walk, window, pid) && pid == walk.probe.pid) {
        // A window of the client: it counts when it shows; its inner windows
        // are not top-level either way.
        if (viewable_input_output(walk.display, window)) {
            walk.probe.found = true;
            return false;
        }
        return true;
    }
    // Another client's own window (it names its process) is passed over; any
    // other may be a window manager's frame around a client window.
    unsigned long named = 0;
    if (read_pid(walk.display, window, walk.pid_atom, named)) return true;
    if (depth >= kMaxDepth) return true;
    return probe_children(walk, window, depth + 1);
}

void search_on(WindowProbe& probe, const char* display_name, WindowOwner owner) {
    probe.found = false;
    install_error_handler();
    Display* display = XOpenDisplay(display_name);
    if (display == nullptr) return;
    t_walking = display;
    // Only look the atom up: when no window ever carried it, none names a process.
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    const bool x_resource = owner == WindowOwner::x_resource && has_x_resource(display);
    if (x_resource || pid_atom != None) {
        const Walk walk{display, pid_atom, x_resource, probe};
        for (int screen = 0; screen < ScreenCount(display) && !probe.found; ++screen) {
            probe_children(walk, RootWindow(display, screen), 1);
        }
    }
    // Any error still in flight arrives while the handler knows this
    // connection as ours (closing syncs first).
    if (owner == WindowOwner::x_resource) {
        std::lock_guard lock(g_x_resource_lock);
        XCloseDisplay(display);
    } else {
        XCloseDisplay(display);
    }
    t_walking = nullptr;
}

}  // namespace

void search_windows(WindowProbe& probe) {
    search_on(probe, nullptr, WindowOwner::x_resource);
}

void search_windows(WindowProbe& probe, const std::string& display_name, WindowOwner owner) {
    search_on(probe, display_name.c_str(), owner);
}

}  // namespace talmor
