// UTF-8: encoding code points, well-formedness, and replacement of ill-formed input.
//
// Well-formed means no overlong forms, no surrogates (U+D800..U+DFFF) and nothing above
// U+10FFFF. Ill-formed input is replaced by U+FFFD one "maximal subpart" at a time: the
// longest prefix of a well-formed sequence, or a single byte when there is none (the
// practice of the Unicode standard and of the WHATWG encoding standard).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talmor {

// Appends `cp` in UTF-8 (1 to 4 bytes). `cp` is a scalar value, at most U+10FFFF.
void append_utf8(std::string& out, char32_t cp);

// The code points of `in` in UTF-8.
std::string encode_utf8(std::u32string_view in);

// The code points of `in`; each ill-formed maximal subpart becomes U+FFFD.
std::u32string decode_utf8(std::string_view in);

// Length (1 to 4) of the well-formed sequence that starts at `s[i]`, or 0 when it is
// ill-formed. `maximal_subpart`, when given, receives the number of bytes to replace by one
// U+FFFD when the sequence is ill-formed (1 to 3), or the sequence length when it is not.
// `i` must be less than `s.size()`.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i,
                                 std::size_t* maximal_subpart = nullptr);

// Whether all of `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// `s` with each ill-formed maximal subpart replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

}  // namespace talmor
