// Hashes and their text forms: CRC-32 (IEEE) and SHA-256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/hex.h"

namespace talmor {

// Running CRC-32: start from 0, feed chunks in order.
std::uint32_t crc32_update(std::uint32_t crc, Bytes chunk);
inline std::uint32_t crc32(Bytes data) {
    return crc32_update(0, data);
}

// CRC text: lower-case hex without leading zeros ("0" for a CRC of 0).
std::string crc_text(std::uint32_t crc);

using Sha256Digest = std::array<std::uint8_t, 32>;

// Running SHA-256 over chunks fed in order. Its state is held in place: a
// download makes one per file, and neither making one nor taking a digest
// allocates.
class Sha256 {
  public:
    Sha256();

    void update(Bytes chunk);
    // Back to the state of a new hasher.
    void reset();
    // The digest of everything fed so far; the hasher can go on afterwards.
    Sha256Digest digest() const;
    // 64 lower-case hex digits.
    std::string hex() const { return to_hex(digest()); }

  private:
    // OpenSSL's SHA256_CTX (checked in hash.cpp), kept opaque here.
    alignas(8) unsigned char state_[112];
};

Sha256Digest sha256(Bytes data);

}  // namespace talmor
