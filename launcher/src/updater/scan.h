// The file scan: compares every listed game file with its expected CRC-32,
// reading a file only when the check cache cannot vouch for it, on up to
// kScanThreads threads, with "check-progress" events for the page.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "updater/check_cache.h"
#include "updater/manifest.h"

namespace talmor::updater {

// One file to check: its manifest path, the CRC text and the size the manifest
// gives (none: no size stated).
struct ScanItem {
    std::string path;
    std::string crc;
    std::optional<std::uint64_t> size = std::nullopt;  // the stated size: the most it can hold
};

inline constexpr unsigned kScanThreads = 8;
inline constexpr std::uint64_t kProgressEvery = 100;
inline constexpr std::size_t kReadChunk = 65'536;

// Size and last-write time of a file, as the check cache records them.
struct Stamp {
    std::uint64_t size = 0;
    std::uint64_t mtime_ns = 0;
};

// The stamp of the file at `path` (links followed), or none when its attributes
// cannot be read or its last-write time lies before 1970.
std::optional<Stamp> stamp_of(const std::filesystem::path& path);

// The CRC text of the file's contents, read in kReadChunk-byte chunks, or none when
// it cannot be opened or read, is not a regular file, or holds more than
// `max_bytes`.
std::optional<std::string> hash_file(const std::filesystem::path& path,
                                     std::vector<std::uint8_t>& buffer,
                                     std::uint64_t max_bytes = UINT64_MAX);

// Checks `work` under `dir` and returns the manifest paths that need fetching,
// sorted by their bytes. Blocks; emits "check-progress" through `app`, rewrites
// "launcher-check.json" and deletes "repair.flag" (which forces every file to
// be read). With no work it does nothing at all.
std::vector<std::string> scan_files(const std::vector<ScanItem>& work,
                                    const std::filesystem::path& dir, AppHandle& app);

// The work list of a manifest: one item per entry of its signed file list.
std::vector<ScanItem> work_list(const Manifest& manifest);

// scan_files over the manifest's signed file list.
std::vector<std::string> scan_files(const Manifest& manifest, const std::filesystem::path& dir,
                                    AppHandle& app);

}  // namespace talmor::updater
