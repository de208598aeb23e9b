/*
 * Keeps the running CRC-32, SHA-256 and byte count of a file as chunks arrive, and compares the
 * finished values with expected texts.
 */
#include "updater/file_hasher.h"

#include <charconv>

#include "base/ascii.h"

namespace talmor::updater {

void FileHasher::feed(Bytes chunk) {
    crc_ = crc32_update(crc_, chunk);
    sha_.update(chunk);
    bytes_ += chunk.size();
}

std::string FileHasher::crc_text() const {
    return talmor::crc_text(crc_);
}

std::string FileHasher::sha256_text() const {
    return sha_.hex();
}

// The texts are compared as they are made, on the stack: this runs for every
// file of a download.
CheckFailure check_hashes(const FileHasher& hasher, const std::optional<std::string>& expected_crc,
                          const std::optional<std::string>& expected_sha256) {
    if (expected_crc) {
        char text[8];
        // Base 16 gives lower-case digits without leading zeros, at most 8 for a 32-bit value: a
        // CRC of 0xABCD becomes "abcd", so an expected "0000abcd" fails.
        const auto end = std::to_chars(text, text + sizeof text, hasher.crc(), 16).ptr;
        if (std::string_view(text, static_cast<std::size_t>(end - text)) != *expected_crc) {
            return CheckFailure::Crc;
        }
    }
    if (expected_sha256) {
        const Sha256Digest digest = hasher.sha256();
        char text[2 * digest.size()];
        for (std::size_t i = 0; i < digest.size(); ++i) {
            text[2 * i] = hex_digit(digest[i] >> 4);
            text[2 * i + 1] = hex_digit(digest[i]);
        }
        // Only ASCII case is ignored here, unlike the exact CRC comparison above.
        if (!ascii_iequals(std::string_view(text, sizeof text), *expected_sha256)) {
            return CheckFailure::Sha256;
        }
    }
    return CheckFailure::None;
}

}  // namespace talmor::updater
