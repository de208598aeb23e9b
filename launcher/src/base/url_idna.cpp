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
// libidn2 applies the bidi rule within each label only; the rule across the labels of a
// domain that holds a right-to-left label is added here. The labels are then
// Punycode-encoded here. ASCII domains are only lower-cased.
#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/url_internal.h"
#include "base/utf8.h"

namespace talmor::url::detail {
namespace {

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
    // libidn2 reads a C string: a NUL would cut the label short. U+0000 is a
    // forbidden domain code point, so such a label can only fail.
    if (label.find('\0') != std::string::npos) {
        result.rc = IDN2_ENCODING_ERROR;
        return result;
    }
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

std::optional<std::u32string> map_label(std::string_view label);

// True when a processed label holds a right-to-left code point (bidi class R, AL or AN).
// libidn2 keeps the bidi classes to itself, but refuses a label that starts with a
// left-to-right letter and holds such a code point, and so answers the question. Hyphens
// are left out of the probe (they fall under other checks) and the symbols that libidn2
// does not know are left out too: none of them is right-to-left.
bool has_rtl(const std::u32string& label) {
    std::u32string probe = U"a";
    bool ascii = true;
    for (const char32_t c : label) {
        ascii = ascii && c < 0x80;
        if (c != U'-' && !is_uts46_only_symbol(c)) probe.push_back(c);
    }
    return !ascii && idn2_lookup(encode_utf8(probe)).rc == IDN2_BIDI;
}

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
    if (has_rtl(joined)) {
        // The bidi rule, which libidn2 checked on each run alone: a right-to-left label
        // neither starts nor ends with a hyphen, and the runs together must pass it.
        if (joined.front() == U'-' || joined.back() == U'-') return std::nullopt;
        std::u32string runs;
        for (const char32_t c : joined) {
            if (c != U'-') runs.push_back(c);
        }
        if (!map_label(encode_utf8(runs))) return std::nullopt;
    }
    return joined;
}

// A label that libidn2 refused for a disallowed code point: the symbols that UTS #46
// accepts stand in as an ideograph (valid everywhere, mapped to itself, a starter that
// composes with nothing) while libidn2 checks the rest, and are put back afterwards.
std::optional<std::u32string> map_masking_symbols(std::string_view label) {
    const std::u32string original = decode_utf8(label);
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
        auto mapped = map_label(encode_utf8(masked));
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

// One label after UTS #46 processing: its Unicode form and, for ASCII labels, their text.
struct Label {
    std::u32string unicode;
    std::string ascii;  // empty when the label needs Punycode
};

std::optional<Label> process_label(std::string_view label) {
    if (is_ascii(label)) {
        Label out;
        out.ascii = ascii_lower(label);
        // "xn--" alone decodes to the empty label, which is kept as it is.
        if (!starts_with_xn(out.ascii) || out.ascii.size() == 4) {
            out.unicode.assign(out.ascii.begin(), out.ascii.end());
            return out;
        }
        const Lookup lookup = idn2_lookup(out.ascii);
        if (lookup.rc != IDN2_OK) return std::nullopt;
        auto unicode = to_unicode(lookup.ascii);
        if (!unicode) return std::nullopt;
        out.unicode = std::move(*unicode);
        return out;
    }
    auto mapped = map_label(label);
    if (!mapped) return std::nullopt;
    Label out;
    out.unicode = std::move(*mapped);
    bool ascii = true;
    for (const char32_t c : out.unicode) ascii = ascii && c < 0x80;
    if (ascii) out.ascii.assign(out.unicode.begin(), out.unicode.end());
    return out;
}

bool is_letter(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}
bool is_digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}

// The bidi rule across labels: once any label is right-to-left, every other label must be
// a valid left-to-right one, starting with a letter and ending with a letter or digit.
// libidn2 checked the right-to-left labels; the ends of the others are checked here where
// they are ASCII (of non-ASCII ends the classes are not known here).
bool bidi_across_labels(const std::vector<Label>& labels) {
    std::vector<bool> rtl;
    bool any = false;
    for (const Label& l : labels) {
        rtl.push_back(has_rtl(l.unicode));
        any = any || rtl.back();
    }
    if (!any) return true;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::u32string& u = labels[i].unicode;
        if (rtl[i] || u.empty()) continue;
        if (u.front() < 0x80 && !is_letter(u.front())) return false;
        if (u.back() < 0x80 && !is_letter(u.back()) && !is_digit(u.back())) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    // An ASCII domain is only lower-cased, "xn--" labels included: the web's URL suite
    // keeps "a.b.c.xn--pokxncvks" although its last label is not valid IDNA.
    if (is_ascii(domain)) return ascii_lower(domain);
    std::vector<Label> labels;
    for (const std::string_view label : split_labels(domain)) {
        auto processed = process_label(label);
        if (!processed) return std::nullopt;
        labels.push_back(std::move(*processed));
    }
    if (!bidi_across_labels(labels)) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const Label& label = labels[i];
        if (i > 0) out.push_back('.');
        if (!label.ascii.empty() || label.unicode.empty()) {
            out += label.ascii;
            continue;
        }
        const auto encoded = punycode_encode(label.unicode);
        if (!encoded) return std::nullopt;
        out += "xn--" + *encoded;
    }
    return out;
}

}  // namespace talmor::url::detail
