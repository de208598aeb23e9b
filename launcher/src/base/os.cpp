/*
 * Turns errno values into IoError texts and classes, resolves the executable's path through
 * /proc/self/exe and reads the real-time clock.
 */
#include "base/os.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/files.h"

namespace talmor {

// Reads errno, so it must run before any other call can change it.
IoError IoError::last_os() {
    return IoError::os(errno);
}

std::string os_error_message(int errno_value) {
    std::string msg = std::generic_category().message(errno_value);
    while (!msg.empty() &&
           (msg.back() == ' ' || msg.back() == '\n' || msg.back() == '\r' || msg.back() == '\t')) {
        msg.pop_back();
    }
    return msg;
}

std::string IoError::text() const {
    if (code == 0) return description;
    return os_error_message(code) + " (os error " + std::to_string(code) + ")";
}

bool IoError::is_not_found() const {
    return code == ENOENT || code == ENOTDIR;
}

bool IoError::is_permission_denied() const {
    return code == EACCES || code == EPERM;
}

Result<std::filesystem::path, IoError> current_exe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return err(IoError::os(ec.value()));
    return p;
}

Result<std::filesystem::path, IoError> launcher_exe() {
    static std::mutex mutex;
    // Guarded by the mutex; only a successful read is kept, so a failed one is tried again on the
    // next call.
    static std::optional<std::filesystem::path> first;
    std::lock_guard lock(mutex);
    if (!first) {
        auto found = current_exe();
        if (!found) return pass_on(found);
        first = std::move(found).value();
    }
    return *first;
}

std::int64_t unix_time_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Before 1970 tv_sec is negative while tv_nsec stays within 0 to 999999999, so the sum is
    // negative as well.
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace talmor
