// Thin layer over the operating system: error texts and their classes, the
// running executable's path and the precise UTC clock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace talmor {

// An I/O error: either an operating-system error with its code (errno), or an
// error that carries a description of its own (a decoder's, for instance).
struct IoError {
    int code = 0;             // errno; 0 when the error has no system code
    std::string description;  // used when code == 0

    static IoError os(int errno_value) { return IoError{errno_value, {}}; }
    static IoError last_os();  // from the current errno
    static IoError other(std::string text) { return IoError{0, std::move(text)}; }

    // "{system message} (os error {code})" for a system error, else the description.
    std::string text() const;

    // The two classes that placement and start-up failures are sorted into.
    bool is_not_found() const;          // ENOENT, ENOTDIR
    bool is_permission_denied() const;  // EACCES, EPERM

    bool operator==(const IoError&) const = default;
};

// The system's message for an errno value, trailing white space removed.
std::string os_error_message(int errno_value);

// The running executable's full path (/proc/self/exe resolved).
Result<std::filesystem::path, IoError> current_exe();

// The launcher's executable: current_exe as this process first read it (the
// start-up hook reads it first; a failed read is not kept). A self-update moves
// the running executable aside, after which /proc/self/exe names the moved
// file; this path still names the executable's place.
Result<std::filesystem::path, IoError> launcher_exe();

// Nanoseconds since 1970-01-01 00:00:00 UTC from the precise real-time clock;
// negative for a clock set before 1970.
std::int64_t unix_time_ns();

}  // namespace talmor
