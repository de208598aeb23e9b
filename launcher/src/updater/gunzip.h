// Decompression of a downloaded ".gz.part" file into its ".part" file, with the
// checks of the decompressed bytes. Blocks from start to end: run it on the
// runtime's blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "updater/error.h"

namespace talmor::updater {

// Decodes the first gzip member of `gz_part` (its trailer's CRC-32 and length
// verified, anything after it ignored) into `part`, created or truncated, and
// checks the decoded bytes against `expected_crc` and, when given,
// `expected_sha256`.
//  - decoder failure (bad header, corrupt data, wrong trailer, early end, read
//    error): Disk on `gz_part` with the decoder's text; both files stay;
//  - `part` cannot be created or written: Disk on `part`;
//  - a check fails: both files are deleted; CrcMismatch (label, got, expected)
//    when the CRC differs, else HashMismatch (label);
//  - the decoded data grows past `max_size` (the size the manifest states): it
//    cannot pass its check, so decoding stops there and it counts as a failed
//    CRC check; `part` never grows past `max_size`.
// Either file not being a regular file is a failed open.
UpdateResult<void> gunzip_part(const std::filesystem::path& gz_part,
                               const std::filesystem::path& part, const std::string& expected_crc,
                               const std::optional<std::string>& expected_sha256,
                               const std::string& label,
                               std::optional<std::uint64_t> max_size = std::nullopt);

}  // namespace talmor::updater
