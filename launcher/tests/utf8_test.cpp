/*
 * Checks the UTF-8 helpers: validity, replacement of ill-formed maximal subparts with U+FFFD,
 * sequence length at an index with its maximal subpart, and encoding and decoding of code points.
 * Each table row is run through several functions, so one input also pins how they agree; for
 * instance, to_valid_utf8 must produce text that is_valid_utf8 accepts.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace talmor {
namespace {

// The three-byte encoding of U+FFFD, written once per maximal subpart that is replaced.
constexpr std::string_view R = "\xef\xbf\xbd";  // U+FFFD

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += s;
    return out;
}

// Each input, whether it is well-formed, and its text with ill-formed maximal subparts
// replaced by U+FFFD.
TEST(Utf8, ValidityAndReplacement) {
    struct Case {
        const char* name;
        std::string in;
        bool valid;
        std::string replaced;
    };
    // Worked replacements: in "\xe0\x80\xaf", E0 needs a second byte from A0 to BF, so E0 alone is
    // a subpart, then 80 and AF are lone continuations, giving three R. In "\xf0\x9f\xf0\x9f\x98",
    // F0 9F is cut by the next lead byte and F0 9F 98 by the end, giving two.
    const Case cases[] = {
        {"empty", "", true, ""},
        {"ascii with nul", std::string("a\0b", 3), true, std::string("a\0b", 3)},
        {"two bytes, lowest", "\xc2\x80", true, "\xc2\x80"},
        {"three bytes, lowest", "\xe0\xa0\x80", true, "\xe0\xa0\x80"},
        {"last before surrogates", "\xed\x9f\xbf", true, "\xed\x9f\xbf"},
        {"first after surrogates", "\xee\x80\x80", true, "\xee\x80\x80"},
        {"four bytes, emoji", "\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},
        {"overlong slash, 2 bytes", "\xc0\xaf", false, repeat(R, 2)},
        {"overlong C1", "\xc1\xbf", false, repeat(R, 2)},
        {"overlong, 3 bytes", "\xe0\x80\xaf", false, repeat(R, 3)},
        {"overlong, 4 bytes", "\xf0\x80\x80\xaf", false, repeat(R, 4)},
        {"high surrogate", "\xed\xa0\x80", false, repeat(R, 3)},
        {"low surrogate", "\xed\xbf\xbf", false, repeat(R, 3)},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false, repeat(R, 4)},
        {"F5 lead", "\xf5\x80\x80\x80", false, repeat(R, 4)},
        {"FF byte",
         "a\xff"
         "b",
         false, "a" + std::string(R) + "b"},
        {"lone continuation", "\x80", false, std::string(R)},
        {"truncated 2 at end", "a\xc3", false, "a" + std::string(R)},
        {"truncated 3 at end", "\xe2\x82", false, std::string(R)},
        {"truncated 4 at end", "\xf0\x9f\x98", false, std::string(R)},
        {"truncated 4 then ascii", "\xf0\x9f\x98z", false, std::string(R) + "z"},
        {"truncated then valid", "\xe2\x82\xc3\xa9", false, std::string(R) + "\xc3\xa9"},
        {"two truncated in a row", "\xf0\x9f\xf0\x9f\x98", false, repeat(R, 2)},
        {"lead then lead", "\xc3\xc3\xa9", false, std::string(R) + "\xc3\xa9"},
        {"too many continuations", "\xc3\xa9\x80", false, "\xc3\xa9" + std::string(R)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.name;
        EXPECT_EQ(to_valid_utf8(c.in), c.replaced) << c.name;
        // Replacing must give well-formed text for every row, including rows that were already
        // valid.
        EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.in))) << c.name;
    }
}

TEST(Utf8, SequenceLengthAndMaximalSubpart) {
    struct Case {
        std::string in;
        // i is the start index. A length of 0 means no well-formed sequence starts at i, and
        // maximal is then the number of bytes replaced by one U+FFFD.
        std::size_t i, length, maximal;
    };
    const Case cases[] = {
        {"a", 0, 1, 1},
        {"\xc3\xa9", 0, 2, 2},
        {"\xe2\x82\xac", 0, 3, 3},
        {"x\xf0\x9f\x98\x80", 1, 4, 4},
        {"\xf0\x9f\x98", 0, 0, 3},
        {"\xf0\x9f\x98\x41", 0, 0, 3},
        {"\xe0\x80", 0, 0, 1},
        {"\xed\xa0", 0, 0, 1},
        {"\xf4\x90", 0, 0, 1},
        {"\xc0\xaf", 0, 0, 1},
        {"\xa9", 0, 0, 1},
    };
    for (const Case& c : cases) {
        // 99 is a sentinel, so the checks show that the out-parameter is written even when a full
        // sequence is found.
        std::size_t maximal = 99;
        EXPECT_EQ(utf8_sequence_length(c.in, c.i, &maximal), c.length)
            << testing::PrintToString(c.in);
        EXPECT_EQ(maximal, c.maximal) << testing::PrintToString(c.in);
        // Without the out-parameter the call must return the same length.
        EXPECT_EQ(utf8_sequence_length(c.in, c.i), c.length);
    }
}

// Encoding and decoding at each length boundary, and back again.
TEST(Utf8, EncodeDecodeRoundTrip) {
    const std::u32string points = {U'\0',     U'\x7f',    U'\x80',    U'\x7ff',
                                   U'\x800',  U'\xd7ff',  U'\xe000',  U'\xfffd',
                                   U'\xffff', U'\x10000', U'\x1f600', U'\x10ffff'};
    const std::string bytes = encode_utf8(points);
    // U+0000 and U+007F are single bytes 00 and 7F; U+0080 is the first two-byte sequence,
    // starting with C2.
    EXPECT_EQ(bytes.substr(0, 3), std::string("\0\x7f\xc2", 3));
    EXPECT_EQ(bytes.substr(bytes.size() - 4), "\xf4\x8f\xbf\xbf");
    EXPECT_TRUE(is_valid_utf8(bytes));
    EXPECT_EQ(decode_utf8(bytes), points);

    std::string appended = "x";
    append_utf8(appended, U'\x20ac');
    EXPECT_EQ(appended, "x\xe2\x82\xac");

    // The truncated "\xf0\x9f\x98" before "b" is one maximal subpart, so one U+FFFD. The overlong
    // "\xc0\xaf" gives two, since C0 never starts a valid sequence.
    EXPECT_EQ(decode_utf8("a\xf0\x9f\x98"
                          "b\xc0\xaf"),
              U"a\ufffdb\ufffd\ufffd");
}

}  // namespace
}  // namespace talmor
