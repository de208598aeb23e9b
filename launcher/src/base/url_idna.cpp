// Domain to ASCII for the URL parser: UTS #46 processing through libidn2, with the
// options the URL standard asks for, plus Punycode for the rules libidn2 cannot switch off.
//
// libidn2's lookup applies UTS #46 mapping (non-transitional), normalisation, the joiner
// (CONTEXTJ) and bidi rules, and refuses disallowed and unassigned code points. Two of its
// checks go beyond what the URL standard asks, and are worked around per label:
// - it always checks hyphens (the URL standard sets CheckHyphens=false): a label refused
//   for its hyphens is processed piece by piece between them and joined again here;
// - it refuses symbols that IDNA2008 disallows but UTS #46 accepts (U+2603, emoji): they
//   stand in as a letter while libidn2 checks the label and are put back afterwards.
// The label is then Punycode-encoded here. ASCII domains are only lower-cased.
#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/url_internal.h"

namespace talmor::url::detail {
namespace {

constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
        delta /= kBase - kTmin;
        k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
    if (k <= bias) return kTmin;
    if (k >= bias + kTmax) return kTmax;
    return k - bias;
}

char encode_digit(std::uint32_t d) {
    return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

int decode_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0' + 26;
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    return -1;
}

bool is_ascii(std::string_view s) {
    for (const char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool starts_with_xn(std::string_view label) {
    return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') &&
           (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-';
}

// Splits on the full stop and the three code points that UTS #46 maps to it.
std::vector<std::string_view> split_labels(std::string_view domain) {
    static constexpr std::string_view kStops[] = {"\xe3\x80\x82", "\xef\xbc\x8e", "\xef\xbd\xa1"};
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    for (std::size_t i = 0; i < domain.size();) {
        std::size_t stop_len = domain[i] == '.' ? 1 : 0;
        for (const std::string_view s : kStops) {
            if (domain.substr(i, s.size()) == s) stop_len = s.size();
        }
        if (stop_len > 0) {
            labels.push_back(domain.substr(start, i - start));
            i += stop_len;
            start = i;
        } else {
            ++i;
        }
    }
    labels.push_back(domain.substr(start));
    return labels;
}

struct Lookup {
    int rc = IDN2_OK;
    std::string ascii;
};

Lookup idn2_lookup(const std::string& label) {
    uint8_t* out = nullptr;
    Lookup result;
    result.rc =
        idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), &out, IDN2_NONTRANSITIONAL);
    if (result.rc == IDN2_OK && out != nullptr)
        result.ascii = ascii_lower(reinterpret_cast<const char*>(out));
    idn2_free(out);
    return result;
}

// The Unicode form of an ASCII label that libidn2 produced.
std::optional<std::u32string> to_unicode(std::string_view ascii) {
    if (!starts_with_xn(ascii)) return std::u32string(ascii.begin(), ascii.end());
    return punycode_decode(ascii.substr(4));
}

bool is_hyphen_at(std::string_view s, std::size_t i, std::size_t& len) {
    static constexpr std::string_view kHyphens[] = {"-", "\xef\xb9\xa3", "\xef\xbc\x8d"};
    for (const std::string_view h : kHyphens) {
        if (s.substr(i, h.size()) == h) {
            len = h.size();
            return true;
        }
    }
    return false;
}

std::u32string utf8_to_u32(std::string_view in) {
    std::u32string out;
    for (std::size_t i = 0; i < in.size();) {
        const auto b0 = static_cast<unsigned char>(in[i]);
        const std::size_t n = b0 < 0x80 ? 1 : b0 < 0xe0 ? 2 : b0 < 0xf0 ? 3 : 4;
        char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1fu) : n == 3 ? (b0 & 0x0fu) : (b0 & 0x07u);
        for (std::size_t k = 1; k < n && i + k < in.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3fu);
        }
        out.push_back(cp);
        i += n;
    }
    return out;
}

std::string u32_to_utf8(const std::u32string& in) {
    std::string out;
    for (const char32_t cp : in) {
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
    return out;
}

std::optional<std::u32string> map_label(std::string_view label);

// A label that libidn2 refused for its hyphens: each run between hyphens is processed on
// its own and the runs are joined again with "-".
std::optional<std::u32string> map_ignoring_hyphens(std::string_view label) {
    std::u32string joined;
    std::size_t start = 0;
    bool split = false;
    for (std::size_t i = 0; i <= label.size();) {
        std::size_t len = 0;
        const bool end = i == label.size();
        if (!end && !is_hyphen_at(label, i, len)) {
            ++i;
            continue;
        }
        if (i > start) {
            const auto piece = map_label(label.substr(start, i - start));
            if (!piece) return std::nullopt;
            joined += *piece;
        }
        if (end) break;
        split = true;
        joined.push_back(U'-');
        i += len;
        start = i;
    }
    if (!split) return std::nullopt;  // hyphens that only mapping produced
    return joined;
}

// A label that libidn2 refused for a disallowed code point: the symbols that UTS #46
// accepts stand in as an ideograph (valid everywhere, mapped to itself, a starter that
// composes with nothing) while libidn2 checks the rest, and are put back afterwards.
std::optional<std::u32string> map_masking_symbols(std::string_view label) {
    const std::u32string original = utf8_to_u32(label);
    std::u32string symbols;
    for (const char32_t c : original) {
        if (is_uts46_only_symbol(c)) symbols.push_back(c);
    }
    if (symbols.empty()) return std::nullopt;
    for (const char32_t placeholder : {U'\u4e00', U'\u4e8c', U'\u4e09'}) {
        if (original.find(placeholder) != std::u32string::npos) continue;
        std::u32string masked = original;
        for (char32_t& c : masked) {
            if (is_uts46_only_symbol(c)) c = placeholder;
        }
        auto mapped = map_label(u32_to_utf8(masked));
        if (!mapped) return std::nullopt;
        if (static_cast<std::size_t>(std::count(mapped->begin(), mapped->end(), placeholder)) !=
            symbols.size()) {
            continue;  // mapping produced the placeholder itself; try another one
        }
        std::size_t next = 0;
        for (char32_t& c : *mapped) {
            if (c == placeholder) c = symbols[next++];
        }
        return mapped;
    }
    return std::nullopt;
}

// UTS #46 mapping, normalisation and validation of one non-ASCII label, as code points.
std::optional<std::u32string> map_label(std::string_view label) {
    const Lookup lookup = idn2_lookup(std::string(label));
    if (lookup.rc == IDN2_OK) return to_unicode(lookup.ascii);
    if (lookup.rc == IDN2_HYPHEN_STARTEND || lookup.rc == IDN2_2HYPHEN) {
        return map_ignoring_hyphens(label);
    }
    if (lookup.rc == IDN2_DISALLOWED) return map_masking_symbols(label);
    return std::nullopt;
}

std::optional<std::string> label_to_ascii(std::string_view label) {
    if (is_ascii(label)) {
        std::string lower = ascii_lower(label);
        // "xn--" alone decodes to the empty label, which is kept as it is.
        if (!starts_with_xn(lower) || lower.size() == 4) return lower;
        const Lookup lookup = idn2_lookup(lower);
        if (lookup.rc != IDN2_OK) return std::nullopt;
        return lookup.ascii;
    }
    const auto mapped = map_label(label);
    if (!mapped) return std::nullopt;
    bool ascii = true;
    for (const char32_t c : *mapped) ascii = ascii && c < 0x80;
    if (ascii) return std::string(mapped->begin(), mapped->end());
    const auto encoded = punycode_encode(*mapped);
    if (!encoded) return std::nullopt;
    return "xn--" + *encoded;
}

}  // namespace

std::optional<std::string> punycode_encode(const std::u32string& input) {
    std::string out;
    for (const char32_t c : input) {
        if (c < 0x80) out.push_back(static_cast<char>(c));
    }
    const auto basic = static_cast<std::uint32_t>(out.size());
    std::uint32_t handled = basic;
    if (basic > 0) out.push_back('-');
    std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
    const auto length = static_cast<std::uint32_t>(input.size());
    while (handled < length) {
        std::uint32_t m = 0xffffffffu;
        for (const char32_t c : input) {
            if (c >= n && c < m) m = c;
        }
        if ((m - n) > (0xffffffffu - delta) / (handled + 1)) return std::nullopt;
        delta += (m - n) * (handled + 1);
        n = m;
        for (const char32_t c : input) {
            if (c < n && ++delta == 0) return std::nullopt;
            if (c != n) continue;
            std::uint32_t q = delta;
            for (std::uint32_t k = kBase;; k += kBase) {
                const std::uint32_t t = threshold(k, bias);
                if (q < t) break;
                out.push_back(encode_digit(t + (q - t) % (kBase - t)));
                q = (q - t) / (kBase - t);
            }
            out.push_back(encode_digit(q));
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

std::optional<std::u32string> punycode_decode(std::string_view input) {
    std::u32string out;
    const std::size_t delimiter = input.rfind('-');
    std::size_t in = 0;
    if (delimiter != std::string_view::npos && delimiter > 0) {
        for (std::size_t j = 0; j < delimiter; ++j) {
            if (static_cast<unsigned char>(input[j]) >= 0x80) return std::nullopt;
            out.push_back(static_cast<char32_t>(input[j]));
        }
        in = delimiter + 1;
    }
    std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
    while (in < input.size()) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            if (in >= input.size()) return std::nullopt;
            const int digit = decode_digit(input[in++]);
            if (digit < 0) return std::nullopt;
            const auto d = static_cast<std::uint32_t>(digit);
            if (d > (0xffffffffu - i) / w) return std::nullopt;
            i += d * w;
            const std::uint32_t t = threshold(k, bias);
            if (d < t) break;
            if (w > 0xffffffffu / (kBase - t)) return std::nullopt;
            w *= kBase - t;
        }
        const auto count = static_cast<std::uint32_t>(out.size() + 1);
        bias = adapt(i - old_i, count, old_i == 0);
        if (i / count > 0xffffffffu - n) return std::nullopt;
        n += i / count;
        i %= count;
        if (n < 0x80 || n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff)) return std::nullopt;
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    // An ASCII domain is only lower-cased, "xn--" labels included: the web's URL suite
    // keeps "a.b.c.xn--pokxncvks" although its last label is not valid IDNA.
    if (is_ascii(domain)) return ascii_lower(domain);
    std::string out;
    bool first = true;
    for (const std::string_view label : split_labels(domain)) {
        if (!first) out.push_back('.');
        first = false;
        const auto ascii = label_to_ascii(label);
        if (!ascii) return std::nullopt;
        out += *ascii;
    }
    return out;
}

}  // namespace talmor::url::detail
