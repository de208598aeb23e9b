#include "updater/download_part_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace talmor::updater {

// A partial file that is not a regular file (a FIFO, a device) is a failed open:
// writing to it could block for good or never end.
Result<PartFile, IoError> PartFile::create_or_truncate(const std::filesystem::path& path) {
    auto fd = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) return err(std::move(fd).error());
    return PartFile(std::move(fd).value());
}

Result<PartFile, IoError> PartFile::open_append(const std::filesystem::path& path) {
    auto fd = open_regular(path, O_WRONLY | O_APPEND);
    if (!fd) return err(std::move(fd).error());
    return PartFile(std::move(fd).value());
}

Result<void, IoError> PartFile::write(std::string_view data) {
    return write_all(fd_.get(), data);
}

void PartFile::start_write_back(std::uint64_t offset, std::uint64_t length) {
    if (!fd_ || length == 0) return;
    (void)::sync_file_range(fd_.get(), static_cast<off64_t>(offset), static_cast<off64_t>(length),
                            SYNC_FILE_RANGE_WRITE);
}

Result<void, IoError> PartFile::close(bool durable) {
    const int fd = fd_.release();
    if (fd < 0) return {};
    if (durable && ::fdatasync(fd) != 0) {
        const IoError e = IoError::last_os();
        ::close(fd);
        return err(e);
    }
    if (::close(fd) != 0 && errno != EINTR) return err(IoError::last_os());
    return {};
}

}  // namespace talmor::updater
