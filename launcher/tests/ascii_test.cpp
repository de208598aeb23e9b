#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "base/ascii.h"

namespace talmor {
namespace {

TEST(AsciiClasses, DigitsAndLettersAsTheCLocaleHasThem) {
    // The C locale's classes are exactly ASCII's; a byte above 0x7f, whether it
    // comes as a char (negative) or as an unsigned value, is neither.
    for (int b = 0; b < 256; ++b) {
        const bool digit = b < 0x80 && std::isdigit(b) != 0;
        const bool alpha = b < 0x80 && std::isalpha(b) != 0;
        EXPECT_EQ(is_ascii_digit(b), digit) << b;
        EXPECT_EQ(is_ascii_alpha(b), alpha) << b;
        EXPECT_EQ(is_ascii_digit(static_cast<char>(b)), digit) << b;
        EXPECT_EQ(is_ascii_alpha(static_cast<char>(b)), alpha) << b;
    }
    EXPECT_FALSE(is_ascii_digit(-1));  // an end-of-input marker
    EXPECT_FALSE(is_ascii_alpha(-1));
    EXPECT_FALSE(is_ascii_alpha(0x100 + 'a'));  // a code point past one byte
}

TEST(AsciiLower, OnlyAToZChange) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"ABC-xyz", "abc-xyz"},
        {"AZaz09", "azaz09"},
        {"@[`{", "@[`{"},                            // the neighbours of A-Z and a-z
        {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9"},  // "Été": UTF-8 bytes stay
        {std::string("A\0B", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ascii_lower(c.in), c.out) << c.in;
        std::string in_place = c.in;
        ascii_lower_in_place(in_place);
        EXPECT_EQ(in_place, c.out) << c.in;
    }
    EXPECT_EQ(ascii_lower('Q'), 'q');
    EXPECT_EQ(ascii_lower('\xc9'), '\xc9');
}

TEST(AsciiIequals, LettersFoldAndNothingElse) {
    struct Case {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"Range", "rANGE", true},
        {"Content-Length", "content-length", true},
        {"abc", "abd", false},
        {"abc", "abcd", false},
        {"abcd", "abc", false},
        {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
        {"[", "{", false},
        {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII letters
        {std::string("a\0", 2), std::string("A\0", 2), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

TEST(PercentDecode, TwoHexDigitsMakeAByteAnythingElseStays) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain/path", "plain/path"},
        {"%41", "A"},
        {"%4a%4A", "JJ"},
        {"ab%41", "abA"},  // the last two characters of the text
        {"%C3%A9", "\xc3\xa9"},
        {"%00", std::string("\0", 1)},
        {"%2F..%2f", "/../"},
        {"%", "%"},
        {"%4", "%4"},
        {"a%2", "a%2"},
        {"%g1", "%g1"},
        {"%1g", "%1g"},
        {"%%41", "%A"},
        {"%zz%41", "%zzA"},
        {"%2541", "%41"},  // decoded once, not again
        {"%+1", "%+1"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace talmor
