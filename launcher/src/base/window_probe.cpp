#include "base/window_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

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

struct Walk {
    Display* display;
    Atom pid_atom;
    WindowProbe& probe;
};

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
    if (read_pid(walk.display, window, walk.pid_atom, pid)) {
        // A client's own window: it either is the one looked for or belongs
        // to someone else; its inner windows are not top-level either way.
        if (pid == walk.probe.pid && viewable_input_output(walk.display, window)) {
            walk.probe.found = true;
            return false;
        }
        return true;
    }
    // No owner: possibly a window manager's frame around a client window.
    if (depth >= kMaxDepth) return true;
    return probe_children(walk, window, depth + 1);
}

void search_on(WindowProbe& probe, const char* display_name) {
    probe.found = false;
    install_error_handler();
    Display* display = XOpenDisplay(display_name);
    if (display == nullptr) return;
    t_walking = display;
    // Only look the atom up: when no window ever carried it, none matches.
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    if (pid_atom != None) {
        const Walk walk{display, pid_atom, probe};
        for (int screen = 0; screen < ScreenCount(display) && !probe.found; ++screen) {
            probe_children(walk, RootWindow(display, screen), 1);
        }
    }
    // Any error still in flight arrives while the handler knows this
    // connection as ours (closing syncs first).
    XCloseDisplay(display);
    t_walking = nullptr;
}

}  // namespace

void search_windows(WindowProbe& probe) {
    search_on(probe, nullptr);
}

void search_windows(WindowProbe& probe, const std::string& display_name) {
    search_on(probe, display_name.c_str());
}

}  // namespace talmor
