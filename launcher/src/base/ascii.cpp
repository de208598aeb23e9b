/*
 * ASCII trimming, case folding, case-insensitive comparison and percent-decoding. Folding goes
 * through the one-character ascii_lower, so only A to Z change.
 */
#include "base/ascii.h"

#include "base/hex.h"

namespace talmor {

std::string_view trim_ascii(std::string_view s) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    ascii_lower_in_place(out);
    return out;
}

void ascii_lower_in_place(std::string& s) {
    for (char& c : s) c = ascii_lower(c);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Folding maps byte to byte, so strings of different lengths can never compare equal.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // i + 2 < size ensures that two characters follow the "%". A decoded byte is not read
        // again, so "%2541" gives "%41", and a "%4" at the end stays as it is.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_digit_value(s[i + 1]);
            const int lo = hex_digit_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace talmor
