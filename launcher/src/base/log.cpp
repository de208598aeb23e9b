/*
 * Writes failure lines to a log file in the executable's folder. append_log finds the folder and
 * reads the clock, append_log_in rotates the file and appends, format_log_line builds the text,
 * and utc_date_time turns seconds into a calendar date. Every failure, from the folder lookup to
 * the write, is dropped silently.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/os.h"
#include "talmor/config.h"

namespace talmor {

std::string utc_date_time(std::uint64_t seconds) {
    // Splits into whole days and seconds into the day, then turns the day count into a civil date
    // counted in 400-year eras whose years start in March; for day 0, doy is 306 and mp is 10,
    // giving month 1 of year 1969 + 1, so 1970-01-01.
    const std::uint64_t days = seconds / 86400;
    const std::uint64_t rest = seconds - days * 86400;
    const std::uint64_t z = days + 719468;
    const std::uint64_t era = z / 146097;
    const std::uint64_t doe = z - era * 146097;
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::uint64_t year = era * 400 + yoe + (month <= 2 ? 1 : 0);
    const std::uint64_t hour = rest / 3600;
    const std::uint64_t minute = (rest % 3600) / 60;
    const std::uint64_t second = rest % 60;

    char buf[64];
    int n = std::snprintf(
        buf, sizeof buf, "%04llu-%02llu-%02llu %02llu:%02llu:%02llu",
        static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
        static_cast<unsigned long long>(day), static_cast<unsigned long long>(hour),
        static_cast<unsigned long long>(minute), static_cast<unsigned long long>(second));
    return std::string(buf, static_cast<std::size_t>(n));
}

std::uint64_t unix_seconds_from_ns(std::int64_t unix_ns) {
    if (unix_ns < 0) return 0;
    return static_cast<std::uint64_t>(unix_ns) / 1'000'000'000;
}

std::string format_log_line(std::uint64_t unix_seconds, std::string_view tag,
                            std::string_view message) {
    std::string line = utc_date_time(unix_seconds);
    line += " UTC  v";
    line += config::kVersion;
    line += "  ";
    line += tag;
    line += ": ";
    // Line feeds become " | " so every call stays one line: "a\nb" is written as "a | b".
    for (char c : message) {
        if (c == '\n') {
            line += " | ";
        } else {
            line.push_back(c);
        }
    }
    line.push_back('\n');
    return line;
}

void append_log_in(const std::filesystem::path& folder, std::uint64_t unix_seconds,
                   std::string_view tag, std::string_view message) {
    const std::string line = format_log_line(unix_seconds, tag, message);
    const std::filesystem::path log_path = folder / config::kLogFileName;

    // Once the log has reached kLogRotateBytes it is renamed with a .1 suffix, and rename replaces
    // any older one; a failed rename is ignored and writing goes on into the full file.
    struct stat st {};
    if (::stat(log_path.c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) >= kLogRotateBytes) {
        std::filesystem::path rotated = log_path;
        rotated.replace_extension("log.1");
        (void)::rename(log_path.c_str(), rotated.c_str());
    }

    const UniqueFd fd(
        ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode));
    if (!fd) return;
    (void)write_all(fd.get(), line);
}

void append_log(std::string_view tag, std::string_view message) {
    auto exe = current_exe();
    if (!exe.ok()) return;
    const std::filesystem::path folder = exe->parent_path();
    if (folder.empty()) return;
    append_log_in(folder, unix_seconds_from_ns(unix_time_ns()), tag, message);
}

}  // namespace talmor
