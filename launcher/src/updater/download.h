// Download of one file from the service's file host: the client used for
// downloads, and the resumable download of one address
// into a partial file with range requests, retries and CRC-32 / SHA-256 checks.
// Data never goes to its final name directly: it is written to a ".part" file
// (".gz.part" for the compressed form) that the caller moves into place once both
// checks have passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/runtime.h"
#include "updater/download_address.h"
#include "updater/download_part_file.h"
#include "updater/env.h"
#include "updater/error.h"
#include "updater/file_hasher.h"
#include "updater/manifest.h"

namespace talmor::updater {

inline constexpr std::chrono::seconds kDownloadConnectTimeout{15};
inline constexpr std::chrono::seconds kDownloadReadTimeout{30};

// The HTTP client shared by the downloads of one call: the launcher's user agent,
// kDownloadConnectTimeout to connect, `read_timeout` (tests make it shorter) for
// the head from sending and between pieces of the body, no gzip decoding, at most
// `max_transfers` transfers at once (0: no limit). Network on failure.
UpdateResult<std::shared_ptr<http::Client>> download_client(
    std::size_t max_transfers = 0, std::chrono::milliseconds read_timeout = kDownloadReadTimeout);

// The start position of a "Content-Range: bytes N-…" answer header; nothing when
// the header is absent or does not begin that way.
std::optional<std::uint64_t> content_range_start(const http::Headers& headers);

// Told after every chunk written: how many bytes the chunk added to the longest
// the partial file has been in this download (a byte sent again, or left by an
// earlier run, is not counted again), the bytes now in the partial file, and the
// expected final size when the answer stated its length.
using DownloadProgress = std::function<void(std::uint64_t chunk, std::uint64_t bytes,
                                            std::optional<std::uint64_t> expected_end)>;

struct DownloadSpec {
    std::optional<std::string> expected_crc;     // CRC text; absent: not checked
    std::optional<std::string> expected_sha256;  // absent: not checked
    std::string url;
    std::filesystem::path partial;  // receives the bytes; resumed when it exists
    std::string label;              // names the file in CrcMismatch / HashMismatch
    // The file's data reaches the disk before it is closed (a file that will be
    // moved into place); off for an intermediate file.
    bool durable = true;
    // The most the file can hold (the size the manifest states, 0 included),
    // when that is known: a file that grows past it cannot pass its check, so
    // the transfer stops there and counts as a failed CRC check. The partial
    // file never grows past it, and one left longer is not read back.
    std::optional<std::uint64_t> max_size = std::nullopt;
    // Without `durable`: start the file's write-back as it is written and when
    // it is closed, for a caller that syncs many files at once before moving
    // them.
    bool write_back = false;
};

// Downloads `spec.url` into `spec.partial`, resuming what is there, and checks it.
// On success the partial file holds the whole verified file, closed, not moved.
// Retries without progress end after MAX_ATTEMPTS (http_policy.h) attempts; an attempt that wrote
// data sets the count back to 1. A resumed file that fails its check is fetched once more from its
// first byte. Neither the partial file nor what a resume reads may be anything but a regular file,
// and neither is reached through a link. An attempt makes progress only when it leaves the partial
// file longer than it has been in this call.
rt::Task<UpdateResult<void>> download_file(http::Client& client, DownloadSpec spec,
                                           DownloadProgress progress, Pause pause);
// The same for a caller that has already looked at the partial file: `existing`
// is its checks as it stands, or `fresh` the partial file that the caller has
// just created (empty; `existing` then holds nothing).
rt::Task<UpdateResult<void>> download_file(http::Client& client, DownloadSpec spec,
                                           DownloadProgress progress, Pause pause,
                                           FileHasher existing, std::optional<PartFile> fresh);

}  // namespace talmor::updater
