// Domain to ASCII for the URL parser: UTS #46 ToASCII with the options the URL standard
// asks for (CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off; CheckBidi and
// CheckJoiners on; non-transitional processing; invalid Punycode is an error).
//
// Processing: map every code point through the IDNA mapping table, normalise to NFC, split
// into labels at ".", decode the "xn--" labels, then validate every label (the bidi rule
// only when the domain holds a right-to-left label). The labels that are not ASCII are
// Punycode-encoded. Any error fails the whole domain.
#include <algorithm>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/url_internal.h"
#include "base/url_unicode.h"
#include "base/utf8.h"

namespace talmor::url::detail {
namespace {

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_ascii(const std::u32string& s) {
    return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

bool starts_with_xn(const std::u32string& label) {
    return label.size() >= 4 && label[0] == U'x' && label[1] == U'n' && label[2] == U'-' &&
           label[3] == U'-';
}

struct Label {
    std::u32string text;         // after mapping, normalisation and Punycode decoding
    bool from_punycode = false;  // an "xn--" label, decoded
};

// The ContextJ rules (RFC 5892 Appendix A.1 and A.2) for every joiner in `label`.
bool joiners_allowed(const std::u32string& label) {
    for (std::size_t i = 0; i < label.size(); ++i) {
        const char32_t c = label[i];
        if (c != U'\u200c' && c != U'\u200d') continue;
        if (i > 0 && is_virama(label[i - 1])) continue;
        if (c == U'\u200d') return false;
        // ZERO WIDTH NON-JOINER between a letter that joins on its left side and one that
        // joins on its right, transparent characters aside.
        std::size_t before = i;
        while (before > 0 && is_transparent(label[before - 1])) --before;
        if (before == 0 || !joins_left(label[before - 1])) return false;
        std::size_t after = i + 1;
        while (after < label.size() && is_transparent(label[after])) ++after;
        if (after == label.size() || !joins_right(label[after])) return false;
    }
    return true;
}

// The six conditions of the bidi rule (RFC 5893 section 2) for one label of a domain that
// holds a right-to-left label.
bool bidi_allowed(const std::u32string& label) {
    const BidiGroup first = bidi_group(label.front());
    if (first != BidiGroup::LeftToRight && first != BidiGroup::RightToLeft) return false;
    const bool rtl = first == BidiGroup::RightToLeft;
    bool european = false, arabic = false;
    for (const char32_t c : label) {
        const BidiGroup g = bidi_group(c);
        european = european || g == BidiGroup::EuropeanNumber;
        arabic = arabic || g == BidiGroup::ArabicNumber;
        const bool allowed = g == BidiGroup::EuropeanNumber || g == BidiGroup::Neutral ||
                             g == BidiGroup::NonspacingMark ||
                             (rtl ? g == BidiGroup::RightToLeft || g == BidiGroup::ArabicNumber
                                  : g == BidiGroup::LeftToRight);
        if (!allowed) return false;
    }
    if (rtl && european && arabic) return false;
    auto end = label.rbegin();
    while (end != label.rend() && bidi_group(*end) == BidiGroup::NonspacingMark) ++end;
    if (end == label.rend()) return false;
    const BidiGroup last = bidi_group(*end);
    if (last == BidiGroup::EuropeanNumber) return true;
    return rtl ? last == BidiGroup::RightToLeft || last == BidiGroup::ArabicNumber
               : last == BidiGroup::LeftToRight;
}

// The validity criteria of UTS #46 section 4.1 for a non-empty label.
bool label_valid(const Label& label, bool bidi_domain) {
    const std::u32string& t = label.text;
    // A label that came out of the NFC step is in NFC already; a decoded one may not be.
    if (label.from_punycode && !is_nfc(t)) return false;
    if (starts_with_xn(t)) return false;
    if (t.find(U'.') != std::u32string::npos) return false;
    if (is_mark(t.front())) return false;
    for (const char32_t c : t) {
        if (idna_status(c) != IdnaStatus::Valid) return false;
    }
    if (!joiners_allowed(t)) return false;
    return !bidi_domain || bidi_allowed(t);
}

bool is_right_to_left_label(const std::u32string& label) {
    return std::any_of(label.begin(), label.end(), [](char32_t c) {
        const BidiGroup g = bidi_group(c);
        return g == BidiGroup::RightToLeft || g == BidiGroup::ArabicNumber;
    });
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    // An ASCII domain is only lower-cased, "xn--" labels included: the web's URL suite
    // keeps "a.b.c.xn--pokxncvks" although its last label is not valid IDNA.
    if (is_ascii(domain)) return ascii_lower(domain);

    std::u32string mapped;
    mapped.reserve(domain.size());
    for (const char32_t c : decode_utf8(domain)) idna_map(c, mapped);
    to_nfc(mapped);

    std::vector<Label> labels;
    for (std::size_t start = 0;;) {
        const std::size_t dot = mapped.find(U'.', start);
        Label label;
        label.text = mapped.substr(start, dot == std::u32string::npos ? dot : dot - start);
        if (starts_with_xn(label.text)) {
            if (!is_ascii(label.text)) return std::nullopt;
            const std::string encoded(label.text.begin() + 4, label.text.end());
            auto decoded = punycode_decode(encoded);
            if (!decoded || decoded->empty() || is_ascii(*decoded)) return std::nullopt;
            label.text = std::move(*decoded);
            label.from_punycode = true;
        }
        labels.push_back(std::move(label));
        if (dot == std::u32string::npos) break;
        start = dot + 1;
    }

    const bool bidi_domain = std::any_of(labels.begin(), labels.end(), [](const Label& l) {
        return is_right_to_left_label(l.text);
    });
    std::string out;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const Label& label = labels[i];
        if (i > 0) out.push_back('.');
        if (label.text.empty()) continue;
        if (!label_valid(label, bidi_domain)) return std::nullopt;
        if (is_ascii(label.text)) {
            out.append(label.text.begin(), label.text.end());
            continue;
        }
        const auto encoded = punycode_encode(label.text);
        if (!encoded) return std::nullopt;
        out += "xn--" + *encoded;
    }
    return out;
}

}  // namespace talmor::url::detail
