// A read-only view of bytes, and the bytes of a text.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace talmor {

using Bytes = std::span<const std::uint8_t>;

inline Bytes as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace talmor
