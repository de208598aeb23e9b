// Pieces of the URL parser shared between its source files: percent-encoding, UTF-8
// helpers and host parsing. Not part of the public interface (see url.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talmor::url::detail {

// http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);

// The percent-encode sets, each a superset of the one before it except `SpecialQuery`
// (query plus "'") and `Fragment` (C0 control plus a few).
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_encode_set(unsigned char c, EncodeSet set);

// Appends `c` to `out`, as "%XX" when it is in `set`. Bytes of a multi-byte UTF-8
// sequence are always encoded, which is the UTF-8 percent-encoding of the code point.
void append_encoded(std::string& out, unsigned char c, EncodeSet set);

// The host parser: `special` selects domain processing over the opaque host.
// Returns the serialised host, or std::nullopt on failure.
std::optional<std::string> parse_host(std::string_view input, bool special);

// UTS #46 ToASCII as the URL standard asks for it (non-transitional, CheckBidi,
// CheckJoiners, no hyphen, STD3 or DNS length checks). `domain` is UTF-8.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// Punycode (RFC 3492) of a sequence of code points, without the "xn--" prefix.
std::optional<std::string> punycode_encode(const std::u32string& label);
std::optional<std::u32string> punycode_decode(std::string_view label);

}  // namespace talmor::url::detail
