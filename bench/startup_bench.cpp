// Start-up probe for bench/startup.sh: starts a windowed program on the X
// display in DISPLAY and watches the screen until its page has loaded, then
// measures the memory of its process tree once the screen has been idle.
//
//   startup_bench LOG -- PROGRAM [ARGS...]
//
// The screen (the root window, sampled every 8th pixel) is polled from the
// moment the program is started. A frame shows content when it has at least
// 64 distinct colours (an empty window has one or two). Once content shows,
// the screen is watched until it settles: 3 s without a change (or 15 s after
// the first content if it never does). "Loaded" is the first frame with
// content that is within 10 % of the settled frame. Memory is the sum
// of PSS and of RSS over the program and all its descendants (WebKit's web
// and network processes, the sandbox helpers), read from /proc at that point.
// Then, with the screen left as it settled, the CPU time (user + system, of
// the processes and of the children they reaped) that the same process tree
// uses over the next 10 s gives the idle CPU in cores (1.0 = one core busy).
// The X server is not part of the tree.
// Prints one line:
//   "LOADED_S FIRST_CONTENT_S PSS_KIB RSS_KIB PROCESSES IDLE_CPU_CORES".
// The program's stdout and stderr go to LOG.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kStep = 8;                // sample every 8th pixel in x and y
constexpr int kChannelDelta = 24;       // a sample differs when a channel moves more
constexpr size_t kContentColours = 64;  // this many distinct colours: content shows
constexpr double kLoadedDiff = 0.10;    // within 10 % of the settled frame: loaded
constexpr double kIdleS = 3.0;
constexpr double kSettleCapS = 15.0;
constexpr double kContentTimeoutS = 60.0;
constexpr double kIdleCpuS = 10.0;

using Frame = std::vector<std::uint32_t>;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "startup_bench: %s\n", why.c_str());
    std::exit(1);
}

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Frame grab(Display* display, Window root, int width, int height) {
    XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) die("XGetImage failed");
    if (image->bits_per_pixel != 32) die("the screen is not 24/32-bit");
    Frame frame;
    frame.reserve(static_cast<size_t>((width / kStep + 1) * (height / kStep + 1)));
    for (int y = 0; y < height; y += kStep) {
        const char* row = image->data + static_cast<ptrdiff_t>(y) * image->bytes_per_line;
        for (int x = 0; x < width; x += kStep) {
            std::uint32_t px;
            std::memcpy(&px, row + static_cast<ptrdiff_t>(x) * 4, 4);
            frame.push_back(px & 0xffffffu);
        }
    }
    XDestroyImage(image);
    return frame;
}

// The share of samples whose colour differs noticeably.
double difference(const Frame& a, const Frame& b) {
    size_t differ = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        for (int shift = 0; shift < 24; shift += 8) {
            const int ca = static_cast<int>((a[i] >> shift) & 0xff);
            const int cb = static_cast<int>((b[i] >> shift) & 0xff);
            if (std::abs(ca - cb) > kChannelDelta) {
                ++differ;
                break;
            }
        }
    }
    return static_cast<double>(differ) / static_cast<double>(a.size());
}

bool has_content(Frame frame) {
    std::sort(frame.begin(), frame.end());
    return static_cast<size_t>(std::unique(frame.begin(), frame.end()) - frame.begin()) >=
           kContentColours;
}

// The program's process and all its descendants, from /proc.
std::vector<pid_t> process_tree(pid_t top) {
    std::multimap<pid_t, pid_t> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) die("cannot read /proc");
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        children.emplace(parent, pid);
    }
    closedir(proc);
    std::vector<pid_t> tree{top};
    for (size_t i = 0; i < tree.size(); ++i) {
        auto [from, to] = children.equal_range(tree[i]);
        for (auto it = from; it != to; ++it) tree.push_back(it->second);
    }
    return tree;
}

// The value in kB of "Key:" in a /proc file, 0 when absent.
long proc_kib(pid_t pid, const char* file, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
    }
    return 0;
}

// CPU clock ticks (utime + stime + cutime + cstime) of each process of the tree.
std::map<pid_t, long long> cpu_ticks(const std::vector<pid_t>& tree) {
    std::map<pid_t, long long> out;
    for (pid_t pid : tree) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::vector<std::string> fields;
        for (std::string f; rest >> f;) fields.push_back(f);
        // Fields from the state (the 3rd of the file) on: utime is the 14th.
        if (fields.size() < 15) continue;
        long long ticks = 0;
        for (size_t i = 11; i <= 14; ++i) ticks += std::atoll(fields[i].c_str());
        out[pid] = ticks;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
        std::fprintf(stderr, "usage: startup_bench LOG -- PROGRAM [ARGS...]\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) die("cannot open the display");
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root, &attributes);
    const int width = attributes.width;
    const int height = attributes.height;

    const int log = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) die(std::string("cannot open ") + argv[1]);

    Frame previous = grab(display, root, width, height);
    const double start = now_s();
    const pid_t child = fork();
    if (child < 0) die("fork failed");
    if (child == 0) {
        dup2(log, 1);
        dup2(log, 2);
        execvp(argv[3], argv + 3);
        std::perror("execvp");
        _exit(127);
    }

    struct Shot {
        double at;
        Frame frame;
    };
    std::vector<Shot> shots;
    double first_content = -1;
    double last_change = 0;
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            die(std::string(argv[3]) + " ended before its page settled (see " + argv[1] + ")");
        }
        Frame frame = grab(display, root, width, height);
        const double at = now_s() - start;
        if (frame != previous) {
            last_change = at;
            if (first_content < 0 && has_content(frame)) first_content = at;
            if (first_content >= 0) shots.push_back({at, frame});
            previous = std::move(frame);
        }
        if (first_content < 0 && at > kContentTimeoutS) die("no content showed in 60 s");
        if (first_content >= 0 &&
            (at - last_change >= kIdleS || at - first_content >= kSettleCapS)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    const Frame& settled = shots.back().frame;
    double loaded = shots.back().at;
    for (const Shot& shot : shots) {
        if (difference(shot.frame, settled) <= kLoadedDiff && has_content(shot.frame)) {
            loaded = shot.at;
            break;
        }
    }

    const std::vector<pid_t> tree = process_tree(child);
    long pss = 0;
    long rss = 0;
    for (pid_t pid : tree) {
        pss += proc_kib(pid, "smaps_rollup", "Pss:");
        rss += proc_kib(pid, "status", "VmRSS:");
    }

    // Idle CPU: the tree's CPU time over kIdleCpuS, processes that start
    // meanwhile included from zero.
    const std::map<pid_t, long long> before = cpu_ticks(tree);
    const double idle_from = now_s();
    std::this_thread::sleep_for(std::chrono::duration<double>(kIdleCpuS));
    const std::vector<pid_t> tree_after = process_tree(child);
    const std::map<pid_t, long long> after = cpu_ticks(tree_after);
    const double idle_s = now_s() - idle_from;
    long long used = 0;
    for (const auto& [pid, ticks] : after) {
        const auto it = before.find(pid);
        used += ticks - (it != before.end() ? it->second : 0);
    }
    const double cores =
        static_cast<double>(used) / static_cast<double>(sysconf(_SC_CLK_TCK)) / idle_s;

    for (pid_t pid : tree_after) kill(pid, SIGKILL);
    for (pid_t pid : tree) kill(pid, SIGKILL);
    waitpid(child, nullptr, 0);
    std::printf("%.3f %.3f %ld %ld %zu %.3f\n", loaded, first_content, pss, rss, tree.size(),
                cores);
    XCloseDisplay(display);
    return 0;
}
