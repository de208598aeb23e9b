// The host parser of the URL parser: IPv6 and IPv4 addresses, domains and opaque hosts,
// and their serialisations.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/url_internal.h"
#include "base/utf8.h"

namespace talmor::url::detail {
namespace {

// Any of these bytes fails every host; '%' is absent, so opaque hosts keep their escapes.
bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Domains also refuse every C0 control, '%' and DEL, checked on the output of domain-to-ASCII.
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// Empty parts are kept: "a..b" gives "a", "", "b" and "" gives one empty part, so the result is
// never empty.
std::vector<std::string_view> split_dots(std::string_view in) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = in.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(in.substr(start));
            return parts;
        }
        parts.push_back(in.substr(start, dot - start));
        start = dot + 1;
    }
}

// An IPv4 number: decimal, octal with a leading "0", or hex with "0x". Values past
// 2^32 saturate, which is enough to refuse them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
    if (in.empty()) return std::nullopt;
    int radix = 10;
    // The hex prefix is tested first so "0x" is not read as octal; "0x" alone reads as 0 and a
    // lone "0" as decimal.
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        in.remove_prefix(2);
        radix = 16;
    } else if (in.size() >= 2 && in[0] == '0') {
        in.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char c : in) {
        const int d = hex_digit_value(c);
        if (d < 0 || d >= radix) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        if (value > 0xffffffffull) value = 0x100000000ull;
    }
    return value;
}

// Decides whether a special host must be IPv4: the last part, after one trailing empty part is
// dropped, is all digits or a valid IPv4 number.
bool ends_in_a_number(std::string_view in) {
    std::vector<std::string_view> parts = split_dots(in);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    bool all_digits = !last.empty();
    for (const char c : last) all_digits = all_digits && is_ascii_digit(c);
    // "09" counts as all digits though octal refuses it, so parse_ipv4 then fails the host.
    return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
    std::vector<std::string_view> parts = split_dots(in);
    // One trailing dot is allowed, as in "1.2.3.4."; a second one fails.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const std::string_view part : parts) {
        const auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The last part fills the bytes the others leave: with 1, 2, 3 or 4 numbers it must be below
    // 2^32, 2^24, 2^16 or 2^8, so a saturated value always fails.
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

std::string serialise_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xff);
        if (shift > 0) out.push_back('.');
    }
    return out;
}

// The dotted IPv4 form that may end an IPv6 address: four decimal numbers of
// at most 255, without leading zeros, filling the two pieces from `piece` on.
// False when `in` (the rest of the address) is not one.
bool read_ipv4_tail(std::string_view in, std::array<std::uint16_t, 8>& address, int& piece) {
    std::size_t p = 0;
    const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
    const auto eof = [&] { return p >= in.size(); };
    int numbers_seen = 0;
    while (!eof()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
            // Only a dot may follow a number, and at most four numbers are read.
            if (at(p) == '.' && numbers_seen < 4) {
                ++p;
            } else {
                return false;
            }
        }
        if (!is_ascii_digit(at(p))) return false;
        while (!eof() && is_ascii_digit(at(p))) {
            const int number = at(p) - '0';
            if (ipv4_piece == -1) {
                ipv4_piece = number;
            } else if (ipv4_piece == 0) {
                return false;
            } else {
                ipv4_piece = ipv4_piece * 10 + number;
            }
            if (ipv4_piece > 255) return false;
            ++p;
        }
        // Each number shifts into the current piece, which is still zero, so two numbers fill one
        // piece: 1.2 gives 0x0102.
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(
            address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
    }
    return numbers_seen == 4;
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    // compress is the piece index at which "::" stood, -1 when none; the pieces after it are moved
    // right at the end.
    int compress = -1;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
    const auto eof = [&] { return p >= in.size(); };
    // A leading colon must be doubled; piece 0 stays zero and compress starts at 1.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (!eof()) {
        if (piece == 8) return std::nullopt;
        // The colon after a piece is consumed below, so a colon here is a second one, making "::".
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // A piece takes at most four hex digits; a fifth is then refused as an unexpected
        // character.
        while (length < 4 && !eof() && hex_digit_value(at(p)) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_digit_value(at(p)));
            ++p;
            ++length;
        }
        // A dot makes the digits just read the start of an embedded IPv4 address, which needs two
        // free pieces and must end the input.
        if (at(p) == '.' && !eof()) {
            if (length == 0) return std::nullopt;
            if (piece > 6) return std::nullopt;
            if (!read_ipv4_tail(in.substr(p - length), address, piece)) return std::nullopt;
            break;
        }
        // A colon ends a piece but may not end the input.
        if (!eof() && at(p) == ':') {
            ++p;
            if (eof()) return std::nullopt;
        } else if (!eof()) {
            return std::nullopt;
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Example "1::2": piece 0 holds 1, compress is 2 and piece 2 holds 2, so one swap moves the 2
    // to piece 7.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece)],
                      address[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed to "::".
    int compress = -1;
    // Starting best at 1 compresses only runs of two or more zero pieces; the strict comparison
    // keeps the first of equal runs.
    int best = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j > i ? j : i + 1;
    }
    std::string out = "[";
    bool ignore_zero = false;
    for (int i = 0; i < 8; ++i) {
        const auto v = address[static_cast<std::size_t>(i)];
        if (ignore_zero && v == 0) continue;
        ignore_zero = false;
        if (compress == i) {
            // At index 0 no earlier ':' exists, so both colons are written. Example:
            // 1,0,0,0,1,0,0,1 becomes "[1::1:0:0:1]".
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int d = (v >> shift) & 0xf;
            // Leading zeros are dropped, but the last digit is always written so a zero piece
            // shows as "0".
            if (d != 0 || started || shift == 0) {
                out.push_back(hex_digit(static_cast<unsigned>(d)));
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// Non-special hosts: nothing is decoded, and control bytes, DEL and bytes from 0x80 up are
// percent-encoded.
std::optional<std::string> parse_opaque_host(std::string_view in) {
    std::string out;
    for (const char c : in) {
        const auto u = static_cast<unsigned char>(c);
        if (is_forbidden_host_code_point(u)) return std::nullopt;
        append_encoded(out, u, EncodeSet::C0Control);
    }
    return out;
}

}  // namespace

std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::nullopt;
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return serialise_ipv6(*address);
    }
    if (!special) return parse_opaque_host(input);
    const std::string domain = percent_decode(input);
    // Ill-formed UTF-8 would decode to U+FFFD, which no domain may hold.
    if (!is_valid_utf8(domain)) return std::nullopt;
    auto ascii = domain_to_ascii(domain);
    if (!ascii || ascii->empty()) return std::nullopt;
    for (const char c : *ascii) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    }
    // When the last label looks numeric the host must be a valid IPv4 address; otherwise it fails
    // rather than stay a domain.
    if (ends_in_a_number(*ascii)) {
        const auto ipv4 = parse_ipv4(*ascii);
        if (!ipv4) return std::nullopt;
        return serialise_ipv4(*ipv4);
    }
    return ascii;
}

}  // namespace talmor::url::detail
