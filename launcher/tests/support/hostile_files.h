// What a broken or hostile disk can hold where the launcher expects a regular
// file, and a guard that turns a hang into a failure.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace talmor::testing {

enum class Hostile {
    Fifo,         // a named pipe: opening it for reading waits for a writer
    DevZeroLink,  // a symbolic link to /dev/zero: reading never ends
    SparseTiB,    // a sparse regular file of 1 TiB: reading it takes hours
};

inline constexpr Hostile kHostileKinds[] = {Hostile::Fifo, Hostile::DevZeroLink,
                                            Hostile::SparseTiB};

std::string_view name(Hostile kind);

// Makes `path` (its parent folders included) such a file; false, with errno
// set, when this file system cannot hold it.
bool make_hostile(const std::filesystem::path& path, Hostile kind);

// Ends the whole test process with a message on standard error when it is
// still alive after `limit` (a test that would otherwise hang for ever).
class HangGuard {
  public:
    explicit HangGuard(std::chrono::seconds limit);
    ~HangGuard();
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;
};

// A disk on which no file of this process can grow past `bytes` while the
// object lives (RLIMIT_FSIZE; a write past it fails with EFBIG instead of
// raising SIGXFSZ). Setting it up needs no privilege.
class FileSizeCeiling {
  public:
    explicit FileSizeCeiling(std::uint64_t bytes);
    ~FileSizeCeiling();
    FileSizeCeiling(const FileSizeCeiling&) = delete;
    FileSizeCeiling& operator=(const FileSizeCeiling&) = delete;
    bool active() const { return active_; }

  private:
    bool active_ = false;
    bool saved_ok_ = false;
    rlimit saved_{};
    void (*saved_handler_)(int) = nullptr;
};

}  // namespace talmor::testing
