// The launcher's log: failures only, one line per call, in "launcher.log"
// beside the executable. Writing the log never fails anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace talmor {

inline constexpr std::uint64_t kLogRotateBytes = 262'144;

// "YYYY-MM-DD HH:MM:SS" of whole seconds since 1970 (UTC, proleptic Gregorian).
std::string utc_date_time(std::uint64_t unix_seconds);

// Whole seconds since 1970 from nanoseconds; a time before 1970 counts as 0.
std::uint64_t unix_seconds_from_ns(std::int64_t unix_ns);

// One complete log line, ended by a line feed.
std::string format_log_line(std::uint64_t unix_seconds, std::string_view tag,
                            std::string_view message);

// Appends one line to "launcher.log" in the executable's folder. Silent on failure.
void append_log(std::string_view tag, std::string_view message);

// The same, in a given folder at a given time (the building block of append_log).
void append_log_in(const std::filesystem::path& folder, std::uint64_t unix_seconds,
                   std::string_view tag, std::string_view message);

// Logs the error of `result` under `tag` through `log` (a callable taking the
// tag and the message; an empty one writes nothing), if it holds one, and
// returns the result unchanged.
template <class Log, class R>
R&& log_err(const Log& log, std::string_view tag, R&& result) {
    if (!result.ok() && log) log(tag, result.error().message());
    return std::forward<R>(result);
}

// The same through append_log.
template <class R>
R&& log_err(std::string_view tag, R&& result) {
    return log_err(&append_log, tag, std::forward<R>(result));
}

}  // namespace talmor
