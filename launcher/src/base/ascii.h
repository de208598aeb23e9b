// ASCII text helpers: digits and letters, case folding of A to Z only (every
// other byte, UTF-8 included, stays as it is) and percent-decoding.
#pragma once

#include <string>
#include <string_view>

namespace talmor {

// 0 to 9; any other value (a byte above 0x7f, an end-of-input marker) is not.
constexpr bool is_ascii_digit(int c) {
    return c >= '0' && c <= '9';
}

// A to Z and a to z.
constexpr bool is_ascii_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with A to Z turned into a to z.
std::string ascii_lower(std::string_view s);
void ascii_lower_in_place(std::string& s);

// Equal when A to Z and a to z are taken as the same letters.
bool ascii_iequals(std::string_view a, std::string_view b);

// `s` without the ASCII white space (space, tab, line feed, vertical tab, form
// feed, carriage return) at either end.
std::string_view trim_ascii(std::string_view s);

// Decodes every "%XX" with two hexadecimal digits into its byte; a "%" without
// two digits after it stays as it is.
std::string percent_decode(std::string_view s);

}  // namespace talmor
