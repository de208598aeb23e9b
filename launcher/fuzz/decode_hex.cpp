// Fuzz target: decode_hex. A decoded text has one byte per pair of characters and,
// for plain digit pairs, encodes back to the same text in lower case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "require.h"

namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto bytes = talmor::decode_hex(text);
    if (text.size() % 2 != 0) require(!bytes);
    if (!bytes) return 0;
    require(bytes->size() * 2 == text.size());
    bool plain = true;
    for (const char c : text) plain = plain && is_hex_digit(c);
    if (plain) {
        std::string lower(text);
        for (char& c : lower) {
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        }
        require(talmor::to_hex(*bytes) == lower);
    }
    return 0;
}
