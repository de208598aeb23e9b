// Look-ups in the generated Unicode tables, and NFC (decomposition, canonical ordering and
// composition, Hangul syllables by their arithmetic).
#include "base/url_unicode.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace talmor::url::detail {
namespace {

#include "talmor/url_unicode_tables.inc"

// The index of the run that holds `cp` in a table of run starts (the first run starts at 0).
template <typename It>
std::size_t run_of(It first, It last, std::uint32_t key) {
    // upper_bound passes every start not above key, including one equal to it, so the entry just
    // before the result is the run that holds key.
    return static_cast<std::size_t>(std::upper_bound(first, last, key) - first) - 1;
}

// The value byte of `cp` in a table of "first code point << 8 | value" runs.
template <std::size_t N>
std::uint8_t byte_of(const std::uint32_t (&runs)[N], char32_t cp) {
    // A low byte of 0xff puts the key at or past every entry that starts at cp, whatever its value
    // byte: with entries 0x0000 << 8 | a and 0x0300 << 8 | b, cp 0x300 lands in run 1 and cp 0x2ff
    // in run 0.
    const std::size_t i = run_of(std::begin(runs), std::end(runs), (cp << 8) | 0xffu);
    return static_cast<std::uint8_t>(runs[i] & 0xffu);
}

constexpr std::uint32_t kKindMapped = 3, kKindShifted = 4, kKindAlternating = 5;

// Shifting left by 3 puts payload bit 28 in the sign bit and the signed shift right spreads it
// back, so payload 0x1fffffff gives a delta of -1.
char32_t shifted(char32_t cp, std::uint32_t payload) {
    // A 29-bit two's complement delta.
    const auto delta = static_cast<std::int32_t>(payload << 3) >> 3;
    return static_cast<char32_t>(static_cast<std::int32_t>(cp) + delta);
}

// Bits 0–2 hold the BidiGroup; 0x08, 0x10, 0x20, 0x40 and 0x80 are the flags read by joins_left,
// joins_right, is_transparent, is_mark and is_virama.
std::uint8_t properties(char32_t cp) {
    return byte_of(kProperties, cp);
}

std::uint8_t combining_rank(char32_t cp) {
    // Below kNfcQuickBound every code point counts as a starter without a search, and to_nfc
    // returns early on text made only of such code points.
    return cp < kNfcQuickBound ? 0 : byte_of(kCombiningRanks, cp);
}

// Hangul syllables use arithmetic, not tables: a syllable is kSBase + (L * kVCount + V) * kTCount
// + T, where T index 0 means no trailing consonant.
constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount,
                   kSCount = kLCount * kNCount;

void append_decomposition(char32_t cp, std::u32string& out) {
    // Example: U+AC01 gives s = 1, hence 0x1100, 0x1161 and, since s % kTCount is 1, 0x11A8;
    // U+AC00 yields only the first two.
    if (cp >= kSBase && cp < kSBase + kSCount) {
        const char32_t s = cp - kSBase;
        out.push_back(kLBase + s / kNCount);
        out.push_back(kVBase + (s % kNCount) / kTCount);
        if (s % kTCount != 0) out.push_back(kTBase + s % kTCount);
        return;
    }
    const auto* it =
        std::lower_bound(std::begin(kDecompositionKeys), std::end(kDecompositionKeys), cp);
    if (it == std::end(kDecompositionKeys) || *it != cp) {
        out.push_back(cp);
        return;
    }
    const std::uint32_t value = kDecompositionValues[it - std::begin(kDecompositionKeys)];
    // Length is in the top byte and the kDecompositionPool offset in the low 24 bits; the pooled
    // sequence is appended as stored.
    const std::uint32_t length = value >> 24, offset = value & 0xffffffu;
    out.append(kDecompositionPool + offset, length);
}

// The primary composite of `first` and `second`, or 0 when there is none.
char32_t compose(char32_t first, char32_t second) {
    if (first >= kLBase && first < kLBase + kLCount && second >= kVBase &&
        second < kVBase + kVCount) {
        return kSBase + ((first - kLBase) * kVCount + (second - kVBase)) * kTCount;
    }
    // Only an LV syllable (T index 0) takes a trailing consonant, and kTBase itself is excluded
    // because index 0 means none: 0xAC00 with 0x11A8 gives 0xAC01.
    if (first >= kSBase && first < kSBase + kSCount && (first - kSBase) % kTCount == 0 &&
        second > kTBase && second < kTBase + kTCount) {
        return first + (second - kTBase);
    }
    // first sits above a 21-bit field for second, so keys order by first and then by second, as
    // the lower_bound below needs.
    const std::uint64_t key = (std::uint64_t{first} << 21) | second;
    const auto* it =
        std::lower_bound(std::begin(kCompositionKeys), std::end(kCompositionKeys), key);
    if (it == std::end(kCompositionKeys) || *it != key) return 0;
    return kCompositionValues[it - std::begin(kCompositionKeys)];
}

}  // namespace

IdnaStatus idna_map(char32_t cp, std::u32string& out) {
    // ASCII skips the table: A–Z map to lower case, and every other ASCII code point is Valid.
    if (cp < 0x80) {
        out.push_back(cp >= U'A' && cp <= U'Z' ? cp + (U'a' - U'A') : cp);
        return cp >= U'A' && cp <= U'Z' ? IdnaStatus::Mapped : IdnaStatus::Valid;
    }
    const std::size_t i = run_of(std::begin(kMapStarts), std::end(kMapStarts), cp);
    const std::uint32_t value = kMapValues[i];
    const std::uint32_t kind = value >> 29, payload = value & 0x1fffffffu;
    switch (kind) {
        // A mapped run's payload holds a kMapPool offset in its low 21 bits and the length above
        // them; a shifted run adds its delta to each code point.
        case kKindMapped:
            out.append(kMapPool + (payload & 0x1fffffu), payload >> 21);
            return IdnaStatus::Mapped;
        case kKindShifted:
            out.push_back(shifted(cp, payload));
            return IdnaStatus::Mapped;
        case kKindAlternating:
            // Only code points at an even distance from the run start are shifted: for a run from
            // X, X maps and X + 1 stays as it is.
            if ((cp - kMapStarts[i]) % 2 == 0) {
                out.push_back(shifted(cp, payload));
                return IdnaStatus::Mapped;
            }
            out.push_back(cp);
            return IdnaStatus::Valid;
        default: {
            // Other kinds are the status itself, and an Ignored code point appends nothing.
            const auto status = static_cast<IdnaStatus>(kind);
            if (status != IdnaStatus::Ignored) out.push_back(cp);
            return status;
        }
    }
}

IdnaStatus idna_status(char32_t cp) {
    if (cp < 0x80) return cp >= U'A' && cp <= U'Z' ? IdnaStatus::Mapped : IdnaStatus::Valid;
    const std::size_t i = run_of(std::begin(kMapStarts), std::end(kMapStarts), cp);
    const std::uint32_t kind = kMapValues[i] >> 29;
    switch (kind) {
        case kKindMapped:
        case kKindShifted:
            return IdnaStatus::Mapped;
        case kKindAlternating:
            return (cp - kMapStarts[i]) % 2 == 0 ? IdnaStatus::Mapped : IdnaStatus::Valid;
        default:
            return static_cast<IdnaStatus>(kind);
    }
}

BidiGroup bidi_group(char32_t cp) {
    return static_cast<BidiGroup>(properties(cp) & 0x7u);
}

bool joins_left(char32_t cp) {
    return (properties(cp) & 0x08u) != 0;
}

bool joins_right(char32_t cp) {
    return (properties(cp) & 0x10u) != 0;
}

bool is_transparent(char32_t cp) {
    return (properties(cp) & 0x20u) != 0;
}

bool is_mark(char32_t cp) {
    return (properties(cp) & 0x40u) != 0;
}

bool is_virama(char32_t cp) {
    return (properties(cp) & 0x80u) != 0;
}

void to_nfc(std::u32string& text) {
    if (std::all_of(text.begin(), text.end(), [](char32_t c) { return c < kNfcQuickBound; })) {
        return;
    }
    std::u32string decomposed;
    decomposed.reserve(text.size() + 8);
    for (const char32_t c : text) append_decomposition(c, decomposed);

    // Canonical ordering: each run of non-starters sorted by combining class, stably.
    for (std::size_t i = 1; i < decomposed.size(); ++i) {
        const char32_t c = decomposed[i];
        const std::uint8_t rank = combining_rank(c);
        if (rank == 0) continue;
        std::size_t j = i;
        // Moving only past strictly greater ranks keeps equal ranks in input order and stops at
        // starters: ranks 0, 230, 220 become 0, 220, 230.
        while (j > 0 && combining_rank(decomposed[j - 1]) > rank) {
            decomposed[j] = decomposed[j - 1];
            --j;
        }
        decomposed[j] = c;
    }

    // Composition: each character joins the last starter unless something in between
    // blocks it (a starter, or a character of the same or a higher class).
    text.clear();
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t starter = kNone;
    for (const char32_t c : decomposed) {
        const std::uint8_t rank = combining_rank(c);
        if (starter != kNone) {
            // c right after the starter may compose with it even when c is itself a starter, as
            // Hangul L + V does; otherwise the last kept character must be a non-starter ranked
            // below c, or c is blocked.
            const bool adjacent = text.size() == starter + 1;
            const std::uint8_t last = adjacent ? 0 : combining_rank(text.back());
            if (adjacent || (last != 0 && last < rank)) {
                const char32_t composite = compose(text[starter], c);
                if (composite != 0) {
                    // The composite replaces the starter in place and c is dropped; the starter
                    // index stays, so the marks that follow can compose with the new composite.
                    text[starter] = composite;
                    continue;
                }
            }
        }
        text.push_back(c);
        if (rank == 0) starter = text.size() - 1;
    }
}

bool is_nfc(const std::u32string& text) {
    std::u32string normal = text;
    to_nfc(normal);
    return normal == text;
}

const char* unicode_data_source() {
    return kUnicodeDataSource;
}

std::size_t unicode_table_bytes() {
    return kUnicodeTableBytes;
}

}  // namespace talmor::url::detail
