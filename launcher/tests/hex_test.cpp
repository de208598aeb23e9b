/*
 * Tests for base/hex.h. hex_digit_value reads one character as 0 to 15 or -1, hex_digit writes the
 * lower-case digit of a value's low four bits, and to_hex writes two lower-case digits per byte.
 * decode_hex reads the text in pieces of two, either two digits or "+" and one digit, and gives
 * nullopt for any other piece. The round-trip tests tie decode_hex and to_hex together.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.h"

namespace talmor {
namespace {

TEST(HexDigitValue, DigitsOfBothCasesAndTheirNeighbours) {
    struct Case {
        char c;
        int value;
    } cases[] = {
        {'0', 0},  {'9', 9},  {'a', 10},    {'f', 15},    {'A', 10}, {'F', 15},  {'/', -1},
        {':', -1}, {'@', -1}, {'G', -1},    {'`', -1},    {'g', -1}, {'\0', -1}, {' ', -1},
        {'+', -1}, {'x', -1}, {'\xff', -1}, {'\x80', -1},  // a byte of a multi-byte UTF-8
                                                           // character, negative as a char
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_digit_value(c.c), c.value) << static_cast<int>(c.c);
    }
}

// std::from_chars in base 16 is an independent reference: on one character it succeeds only for
// 0-9, a-f and A-F. Every other byte, including sign characters and bytes above 0x7f, must give
// -1.
TEST(HexDigitValue, AgreesWithTheStandardBase16ReadingForEveryByte) {
    for (int b = 0; b < 256; ++b) {
        const char text[2] = {static_cast<char>(b), '\0'};
        int expected = -1;
        const auto [end, ec] = std::from_chars(text, text + 1, expected, 16);
        if (ec != std::errc() || end != text + 1) expected = -1;
        EXPECT_EQ(hex_digit_value(text[0]), expected) << b;
    }
}

TEST(HexDigit, LowerCaseDigitOfTheLowFourBits) {
    struct Case {
        unsigned value;
        char digit;
    } cases[] = {{0, '0'}, {9, '9'}, {10, 'a'}, {15, 'f'}, {16, '0'}, {0x1f, 'f'}, {0xfa, 'a'}};
    for (const auto& c : cases) EXPECT_EQ(hex_digit(c.value), c.digit) << c.value;
    // Each value 0 to 15 reads back as itself, so hex_digit and hex_digit_value are inverses on
    // one digit.
    for (unsigned v = 0; v < 16; ++v) EXPECT_EQ(hex_digit_value(hex_digit(v)), static_cast<int>(v));
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(to_hex(bytes), "000fa0ff");
}

// "+f0a" is read as the pieces "+f" and "0a", giving 0x0f and 0x0a. A "+" must be followed by a
// digit, so "++", "+-" and a trailing "f+" fail. Odd lengths such as "abc" also fail.
TEST(DecodeHex, PiecesOfTwo) {
    using B = std::vector<std::uint8_t>;
    struct Case {
        std::string text;
        std::optional<B> bytes;
    } cases[] = {
        {"", B{}},
        {"0aFf", B{0x0a, 0xff}},
        {"+f0a", B{0x0f, 0x0a}},
        {"+F+0", B{0x0f, 0x00}},
        {"abc", std::nullopt},
        {"0g", std::nullopt},
        {"++", std::nullopt},
        {"+-", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"f+", std::nullopt},
        {"\xc3\xa9", std::nullopt},  // one two-byte character
        {"0\xc3\xa9"
         "0",
         std::nullopt},  // a piece that splits it
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_hex(c.text), c.bytes) << c.text;
    }
}

TEST(DecodeHex, EncodesBackToTheLowerCaseText) {
    struct Case {
        std::string text, lower;
    } cases[] = {
        {"", ""},
        {"00", "00"},
        {"DEADbeef", "deadbeef"},
        {"0123456789abcdefABCDEF", "0123456789abcdefabcdef"},
        {"+a+B", "0a0b"},
    };
    for (const auto& c : cases) {
        const auto bytes = decode_hex(c.text);
        ASSERT_TRUE(bytes.has_value()) << c.text;
        EXPECT_EQ(to_hex(*bytes), c.lower) << c.text;
    }
}

TEST(DecodeHex, EveryByteSurvivesTheRoundTrip) {
    std::vector<std::uint8_t> all(256);
    for (int b = 0; b < 256; ++b) all[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(b);
    const std::string text = to_hex(all);
    // The 256 bytes take two characters each, so the text is 512 characters long.
    EXPECT_EQ(text.size(), 512u);
    EXPECT_EQ(text.substr(0, 8), "00010203");
    EXPECT_EQ(text.substr(504), "fcfdfeff");
    EXPECT_EQ(decode_hex(text), all);
}

}  // namespace
}  // namespace talmor
