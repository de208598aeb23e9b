/*
 * Runs a callback in a forked child, dropping to uid and gid 65534 first when running as root, and
 * returns the child's exit status.
 */
#include "support/privileges.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace talmor::testing {

int run_unprivileged(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::geteuid() == 0) {
            // Groups and gid are changed before uid, because dropping the uid removes the right to
            // change them.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0) {
                ::_exit(120);
            }
        }
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace talmor::testing
