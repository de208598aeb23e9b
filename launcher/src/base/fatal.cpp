/*
 * Joins text and line feed into one buffer, writes it, then exits without clean-up.
 */
#include "base/fatal.h"

#include <unistd.h>

#include <string>

#include "base/files.h"

namespace talmor {

void fatal(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    (void)write_all(STDERR_FILENO, line);
    ::_exit(kFatalExitCode);
}

}  // namespace talmor
