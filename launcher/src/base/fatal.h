// The one way the program stops on a fault it cannot go on from (a thread it
// cannot start, a library that cannot initialise, an exception that escaped a
// task): the text goes to standard error and the process ends at once.
#pragma once

#include <string_view>

namespace talmor {

inline constexpr int kFatalExitCode = 101;

// Writes `text` and a line feed to standard error and ends the process at once
// with kFatalExitCode, without unwinding or clean-up, from any thread.
[[noreturn]] void fatal(std::string_view text);

}  // namespace talmor
