// The running checks of one partial file: CRC-32, SHA-256 and the byte count,
// fed with the same chunks that are written to the file. The byte count is the
// length of the partial file, and so the offset a resumed download asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/hash.h"

namespace talmor::updater {

class FileHasher {
  public:
    // Updates the CRC, the digest and the byte count, in that order.
    void feed(Bytes chunk);
    void feed(std::string_view chunk) { feed(as_bytes(chunk)); }

    // Lower-case hex without leading zeros ("0" for no bytes).
    std::string crc_text() const;
    // 64 lower-case hex digits.
    std::string sha256_text() const;

    std::uint32_t crc() const { return crc_; }
    Sha256Digest sha256() const { return sha_.digest(); }
    std::uint64_t bytes() const { return bytes_; }
    bool resumed() const { return resumed_; }
    void set_resumed() { resumed_ = true; }

    // Back to the state of a new hasher.
    void reset() {
        crc_ = 0;
        sha_.reset();
        bytes_ = 0;
        resumed_ = false;
    }

  private:
    std::uint32_t crc_ = 0;
    Sha256 sha_;
    std::uint64_t bytes_ = 0;
    bool resumed_ = false;
};

// Which check of a finished file failed.
enum class CheckFailure { None, Crc, Sha256 };

// Compares the hasher's texts with the expected ones: the CRC byte for byte
// (length, case and leading zeros count), the SHA-256 ignoring ASCII case. A
// failed CRC check wins over a failed SHA-256 check. An absent expectation is not
// checked.
CheckFailure check_hashes(const FileHasher& hasher, const std::optional<std::string>& expected_crc,
                          const std::optional<std::string>& expected_sha256);

}  // namespace talmor::updater
