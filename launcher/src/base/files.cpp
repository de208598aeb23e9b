/*
 * Wraps raw descriptor calls in checked results: every open goes through open_regular_at, which
 * rejects anything fstat does not call a regular file, and the read and write loops retry after
 * EINTR. Errors come from errno through last_os, or are EFBIG or a short-write text built here.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace talmor {

void UniqueFd::reset(int fd) noexcept {
    // The exchange stores the new value before the old descriptor is closed; a close(2) error is
    // ignored here, and close() is the way to see one.
    const int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
}

Result<void, IoError> UniqueFd::close() {
    const int fd = release();
    if (fd < 0) return {};
    if (::close(fd) != 0) return err(IoError::last_os());
    return {};
}

Result<UniqueFd, IoError> open_regular(const std::filesystem::path& path, int flags) {
    return open_regular_at(AT_FDCWD, path.c_str(), flags);
}

Result<UniqueFd, IoError> open_regular_at(int dir_fd, const char* name, int flags) {
    int raw;
    do {
        // O_NONBLOCK keeps the open itself from waiting on a FIFO with no writer; the mode counts
        // only with O_CREAT.
        raw = ::openat(dir_fd, name, flags | O_NONBLOCK | O_CLOEXEC, kFileMode);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return err(IoError::last_os());
    // Owned before fstat, so the descriptor is closed on each failure return below.
    UniqueFd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(IoError::last_os());
    if (!S_ISREG(st.st_mode)) return err(IoError::other("not a regular file"));
    return fd;
}

bool is_regular_file_following_links(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::size_t, IoError> read_up_to(int fd, std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(IoError::last_os());
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Result<std::string, IoError> read_all(int fd, std::uint64_t max_bytes) {
    std::string out;
    struct stat st {};
    // A failed fstat or a file that is not regular only skips the size check and the reservation.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > max_bytes) return err(IoError::os(EFBIG));
        out.reserve(static_cast<std::size_t>(size));
    }
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(IoError::last_os());
        }
        if (n == 0) return out;
        // Compared against the remaining allowance, so a max_bytes near the uint64 maximum cannot
        // overflow; out.size() never exceeds max_bytes here.
        if (static_cast<std::uint64_t>(n) > max_bytes - out.size()) return err(IoError::os(EFBIG));
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
}

Result<void, IoError> write_all(int fd, Bytes data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(IoError::last_os());
        }
        if (n == 0) return err(IoError::other("failed to write whole buffer"));
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace talmor
