// Stands in for the game client in tests. Started as "otclient.exe", it writes
// what it was started with to the file named by TALMOR_FAKE_CLIENT_RECORD, shows
// (or not) an X window carrying its pid (or not), and stays alive until it is killed or
// its lifetime ends.
//
// Environment:
//   TALMOR_FAKE_CLIENT_RECORD     file to write (atomically: a ".tmp" file moved over it)
//   TALMOR_FAKE_CLIENT_WINDOW     "<ms>" (default 0): map a visible window after that delay;
//                                 "never": no window; "hidden": a window that is never
//                                 mapped; "inputonly": a mapped InputOnly window
//   TALMOR_FAKE_CLIENT_LIFETIME_MS  how long to stay alive (default 120000)
//   TALMOR_FAKE_CLIENT_NET_WM_PID   "0": the window never carries _NET_WM_PID
//
// Record lines: cwd=, argc=, arg= (one per argument), launcher= (or launcher_unset),
// launcher_count=, fds= (open descriptors), sigblk= and sigign= (from
// /proc/self/status), pid=, and once the window step is done, window_ns= (the
// monotonic clock, comparable across processes) and window=<mode>.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string(fallback);
}

std::string open_fds() {
    std::string list;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return "?";
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        if (std::atoi(e->d_name) == own) continue;
        if (!list.empty()) list += ',';
        list += e->d_name;
    }
    ::closedir(dir);
    return list;
}

std::string status_field(const std::string& key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            std::string v = line.substr(key.size() + 1);
            v.erase(0, v.find_first_not_of(" \t"));
            return v;
        }
    }
    return "?";
}

std::string start_record(int argc, char** argv) {
    std::ostringstream out;
    char cwd[4096];
    out << "cwd=" << (::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") << '\n';
    out << "argc=" << argc << '\n';
    for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << '\n';
    if (const char* v = std::getenv("TALMOR_LAUNCHER")) {
        out << "launcher=" << v << '\n';
    } else {
        out << "launcher_unset\n";
    }
    int count = 0;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "TALMOR_LAUNCHER=", 16) == 0) ++count;
    }
    out << "launcher_count=" << count << '\n';
    out << "fds=" << open_fds() << '\n';
    out << "sigblk=" << status_field("SigBlk") << '\n';
    out << "sigign=" << status_field("SigIgn") << '\n';
    out << "pid=" << ::getpid() << '\n';
    return out.str();
}

void write_record(const std::string& text) {
    const std::string path = env_or("TALMOR_FAKE_CLIENT_RECORD", "");
    if (path.empty()) return;
    const std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << text;
        if (!f) return;
    }
    std::rename(tmp.c_str(), path.c_str());
}

void set_pid(Display* display, Window window) {
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    const long pid = ::getpid();
    XChangeProperty(display, window, pid_atom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
}

// Waits (a few seconds at most) until the server reports the window mapped.
void await_map(Display* display, Window window) {
    XEvent event;
    for (int i = 0; i < 500; ++i) {
        if (XCheckTypedWindowEvent(display, window, MapNotify, &event)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto started = std::chrono::steady_clock::now();
    const std::string mode = env_or("TALMOR_FAKE_CLIENT_WINDOW", "0");
    const long lifetime_ms = std::atol(env_or("TALMOR_FAKE_CLIENT_LIFETIME_MS", "120000").c_str());
    const std::string record = start_record(argc, argv);
    write_record(record);

    Display* display = nullptr;
    if (mode != "never") {
        display = XOpenDisplay(nullptr);
        if (display == nullptr) {
            write_record(record + "window=no-display\n");
            return 3;
        }
        const Window root = DefaultRootWindow(display);
        Window window = 0;
        if (mode == "inputonly") {
            window = XCreateWindow(display, root, 0, 0, 64, 64, 0, 0, InputOnly, CopyFromParent, 0,
                                   nullptr);
        } else {
            window = XCreateSimpleWindow(display, root, 10, 10, 320, 200, 0, 0, 0);
        }
        if (env_or("TALMOR_FAKE_CLIENT_NET_WM_PID", "1") != "0") set_pid(display, window);
        XSelectInput(display, window, StructureNotifyMask);
        if (mode == "hidden") {
            XSync(display, False);
        } else {
            if (mode != "inputonly") {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(mode.c_str())));
            }
            XMapWindow(display, window);
            XSync(display, False);
            await_map(display, window);
        }
    }
    const auto shown = std::chrono::steady_clock::now().time_since_epoch();
    write_record(record + "window_ns=" + std::to_string(std::chrono::nanoseconds(shown).count()) +
                 "\nwindow=" + mode + "\n");

    std::this_thread::sleep_until(started + std::chrono::milliseconds(lifetime_ms));
    if (display != nullptr) XCloseDisplay(display);
    return 0;
}
