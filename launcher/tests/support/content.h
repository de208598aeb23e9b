// Test content and the hash texts the launcher compares it by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/hash.h"

namespace talmor::testing {

// CRC text of `s` (lower-case hex, no leading zeros).
inline std::string crc_of(std::string_view s) {
    return crc_text(crc32(as_bytes(s)));
}

// SHA-256 of `s` as 64 lower-case hex digits.
inline std::string sha_of(std::string_view s) {
    return to_hex(sha256(as_bytes(s)));
}

// `n` pseudo-random bytes, the same for the same seed.
inline std::string sample(std::size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    std::uint32_t x = seed;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace talmor::testing
