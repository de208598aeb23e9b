/*
 * Starts Xvfb, found by searching PATH, with its standard streams on /dev/null and a pipe on
 * descriptor 9 where the server writes its display number. The constructor waits for a full line
 * on that pipe and stores ":N", or sets error_. The child asks for SIGTERM when its parent dies,
 * and the destructor sends SIGTERM, then SIGKILL if the server is not reaped within five seconds.
 */
#include "support/xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>

#include "support/xvfb.h"

namespace talmor::testing {
namespace {

// The descriptor on which Xvfb writes its display number.
constexpr int kDisplayFd = 9;
constexpr int kStartTimeoutMs = 20'000;

// Tries each PATH entry in order, falling back to /usr/bin:/bin when PATH is unset, and returns
// the first executable Xvfb or "" when there is none; with PATH "/opt/x:/usr/bin" it checks
// /opt/x/Xvfb and then /usr/bin/Xvfb.
std::string find_xvfb() {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
    while (true) {
        const auto colon = rest.find(':');
        const std::filesystem::path candidate =
            std::filesystem::path(rest.substr(0, colon)) / "Xvfb";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

bool wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        // A waitpid error other than EINTR, such as no such child, also counts as gone, so a
        // failing waitpid does not keep the loop running until the limit.
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

XvfbServer::XvfbServer() {
    const std::string xvfb = find_xvfb();
    if (xvfb.empty()) {
        error_ = "Xvfb not found in PATH";
        return;
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    std::string fd_arg = std::to_string(kDisplayFd);
    // -noreset: by default the server resets whenever its last client leaves
    // and turns connections away meanwhile; tests connect and leave all the time.
    const char* argv[] = {xvfb.c_str(), "-displayfd", fd_arg.c_str(), "-screen",  "0",
                          kTestScreen,  "-nolisten",  "tcp",          "-noreset", nullptr};

    // Taken before fork so the child can tell whether its parent died before the death signal was
    // armed; in that case the child exits with 126.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on. The server goes when the
        // test process goes, even if the test crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(126);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        // dup2 onto the same descriptor is a no-op that keeps O_CLOEXEC, so in that case the flag
        // is cleared directly; otherwise dup2 yields a copy without the flag, which survives
        // execv.
        if (pipe_fds[1] == kDisplayFd) {
            ::fcntl(kDisplayFd, F_SETFD, 0);
        } else {
            ::dup2(pipe_fds[1], kDisplayFd);
        }
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    if (devnull >= 0) ::close(devnull);
    if (pid < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        ::close(pipe_fds[0]);
        return;
    }
    // Set only after a successful fork, so the destructor signals only a real child.
    pid_ = pid;

    std::string number;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    // The remaining time is recomputed on each turn, so retries after EINTR never stretch the
    // total wait past kStartTimeoutMs.
    while (number.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error_ = "Xvfb did not report a display in time";
            break;
        }
        pollfd pfd{pipe_fds[0], POLLIN, 0};
        const int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char buf[32];
        const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file means the server exited or closed the descriptor before writing a newline.
        if (n <= 0) {
            error_ = "Xvfb ended before reporting a display";
            break;
        }
        number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    if (error_.empty()) {
        // This line runs only when the loop saw a newline, so find cannot return npos here; "7\n"
        // becomes ":7".
        number.erase(number.find('\n'));
        display_ = ":" + number;
    }
}

XvfbServer::~XvfbServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(pid_, std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        wait_exit(pid_, std::chrono::seconds(5));
    }
}

}  // namespace talmor::testing
