// A partial download file open for writing. Every call blocks: the download
// makes them on the runtime's blocking pool.
#pragma once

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
    // Creates the file or truncates it to length 0. Both opens fail on anything
    // but a regular file.
    static Result<PartFile, IoError> create_or_truncate(const std::filesystem::path& path);
    // Opens an existing file for appending; never creates or truncates it.
    static Result<PartFile, IoError> open_append(const std::filesystem::path& path);

    // Writes all of `data` at the end of what was written so far.
    Result<void, IoError> write(std::string_view data);

    // Starts writing `length` bytes from `offset` back to the disk, without
    // waiting for them: a later sync then has less to wait for. Best effort.
    void start_write_back(std::uint64_t offset, std::uint64_t length);

    // Closes the file; with `durable`, its data reaches the disk first, so that a
    // crash after a later rename never leaves a file with missing data.
    Result<void, IoError> close(bool durable);

  private:
    explicit PartFile(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace talmor::updater
