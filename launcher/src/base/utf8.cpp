/*
 * Encodes code points to UTF-8, and decodes or repairs UTF-8 text with utf8_sequence_length as the
 * one validator that decode_utf8, is_valid_utf8 and to_valid_utf8 all step through. When it
 * rejects a sequence, its maximal-subpart count tells each caller how many bytes to skip and
 * replace with a single U+FFFD, so decoding and repair advance through bad input alike.
 */
#include "base/utf8.h"

namespace talmor {

namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

}  // namespace

// Each continuation byte carries 6 bits after 0x80: U+00E9 gives 0xc0 | 0x03 and 0x80 | 0x29, that
// is 0xc3 0xa9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

std::string encode_utf8(std::u32string_view in) {
    std::string out;
    out.reserve(in.size());
    for (const char32_t cp : in) append_utf8(out, cp);
    return out;
}

std::u32string decode_utf8(std::string_view in) {
    std::u32string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t maximal = 1;
        const std::size_t n = utf8_sequence_length(in, i, &maximal);
        if (n == 0) {
            out.push_back(U'\ufffd');
            i += maximal;
            continue;
        }
        const auto b0 = static_cast<unsigned char>(in[i]);
        // The lead byte keeps 7, 5, 4 or 3 payload bits depending on the length; c3 a9 gives (0x03
        // << 6) | 0x29 = 0xe9.
        char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1fu) : n == 3 ? (b0 & 0x0fu) : (b0 & 0x07u);
        for (std::size_t k = 1; k < n; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3fu);
        }
        out.push_back(cp);
        i += n;
    }
    return out;
}

// Continuation bytes 0x80–0xbf, 0xc0, 0xc1 and 0xf5 and up are never leads and fail at once. Only
// the second byte has narrowed bounds, and later bytes take 0x80–0xbf. For e2 82 41 the check
// fails at 41 with maximal 2, so e2 82 becomes one U+FFFD and 41 is read next.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t* maximal_subpart) {
    std::size_t maximal = 1;
    std::size_t need = 0;
    const auto b0 = static_cast<unsigned char>(s[i]);
    unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
    if (b0 < 0x80) {
        need = 0;
    } else if (b0 >= 0xc2 && b0 <= 0xdf) {
        need = 1;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        need = 2;
        if (b0 == 0xe0) lo = 0xa0;  // overlong below U+0800
        if (b0 == 0xed) hi = 0x9f;  // surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        need = 3;
        if (b0 == 0xf0) lo = 0x90;  // overlong below U+10000
        if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
        if (maximal_subpart) *maximal_subpart = 1;
        return 0;
    }
    std::size_t length = need + 1;
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of s is ill-formed, and the prefix that is present counts
        // as its maximal subpart.
        const bool present = i + k < s.size();
        const auto b = present ? static_cast<unsigned char>(s[i + k]) : 0;
        if (!present || b < lo || b > hi) {
            length = 0;
            break;
        }
        lo = 0x80;
        hi = 0xbf;
        maximal = k + 1;
    }
    if (maximal_subpart) *maximal_subpart = length == 0 ? maximal : length;
    return length;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // ASCII bytes are passed over without calling utf8_sequence_length.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t maximal = 1;
        const std::size_t n = utf8_sequence_length(s, i, &maximal);
        if (n == 0) {
            out += kReplacement;
            i += maximal;
        } else {
            // Well-formed sequences are copied byte for byte.
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace talmor
