// Hexadecimal: the value of one digit, bytes to text and text to bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace talmor {

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1 for any other character.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr bool is_ascii_hex(char c) {
    return hex_digit_value(c) >= 0;
}

// The lower-case hexadecimal digit of the low four bits of `value`.
constexpr char hex_digit(unsigned value) {
    return "0123456789abcdef"[value & 0x0f];
}

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(Bytes bytes);

// Appends "%" and the byte in two upper-case hexadecimal digits.
void append_percent_encoded(std::string& out, unsigned char byte);

// The bytes of a hexadecimal text: pairs of digits, either case; a pair may also be a plus
// sign and one digit ("+f" is 15). Fails on odd length or any other piece.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

}  // namespace talmor
