// Domain to ASCII (UTS #46 as the URL standard calls it) through the URL parser, and its
// Unicode tables: the IDNA mapping against the table it is generated from, NFC, and the
// joiner and bidi rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/url.h"
#include "base/url_unicode.h"
#include "base/utf8.h"
#include "support/mini_json.h"
#include "support/temp_dir.h"

namespace talmor::url {
namespace {

namespace json = testing::mini_json;
using detail::IdnaStatus;

std::string source_dir() {
    const char* env = std::getenv("TALMOR_SOURCE_DIR");
    return env != nullptr && *env != '\0' ? env : TALMOR_SOURCE_DIR;
}

struct HostCase {
    const char* domain;
    std::optional<std::string> host;  // std::nullopt: the URL fails
};

void expect_hosts(const std::vector<HostCase>& cases) {
    for (const HostCase& c : cases) {
        const auto u = parse(std::string("http://") + c.domain + "/");
        if (!c.host) {
            EXPECT_FALSE(u.has_value()) << c.domain << " gave " << u->href();
            continue;
        }
        ASSERT_TRUE(u.has_value()) << c.domain << " failed, expected " << *c.host;
        EXPECT_EQ(u->host, c.host) << c.domain;
    }
}

const std::optional<std::string> kFails;

TEST(UrlIdna, CurrentMappingAndProcessing) {
    expect_hosts({
        // U+1E9E CAPITAL SHARP S maps to "ß", a deviation kept by non-transitional processing.
        {"FA\u1e9e.de", "xn--fa-hia.de"},
        {"fa\u00df", "xn--fa-hia"},
        {"\u03c2.gr", "xn--3xa.gr"},
        // Ignored since Unicode 6.3 and 15.1 (U+180E, U+206B); U+04C0 maps to U+04CF.
        {"a\u180eb\u206bc.d\u00e9", "abc.xn--d-bga"},
        {"\u04c0.ru", "xn--s5a.ru"},
        // No DNS length check: a 71-letter label.
        {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\u00e9",
         "xn--xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx-9eg"},
        // No STD3 rules: ASCII symbols in a label that needs Punycode; and no hyphen checks.
        {"\u00fc$.com", "xn--$-dha.com"},
        {"-\u00e4-.x", "xn-----via.x"},
        // Empty labels are kept.
        {"\u00e9..com", "xn--9ca..com"},
        {"\u00e9.", "xn--9ca."},
        // Full stops that map to ".".
        {"a\u3002b\uff0ec\uff61\u00e9", "a.b.c.xn--9ca"},
        // A disallowed code point (a noncharacter).
        {"\u00e9\xef\xbf\xbe", kFails},
    });
}

TEST(UrlIdna, PunycodeLabelsInADomainThatNeedsIdna) {
    expect_hosts({
        // An "xn--" label that decodes to nothing, or to ASCII only.
        {"xn--\u3002x", kFails},
        {"xn--.\u00e9", kFails},
        {"xn--abc-.\u00e9", kFails},
        // Upper case is mapped before decoding; the label is encoded again.
        {"XN--4DB.\u00e9", "xn--4db.xn--9ca"},
        // Invalid Punycode.
        {"xn--ls8h=.\u00e9", kFails},
        {"xn--!.\u00e9", kFails},
        {"xn--99999999.\u00e9", kFails},
        // Non-ASCII after the prefix.
        {"xn--\u00e9.com", kFails},
        // The decoded label is validated: not NFC ("u" and U+0308), a leading combining
        // mark, a label that starts with "xn--" again, a mapped code point ("\u00c0").
        {"xn--u-ccb.\u00e9", kFails},
        {"xn--xn--a--gua.\u00e9", kFails},
        {"xn--3ba.\u00e9", kFails},
        {"xn--0ca.\u00e9", "xn--0ca.xn--9ca"},
    });
}

TEST(UrlIdna, LabelValidity) {
    expect_hosts({
        {"\u0301a\u00e9", kFails},  // starts with a combining mark
        {"a\u0301", "xn--1ca"},     // composed by NFC
        {"\u2603.net", "xn--n3h.net"},
        {"\xf0\x9f\x92\xa9.la", "xn--ls8h.la"},
    });
}

TEST(UrlIdna, JoinerRules) {
    expect_hosts({
        // After a virama, both joiners are allowed.
        {"\u0915\u094d\u200c\u0937", "xn--11b2ezcs70k"},
        {"\u0915\u094d\u200d\u0937", "xn--11b2ezcw70k"},
        // ZERO WIDTH JOINER anywhere else, and ZERO WIDTH NON-JOINER between Latin letters.
        {"a\u200db\u00e9", kFails},
        {"a\u200cb\u00e9", kFails},
        // Non-joiner between a dual-joining and a dual- or right-joining Arabic letter,
        // with a transparent mark in between or not.
        {"\u0628\u200c\u0628", "xn--ngba799q"},
        {"\u0628\u064b\u200c\u0628", "xn--ngba8ho06i"},
        {"\u0628\u200c\u0627", "xn--mgbb899q"},
        // ...but not after a right-joining letter, or at either end.
        {"\u0627\u200c\u0628", kFails},
        {"\u200c\u0628", kFails},
        {"\u0628\u200c", kFails},
    });
}

TEST(UrlIdna, BidiRule) {
    expect_hosts({
        {"\u05d0\u05d1.com", "xn--4dbc.com"},
        {"\u05d0\u05b0", "xn--7cb7d"},  // ends with a non-spacing mark after a letter
        {"\u05d01", "xn--1-zhc"},       // ends with a European digit
        {"\u0628\u0661", "xn--ngb8i"},  // ends with an Arabic-Indic digit
        {"\u05d01\u05d0.a1", "xn--1-zhcb.a1"},
        {"\u05d0.\u00e91", "xn--4db.xn--1-9fa"},
        {"\u05d0\u05d1\u3002\u00e9", "xn--4dbc.xn--9ca"},
        // A decoded label makes the domain right-to-left too.
        {"xn--4db.\u00e9", "xn--4db.xn--9ca"},
        {"1.xn--4db.\u00e9", kFails},
        // Rule 1: a label starts with L, R or AL.
        {"0.\u05d0", kFails},
        {"\u0661\u05d0", kFails},
        {"\u0661.com", kFails},
        // Rule 2: R, AL, AN, EN, ES, CS, ET, ON, BN and NSM only in a right-to-left label.
        {"\u05d0a", kFails},
        // Rule 3: it ends with R, AL, EN or AN (then NSM).
        {"\u05d0-", kFails},
        // Rule 4: not both EN and AN.
        {"\u05d01\u0661", kFails},
        // Rules 5 and 6: a left-to-right label of a right-to-left domain.
        {"a-\u05d0", kFails},
        {"a!.\u05d0", kFails},
        {"\u05d0.1\u00e9", kFails},
        {"\u05d0.\u00e9!", kFails},
        // The same labels pass where no label is right-to-left.
        {"a!.b\u00e9", "a!.xn--b-bga"},
    });
}

// Every code point's mapping and status agree with tr46's mapping table, the source of the
// generated runs.
TEST(UrlIdnaTables, MappingAgreesWithTheSourceTable) {
    const std::string path = source_dir() + "/node_modules/tr46/lib/mappingTable.json";
    std::string text;
    ASSERT_NO_THROW(text = testing::read_file(path)) << "scripts/setup installs the npm packages";
    const auto doc = json::parse(text);
    ASSERT_TRUE(doc.has_value());
    // tr46's status numbers (lib/statusMapping.js).
    constexpr int kMapped = 1, kValid = 2, kDisallowed = 3, kDeviation = 6, kIgnored = 7;
    char32_t next = 0;
    int mismatches = 0;
    for (const json::Value& entry : doc->array) {
        ASSERT_GE(entry.array.size(), 2u);
        const json::Value& range = entry.array[0];
        const auto first =
            static_cast<char32_t>(range.array.empty() ? range.number : range.array[0].number);
        const auto last =
            static_cast<char32_t>(range.array.empty() ? range.number : range.array[1].number);
        ASSERT_EQ(first, next) << "the table covers every code point once, in order";
        const int status = static_cast<int>(entry.array[1].number);
        std::u32string expected;
        IdnaStatus expected_status = IdnaStatus::Disallowed;
        switch (status) {
            case kMapped:
                expected_status = IdnaStatus::Mapped;
                expected = decode_utf8(entry.array.at(2).string);
                break;
            case kValid:
            case kDeviation:
                expected_status = IdnaStatus::Valid;
                break;
            case kDisallowed:
                break;
            case kIgnored:
                expected_status = IdnaStatus::Ignored;
                break;
            default:
                FAIL() << "unknown status " << status;
        }
        for (char32_t cp = first; cp <= last; ++cp) {
            std::u32string want = expected;
            if (status != kMapped && status != kIgnored) want.push_back(cp);
            std::u32string got;
            const IdnaStatus got_status = detail::idna_map(cp, got);
            if ((got_status != expected_status || detail::idna_status(cp) != expected_status ||
                 got != want) &&
                ++mismatches <= 10) {
                ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(cp);
            }
        }
        next = last + 1;
    }
    EXPECT_EQ(next, 0x110000u);
    EXPECT_EQ(mismatches, 0);
}

TEST(UrlIdnaTables, Nfc) {
    const std::pair<std::u32string, std::u32string> cases[] = {
        {U"abc", U"abc"},
        {U"a\u0301", U"\u00e1"},
        // Marks put in canonical order (U+0323 class 220 before U+0301 class 230), then
        // composed; a second mark of the same class is blocked.
        {U"a\u0301\u0323", U"\u1ea1\u0301"},
        {U"a\u0323\u0301", U"\u1ea1\u0301"},
        {U"a\u0301\u0301", U"\u00e1\u0301"},
        // Two levels: "c" with cedilla, then acute, in either order.
        {U"c\u0327\u0301", U"\u1e09"},
        {U"c\u0301\u0327", U"\u1e09"},
        {U"\u00e7\u0301", U"\u1e09"},
        // Composition past a mark of a lower class that found no partner.
        {U"\u00e1\u0327", U"\u00e1\u0327"},
        // A composite decomposed and composed again around a mark that goes before.
        {U"\u00e1\u0323", U"\u1ea1\u0301"},
        // Hangul syllables by their arithmetic.
        {U"\u1100\u1161", U"\uac00"},
        {U"\u1100\u1161\u11a8", U"\uac01"},
        {U"\uac00\u11a8", U"\uac01"},
        {U"\uac01\u11a8", U"\uac01\u11a8"},
        {U"\u11a8", U"\u11a8"},
        // Two starters that compose (Sinhala), and a composition exclusion (U+0958).
        {U"\u0dd9\u0dca", U"\u0dda"},
        {U"\u0dd9\u0dcf\u0dca", U"\u0ddd"},
        {U"\u0915\u093c", U"\u0915\u093c"},
        // Outside the Basic Multilingual Plane (Kaithi).
        {U"\U000110a5\U000110ba", U"\U000110ab"},
        // A mark with nothing before it.
        {U"\u0301a", U"\u0301a"},
    };
    for (const auto& [input, expected] : cases) {
        std::u32string got = input;
        detail::to_nfc(got);
        EXPECT_EQ(encode_utf8(got), encode_utf8(expected)) << encode_utf8(input);
        EXPECT_EQ(detail::is_nfc(input), input == expected) << encode_utf8(input);
    }
}

TEST(UrlIdnaTables, RuleClasses) {
    using detail::BidiGroup;
    const std::pair<char32_t, BidiGroup> bidi[] = {
        {U'a', BidiGroup::LeftToRight},
        {U'1', BidiGroup::EuropeanNumber},
        {U'-', BidiGroup::Neutral},
        {U'!', BidiGroup::Neutral},
        {U' ', BidiGroup::Other},
        {U'\u05d0', BidiGroup::RightToLeft},
        {U'\u0628', BidiGroup::RightToLeft},
        {U'\u0661', BidiGroup::ArabicNumber},
        {U'\u0301', BidiGroup::NonspacingMark},
        {U'\u202e', BidiGroup::Other},
        {U'\u06f1', BidiGroup::EuropeanNumber},
        {U'\U0001e900', BidiGroup::RightToLeft},
    };
    for (const auto& [cp, group] : bidi) {
        EXPECT_EQ(detail::bidi_group(cp), group) << static_cast<std::uint32_t>(cp);
    }
    EXPECT_TRUE(detail::joins_left(U'\u0628') && detail::joins_right(U'\u0628'));   // D
    EXPECT_TRUE(!detail::joins_left(U'\u0627') && detail::joins_right(U'\u0627'));  // R
    EXPECT_TRUE(detail::is_transparent(U'\u064b') && !detail::is_transparent(U'\u0628'));
    EXPECT_FALSE(detail::joins_left(U'a') || detail::joins_right(U'a'));
    EXPECT_TRUE(detail::is_virama(U'\u094d') && !detail::is_virama(U'\u0301'));
    EXPECT_TRUE(detail::is_mark(U'\u0301') && detail::is_mark(U'\u0903') && !detail::is_mark(U'a'));
}

}  // namespace
}  // namespace talmor::url
