/*
 * Converts bytes to text and text to bytes; hex_digit and hex_digit_value from the header do the
 * per-digit work.
 */
#include "base/hex.h"

namespace talmor {

void append_percent_encoded(std::string& out, unsigned char byte) {
    static constexpr char kUpper[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kUpper[byte >> 4]);
    out.push_back(kUpper[byte & 0x0f]);
}

std::string to_hex(Bytes bytes) {
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // hex_digit masks to the low four bits, so bytes[i] needs no & 0x0f: 0xA7 gives 'a' then
        // '7'.
        out[2 * i] = hex_digit(bytes[i] >> 4);
        out[2 * i + 1] = hex_digit(bytes[i]);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int value;
        // A '+' pair takes its value from the second character alone: "+a" gives 10, and "++"
        // fails because '+' is not a digit.
        if (text[i] == '+') {
            value = hex_digit_value(text[i + 1]);
        } else {
            const int hi = hex_digit_value(text[i]);
            const int lo = hex_digit_value(text[i + 1]);
            value = hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
        }
        if (value < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

}  // namespace talmor
