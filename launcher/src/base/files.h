// Files at the level of descriptors: one owned descriptor type, the checked
// open of a regular file, and read and write loops that retry after EINTR and
// after short transfers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/os.h"
#include "base/result.h"

namespace talmor {

// The permission bits of a file the launcher creates (before the umask), and
// of a placed executable.
inline constexpr mode_t kFileMode = 0644;
inline constexpr mode_t kExecutableMode = 0755;

// An owned file descriptor, closed when it goes out of scope; moves, never copies.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up without closing it; the caller owns it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and holds `fd` instead.
    void reset(int fd = -1) noexcept;
    // Closes now and says whether close(2) failed (EINTR included). The
    // descriptor is given up either way; closing an empty one succeeds.
    Result<void, IoError> close();

  private:
    int fd_ = -1;
};

// Opens `path` (links followed) with `flags` (O_RDONLY, O_WRONLY | O_APPEND, ...;
// O_CREAT makes it with mode 0644), close-on-exec and without blocking, and keeps
// it only when fstat says it is a regular file: a FIFO, a device, a socket or a
// folder is a failed open ("not a regular file"), so that no read or write of a
// file the game folder holds can hang or run without end.
Result<UniqueFd, IoError> open_regular(const std::filesystem::path& path, int flags);
// The same for `name` in the folder open as `dir_fd` (openat(2); AT_FDCWD: the
// working directory), which spares the walk of the folder's path.
Result<UniqueFd, IoError> open_regular_at(int dir_fd, const char* name, int flags);

// stat(2), links followed: true for an existing regular file. A folder, a
// dangling link or metadata that cannot be read count as false.
bool is_regular_file_following_links(const std::filesystem::path& path);

// Reads into `buffer` until it is full or the file ends. The count read is less
// than the buffer's size only at the end of the file (0: nothing was left).
Result<std::size_t, IoError> read_up_to(int fd, std::span<std::uint8_t> buffer);

// Reads from the current offset to the end of the file. More than `max_bytes` is
// an error (EFBIG): a regular file whose whole size is larger is not read at all, and reading stops
// at the first chunk that goes past the limit (a file that grows meanwhile, a pipe).
Result<std::string, IoError> read_all(
    int fd, std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

// Writes all of `data`. A write that takes nothing is an error, never a loop
// without end.
Result<void, IoError> write_all(int fd, Bytes data);
inline Result<void, IoError> write_all(int fd, std::string_view data) {
    return write_all(fd, as_bytes(data));
}

}  // namespace talmor
