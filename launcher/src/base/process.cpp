#include "base/process.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/scope_exit.h"

extern char** environ;

namespace talmor {
namespace {

// The reaper only sits in waitpid; a small stack is plenty (sanitizer builds
// included).
constexpr std::size_t kReaperStack = 128 * 1024;

void* reap(void* arg) {
    const auto pid = static_cast<pid_t>(reinterpret_cast<std::intptr_t>(arg));
    int status = 0;
    // Waits for this one child only, so no other part of the program loses the
    // status of a child of its own. ECHILD (SIGCHLD ignored: the kernel reaps)
    // ends the wait as well.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
}

// Reaps `pid` on a detached thread with every signal blocked, so the thread
// never runs a signal handler meant for the rest of the program. A failure to
// create the thread leaves a zombie until the launcher ends; the child itself
// is not affected, so it is not reported.
void reap_in_background(pid_t pid) {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return;
    sigset_t all;
    sigfillset(&all);
    (void)::pthread_attr_setsigmask_np(&attr, &all);
    (void)::pthread_attr_setstacksize(&attr, kReaperStack);
    (void)::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    (void)::pthread_create(&thread, &attr, reap,
                           reinterpret_cast<void*>(static_cast<std::intptr_t>(pid)));
    ::pthread_attr_destroy(&attr);
}

// The launcher's environment without any `name` entry, then name=value; the
// environment unchanged when no name is given.
std::vector<std::string> child_environment(std::string_view name, std::string_view value) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (!name.empty() && entry.size() > name.size() && entry.starts_with(name) &&
            entry[name.size()] == '=') {
            continue;
        }
        env.emplace_back(entry);
    }
    if (name.empty()) return env;
    std::string extra(name);
    extra += '=';
    extra += value;
    env.push_back(std::move(extra));
    return env;
}

// The child's file actions: the working directory entered, and only 0, 1 and
// 2 kept, even descriptors that a library opened without close-on-exec.
int add_file_actions(posix_spawn_file_actions_t& actions,
                     const std::filesystem::path& working_dir) {
    if (!working_dir.empty()) {
        int rc = ::posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
        if (rc != 0) return rc;
    }
    return ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

// The caller may be a worker thread with every signal blocked, and the
// launcher may ignore some (SIGPIPE): the child starts clean. Its own session
// keeps it out of the launcher's terminal and process group, so it goes on
// when the launcher ends.
int set_attributes(posix_spawnattr_t& attr) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    if (int rc = ::posix_spawnattr_setsigmask(&attr, &none); rc != 0) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr, &all); rc != 0) return rc;
    const short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID;
    return ::posix_spawnattr_setflags(&attr, flags);
}

}  // namespace

Result<pid_t, IoError> spawn_detached(const SpawnRequest& request) {
    // The working directory is entered before the program is looked up, so a
    // relative program path must be made absolute first.
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::absolute(request.program, ec);
    if (ec) return err(IoError::os(ec.value()));

    posix_spawn_file_actions_t actions;
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return err(IoError::os(rc));
    const ScopeExit free_actions([&actions] { ::posix_spawn_file_actions_destroy(&actions); });
    if (int rc = add_file_actions(actions, request.working_dir); rc != 0) {
        return err(IoError::os(rc));
    }
    posix_spawnattr_t attr;
    if (int rc = ::posix_spawnattr_init(&attr); rc != 0) return err(IoError::os(rc));
    const ScopeExit free_attr([&attr] { ::posix_spawnattr_destroy(&attr); });
    if (int rc = set_attributes(attr); rc != 0) return err(IoError::os(rc));

    std::vector<std::string> env = child_environment(request.env_name, request.env_value);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string arg0 = program.string();
    char* argv[] = {arg0.data(), nullptr};

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
    if (rc != 0) return err(IoError::os(rc));
    reap_in_background(pid);
    return pid;
}

}  // namespace talmor
