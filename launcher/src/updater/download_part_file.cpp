#include "updater/download_part_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace talmor::updater {

// A partial file that is not a regular file (a FIFO, a device) is a failed open:
// writing to it could block for good or never end.
Result<PartFile, IoError> PartFile::open_with(const std::filesystem::path& path, int flags) {
    auto fd = open_regular(path, O_WRONLY | flags);
    if (!fd) return err(std::move(fd).error());
    return PartFile(std::move(fd).value());
}

Result<PartFile, IoError> PartFile::create_or_truncate(const std::filesystem::path& path) {
    return open_with(path, O_CREAT | O_TRUNC);
}

// What this open creates is a new regular file (O_EXCL follows no link), so
// it takes no check of the file's type.
Result<PartFile, IoError> PartFile::create_new(const std::filesystem::path& path) {
    int raw;
    do {
        raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return err(IoError::last_os());
    return PartFile(UniqueFd(raw));
}

Result<PartFile, IoError> PartFile::open_append(const std::filesystem::path& path) {
    return open_with(path, O_APPEND);
}

Result<void, IoError> PartFile::write(std::string_view data) {
    if (direct_ && (position_ % kBlock != 0 || data.size() % kBlock != 0 ||
                    reinterpret_cast<std::uintptr_t>(data.data()) % kBlock != 0)) {
        stop_direct();
    }
    if (!direct_) return write_all(fd_.get(), data);
    ssize_t n;
    do {
        n = ::write(fd_.get(), data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        position_ += static_cast<std::uint64_t>(n);
        if (data.empty()) return {};
    } else if (n < 0 && errno != EINVAL) {
        return err(IoError::last_os());
    }
    // What is left after a short write is no longer block-aligned, and a file
    // system may refuse some direct writes (EINVAL): the page cache takes it.
    stop_direct();
    return write_all(fd_.get(), data);
}

void PartFile::write_directly_from(std::uint64_t position) {
    position_ = position;
    if (!fd_ || direct_ || position % kBlock != 0) return;
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    // A file system without direct writes refuses the flag.
    if (flags != -1 && ::fcntl(fd_.get(), F_SETFL, flags | O_DIRECT) == 0) direct_ = true;
}

void PartFile::stop_direct() {
    direct_ = false;
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags != -1) (void)::fcntl(fd_.get(), F_SETFL, flags & ~O_DIRECT);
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
