// ASCII text helpers: case folding of A to Z only (every other byte, UTF-8
// included, stays as it is) and percent-decoding.
#pragma once

#include <string>
#include <string_view>

namespace talmor {

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with A to Z turned into a to z.
std::string ascii_lower(std::string_view s);
void ascii_lower_in_place(std::string& s);

// Equal when A to Z and a to z are taken as the same letters.
bool ascii_iequals(std::string_view a, std::string_view b);

// Decodes every "%XX" with two hexadecimal digits into its byte; a "%" without
// two digits after it stays as it is.
std::string percent_decode(std::string_view s);

}  // namespace talmor
