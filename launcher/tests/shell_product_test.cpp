// The product binary itself, started as a user would start it, under a
// private Xvfb: its window, the start-up hook's clean-up, and its fatal stop.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, True, False) that clash with it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "app/context_assets.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace talmor {
namespace {

namespace fs = std::filesystem;

// The built product. Each test skips itself when this file is absent.
const fs::path kProduct = fs::path(TALMOR_BINARY_DIR) / "talmor-launcher";

// pid -1 and stderr_fd -1 mean nothing was started, which start returns when the pipe cannot be
// made.
struct Child {
    pid_t pid = -1;
    int stderr_fd = -1;
};

// Starts `exe` with the given extra environment; its standard error goes to a pipe.
Child start(const fs::path& exe, const std::vector<std::string>& env_extra) {
    // With O_CLOEXEC, the read end closes in the child at exec. The write end survives only as the
    // standard error that dup2 made, because dup2 clears close-on-exec on its target.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    // The environment is built before fork, so the child only calls dup2, chdir, execve and _exit.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    // A failed fork gives pid -1, which the callers' ASSERT_GT rejects.
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDERR_FILENO);
        // The child runs from the executable's own folder. It exits 126 if that change fails and
        // 127 if execve returns.
        if (chdir(exe.parent_path().c_str()) != 0) _exit(126);
        char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
        execve(exe.c_str(), argv, envp.data());
        _exit(127);
    }
    // The parent closes its write end so reading the pipe reaches end-of-file once the child's
    // copies are closed.
    close(fds[1]);
    return Child{pid, fds[0]};
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return out;
}

// Reads one item of a format-32 property and returns -1 when it is missing, of another format or
// count. Xlib hands format-32 data back as an array of long.
long cardinal(::Display* x, Window w, const char* name) {
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    long out = -1;
    if (XGetWindowProperty(x, w, XInternAtom(x, name, False), 0, 1, False, AnyPropertyType, &actual,
                           &format, &n, &after, &data) == Success &&
        data != nullptr && n == 1 && format == 32) {
        out = *reinterpret_cast<long*>(data);
    }
    if (data) XFree(data);
    return out;
}

// The viewable top-level window of process `pid`, if it has one.
std::optional<Window> window_of(::Display* x, pid_t pid) {
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    std::optional<Window> found;
    // Only direct children of the root window are examined.
    if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &n)) return found;
    for (unsigned int i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        // InputOnly windows are skipped. _NET_WM_PID must equal the child's pid, so windows of
        // other clients are never matched.
        if (XGetWindowAttributes(x, children[i], &a) && a.map_state == IsViewable &&
            a.c_class == InputOutput && cardinal(x, children[i], "_NET_WM_PID") == pid) {
            found = children[i];
        }
    }
    if (children) XFree(children);
    return found;
}

TEST(ShellProduct, OpensItsWindowAndRemovesTheStaleExecutable) {
    if (!fs::exists(kProduct)) GTEST_SKIP() << "talmor-launcher is not built";
    testing::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    testing::TempDir dir;
    const fs::path exe = dir / "talmor-launcher";
    // The copy runs from the temporary folder beside its own stale sibling, and the built binary
    // is left untouched.
    fs::copy_file(kProduct, exe);
    // The sibling name exe_sibling gives for "talmor-launcher" with ".old".
    const fs::path stale = dir / "talmor-launcher.exe.old";
    testing::write_file(stale, "the launcher before the update");
    ASSERT_EQ(chmod(stale.c_str(), 0444), 0);

    // Data, game folder and manifest are all redirected, so the run writes nothing outside the
    // temporary folder.
    Child child =
        start(exe, {"DISPLAY=" + xvfb.display(), "XDG_DATA_HOME=" + (dir / "data").string(),
                    "TALMOR_GAME_DIR=" + (dir / "client").string(),
                    "TALMOR_MANIFEST_URL=http://127.0.0.1:9/manifest"});
    ASSERT_GT(child.pid, 0);

    // Windows come and go while they are listed: ignore errors about vanished ones.
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    ::Display* x = nullptr;
    std::optional<Window> window;
    // Polls for up to 60 seconds in 100 ms steps, retrying the display connection until it opens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && !window) {
        if (x == nullptr) x = XOpenDisplay(xvfb.display().c_str());
        if (x != nullptr) window = window_of(x, child.pid);
        if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(x, nullptr);
    ASSERT_TRUE(window.has_value()) << "no window of the launcher appeared";
    // The window maps at creation; the start-up hook runs right after it.
    for (int i = 0; i < 200 && fs::exists(stale); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(exe));

    XWindowAttributes attrs;
    XGetWindowAttributes(x, *window, &attrs);
    // 1100 × 640 is also the size of the area cropped for the screenshot check below.
    EXPECT_EQ(attrs.width, 1100);
    EXPECT_EQ(attrs.height, 640);
    char* name = nullptr;
    XFetchName(x, *window, &name);
    EXPECT_STREQ(name, "Talmor");
    if (name) XFree(name);
    // The executable's own icon at 96 DPI: 24 × 24 pixels. The window maps with
    // the default icon a moment before the start-up hook's icon reaches the server.
    if (!embedded_data().icons.empty()) {
        std::pair<long, long> icon{-1, -1};
        for (int i = 0; i < 200 && icon != std::pair<long, long>{24, 24}; ++i) {
            Atom actual;
            int format;
            unsigned long n, after;
            unsigned char* data = nullptr;
            // Reading two items gets the width and height that open the property's first image,
            // e.g. 24 and 24 at 96 DPI.
            if (XGetWindowProperty(x, *window, XInternAtom(x, "_NET_WM_ICON", False), 0, 2, False,
                                   AnyPropertyType, &actual, &format, &n, &after,
                                   &data) == Success &&
                data != nullptr && n == 2) {
                icon = {reinterpret_cast<long*>(data)[0], reinterpret_cast<long*>(data)[1]};
            }
            if (data) XFree(data);
            if (icon != std::pair<long, long>{24, 24}) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        EXPECT_EQ(icon.first, 24);
        EXPECT_EQ(icon.second, 24);
    }
    XCloseDisplay(x);

    // The page paints a moment after the window maps: keep a screenshot once the
    // window's area holds more than one flat colour.
    const fs::path shot = fs::path(TALMOR_BINARY_DIR) / "shell-product.png";
    // Receives the standard deviation that convert prints for the cropped area, which is
    // normalised to 0 to 1.
    const fs::path crop = dir / "crop.txt";
    bool painted = false;
    // Up to 120 tries at 500 ms each: 60 seconds in all.
    for (int i = 0; i < 120 && !painted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        testing::run_program("import",
                             {"-display", xvfb.display(), "-window", "root", shot.string()});
        testing::run_program("sh", {"-c", "convert '" + shot.string() +
                                              "' -crop 1100x640+90+80 -format "
                                              "'%[fx:standard_deviation]' info: > '" +
                                              crop.string() + "'"});
        // Putting "0" in front lets an empty output parse as 0, and "0.5" becomes "00.5", still
        // 0.5. Any value above 0.02 counts as more than one flat colour.
        painted = fs::exists(crop) && std::stod("0" + testing::read_file(crop)) > 0.02;
    }
    EXPECT_TRUE(painted) << "the window stayed one flat colour";
    // SIGTERM, then waitpid reaps the child. The read end of its standard-error pipe is closed
    // last.
    kill(child.pid, SIGTERM);
    int status = 0;
    waitpid(child.pid, &status, 0);
    close(child.stderr_fd);
}

TEST(ShellProduct, WithoutADisplayItStopsWithTheSetupFailure) {
    if (!fs::exists(kProduct)) GTEST_SKIP() << "talmor-launcher is not built";
    testing::TempDir dir;
    // The display named here is one that, by the expected message, cannot be opened.
    Child child = start(kProduct, {"DISPLAY=:59999", "XDG_DATA_HOME=" + (dir / "data").string()});
    ASSERT_GT(child.pid, 0);
    // The pipe is read to end-of-file before waitpid, so a child blocked on a full pipe cannot
    // leave the wait hanging.
    const std::string err = read_all(child.stderr_fd);
    int status = 0;
    waitpid(child.pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Code 101 is the exit code of fatal, as pinned in the configuration test.
    EXPECT_EQ(WEXITSTATUS(status), 101);
    // The whole standard error is compared exactly, trailing newline included, so any extra output
    // fails.
    EXPECT_EQ(err, "Failed to setup app: cannot open the display :59999\n");
}

}  // namespace
}  // namespace talmor
