// A partial download file open for writing. Every call blocks: the download
// makes them on the runtime's blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "base/os.h"
#include "base/result.h"

namespace talmor::updater {

class PartFile {
  public:
    // The unit of writes that bypass the page cache: their offset, length and
    // memory are multiples of it.
    static constexpr std::size_t kBlock = 4096;

    // Creates the file or truncates it to length 0. Both opens fail on anything
    // but a regular file.
    static Result<PartFile, IoError> create_or_truncate(const std::filesystem::path& path);
    // Creates the file, which must not exist yet.
    static Result<PartFile, IoError> create_new(const std::filesystem::path& path);
    // Opens an existing file for appending; never creates or truncates it.
    static Result<PartFile, IoError> open_append(const std::filesystem::path& path);

    // Writes all of `data` at the end of what was written so far.
    Result<void, IoError> write(std::string_view data);

    // From here on (the file holding `position` bytes), whole aligned blocks go
    // to the disk without passing through the page cache (O_DIRECT), where the
    // file system allows it: for a large file that is not read back soon, this
    // saves a copy of every byte and the kernel's later write-back, and leaves
    // the cache to others. The first write that is not whole aligned blocks
    // (the end of the file) goes back to the page cache for good. The data
    // then needs a sync before it counts as on the disk, as any other.
    void write_directly_from(std::uint64_t position);
    bool writes_directly() const { return direct_; }

    // Starts writing `length` bytes from `offset` back to the disk, without
    // waiting for them: a later sync then has less to wait for. Best effort.
    void start_write_back(std::uint64_t offset, std::uint64_t length);

    // Closes the file; with `durable`, its data reaches the disk first, so that a
    // crash after a later rename never leaves a file with missing data.
    Result<void, IoError> close(bool durable);

  private:
    explicit PartFile(UniqueFd fd) : fd_(std::move(fd)) {}
    // Opens for writing with `flags` added.
    static Result<PartFile, IoError> open_with(const std::filesystem::path& path, int flags);
    void stop_direct();

    UniqueFd fd_;
    bool direct_ = false;
    std::uint64_t position_ = 0;  // what the file holds (meaningful while direct_)
};

}  // namespace talmor::updater
