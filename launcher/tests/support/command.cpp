/*
 * Runs a shell command through popen and keeps all of its standard output, then lets pclose report
 * how it ended.
 */
#include "support/command.h"

#include <sys/wait.h>

namespace talmor::testing {

CommandRun finish_command(FILE* pipe) {
    CommandRun r;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) r.out.append(buf, n);
    const int st = ::pclose(pipe);
    // A process killed by a signal gives -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

CommandRun run_command(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    // When popen fails the result is empty output with status -1.
    if (pipe == nullptr) return {};
    return finish_command(pipe);
}

}  // namespace talmor::testing
