// Runs a shell command line of a test and takes what it prints.
#pragma once

#include <cstdio>
#include <string>

namespace talmor::testing {

// What a command printed on its standard output, and how it ended.
struct CommandRun {
    std::string out;
    int status = -1;  // the exit status; -1 when the process did not exit
};

// Reads all that a command started with popen prints, then closes it.
CommandRun finish_command(FILE* pipe);

// Runs `command` through the shell (popen) until it ends.
CommandRun run_command(const std::string& command);

}  // namespace talmor::testing
