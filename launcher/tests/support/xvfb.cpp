/*
 * Starts an Xvfb child that picks its own display number and writes it to a pipe inherited across
 * exec; the constructor reads that number within a timeout and stores it as ":N", or sets error_
 * instead. The destructor terminates and reaps the child, and run_program spawns a program found
 * through PATH and reports its exit status.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace talmor::testing {
namespace {

// How long the server may take to report its display number, and how often
// the wait looks at the pipe.
constexpr std::chrono::seconds kStartTimeout{30};
constexpr int kPollMs = 200;

// The pointers point into the strings of args, so args must outlive the result and stay unchanged;
// the trailing nullptr ends the list as exec expects.
std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> out;
    for (auto& a : args) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

Xvfb::Xvfb(const std::string& screen) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // The write end must survive the exec: dup it to a descriptor without CLOEXEC.
    const int write_fd = fcntl(fds[1], F_DUPFD, 3);
    close(fds[1]);
    std::vector<std::string> args = {"Xvfb",      "-displayfd", std::to_string(write_fd),
                                     "-screen",   "0",          screen,
                                     "-nolisten", "tcp",        "-noreset"};
    auto argv = argv_of(args);
    pid_ = fork();
    if (pid_ == 0) {
        // The server goes with the test process, even when the test crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        execvp("Xvfb", argv.data());
        _exit(127);
    }
    // The parent drops its copy of the write end, so once the server exits or closes it, the read
    // below sees end of file instead of waiting out the timeout.
    close(write_fd);
    if (pid_ < 0) {
        error_ = std::string("cannot start Xvfb: ") + std::strerror(errno);
        close(fds[0]);
        return;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // A poll timeout or error just loops again; in that case only the deadline ends the wait.
        if (poll(&p, 1, kPollMs) <= 0) continue;
        char buf[32];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
        if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
    // Anything other than digits once the trailing newline is trimmed, or nothing at all, counts
    // as no display; "12\n" passes and gives ":12".
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        error_ = "Xvfb did not report a display number";
        return;
    }
    display_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Retries only on EINTR, so a signal does not leave the terminated server unreaped.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

int run_program(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> args = {program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    auto argv = argv_of(args);
    pid_t pid = -1;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A program ended by a signal also reports -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace talmor::testing
