// The Unicode data of the URL parser's domain-to-ASCII step: the UTS #46 mapping table,
// the character classes of the joiner and bidi rules, and NFC. The tables are generated at
// build time (launcher/tools/unicode_tables.js). Not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace talmor::url::detail {

// A code point's UTS #46 status for non-transitional processing (the deviation code
// points count as valid).
enum class IdnaStatus : std::uint8_t { Valid, Ignored, Disallowed, Mapped };

// Appends to `out` what UTS #46 mapping makes of `cp` (itself when valid or disallowed,
// nothing when ignored) and returns its status.
IdnaStatus idna_map(char32_t cp, std::u32string& out);

IdnaStatus idna_status(char32_t cp);

// Bidi_Class as the bidi rule (RFC 5893) reads it.
enum class BidiGroup : std::uint8_t {
    Other,           // B, S, WS and the explicit formatting classes: allowed in no label
    LeftToRight,     // L
    RightToLeft,     // R or AL
    ArabicNumber,    // AN
    EuropeanNumber,  // EN
    NonspacingMark,  // NSM
    Neutral,         // ES, CS, ET, ON or BN
};

BidiGroup bidi_group(char32_t cp);

// Joining_Type as the ZERO WIDTH NON-JOINER rule (RFC 5892 A.1) reads it.
bool joins_left(char32_t cp);      // L or D: may stand before the non-joiner
bool joins_right(char32_t cp);     // R or D: may stand after it
bool is_transparent(char32_t cp);  // T

bool is_mark(char32_t cp);    // General_Category Mark (Mn, Mc, Me)
bool is_virama(char32_t cp);  // Canonical_Combining_Class Virama (9)

// Puts `text` into Unicode Normalization Form C.
void to_nfc(std::u32string& text);
bool is_nfc(const std::u32string& text);

// Where the tables come from (package and version), and their size in bytes.
const char* unicode_data_source();
std::size_t unicode_table_bytes();

}  // namespace talmor::url::detail
