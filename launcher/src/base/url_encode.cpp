// Percent-encoding sets, percent-decoding and UTF-8 helpers of the URL parser.
#include "base/url_internal.h"

namespace talmor::url::detail {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool in_c0_control(unsigned char c) {
    return c < 0x20 || c > 0x7e;
}

bool in_fragment(unsigned char c) {
    return in_c0_control(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

bool in_query(unsigned char c) {
    return in_c0_control(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}

bool in_path(unsigned char c) {
    return in_query(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}

bool in_userinfo(unsigned char c) {
    return in_path(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
}

// Length of the well-formed UTF-8 sequence at `in[i]`, or 0 when it is ill-formed;
// `maximal` receives the length of the maximal ill-formed subpart to replace.
std::size_t utf8_sequence(std::string_view in, std::size_t i, std::size_t& maximal) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    maximal = 1;
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        need = 1;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        need = 2;
        if (b0 == 0xe0) lo = 0xa0;
        if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        need = 3;
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= in.size()) return 0;
        const auto b = static_cast<unsigned char>(in[i + k]);
        if (b < lo || b > hi) return 0;
        lo = 0x80;
        hi = 0xbf;
        maximal = k + 1;
    }
    return need + 1;
}

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) {
    switch (set) {
        case EncodeSet::C0Control:
            return in_c0_control(c);
        case EncodeSet::Fragment:
            return in_fragment(c);
        case EncodeSet::Query:
            return in_query(c);
        case EncodeSet::SpecialQuery:
            return in_query(c) || c == '\'';
        case EncodeSet::Path:
            return in_path(c);
        case EncodeSet::Userinfo:
            return in_userinfo(c);
    }
    return true;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    if (!in_encode_set(c, set)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
            hex_value(in[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

std::string to_scalar_values(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t maximal = 1;
        const std::size_t n = utf8_sequence(in, i, maximal);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            i += maximal;
        } else {
            out.append(in.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view in) {
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t maximal = 1;
        const std::size_t n = utf8_sequence(in, i, maximal);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace talmor::url::detail
