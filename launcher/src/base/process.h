// Starting another program that lives on its own: the launcher hands it a
// working directory and one extra environment variable, never waits for it and
// never stops it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "base/os.h"
#include "base/result.h"

namespace talmor {

struct SpawnRequest {
    std::filesystem::path program;      // started with no arguments
    std::filesystem::path working_dir;  // empty: the launcher's current directory
    std::string env_name;               // added to the launcher's environment,
    std::string env_value;              // replacing any value it already has;
                                        // empty name: the environment as it is
};

// Starts the program and returns its process id. The child:
// - runs in a session of its own (no controlling terminal of the launcher's),
//   with the default signal dispositions and nothing blocked;
// - inherits no file descriptor of the launcher but 0, 1 and 2;
// - is reaped by a small background thread when it ends, so no zombie stays
//   behind while the launcher runs; nothing else waits for it.
// A relative program path is taken against the launcher's current directory.
// Failures (the program missing, not executable, the working directory
// missing…) come back as the system's error number.
Result<pid_t, IoError> spawn_detached(const SpawnRequest& request);

}  // namespace talmor
