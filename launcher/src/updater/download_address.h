// The address of a manifest file on the service's file host, in the plain and
// the "by-crc" layouts, and the form of it that the HTTP client is given.
#pragma once

#include <string>
#include <string_view>

#include "updater/error.h"
#include "updater/manifest.h"

namespace talmor::updater {

// The manifest path percent-encoded byte by byte for an address: ASCII letters,
// digits, "-", "_", ".", "~" and "/" stay; every other byte becomes "%XX" with
// upper-case hex digits.
std::string encode_path(std::string_view path);

// True when the manifest's layout is present and exactly "by-crc".
bool is_by_crc(const Manifest& manifest);

// The compressed form of `path` in the "by-crc" layout; null otherwise or when the
// manifest has none for it.
const GzEntry* gz_entry(const Manifest& manifest, std::string_view path);

// The address of `path`: base (with a "/" added when missing) + "f/{crc}/{path}"
// (+ ".gz" when `compressed`) in the "by-crc" layout, else base + path.
std::string download_url(const Manifest& manifest, std::string_view path, std::string_view crc,
                         bool compressed);

// The form of `address` that is handed to the HTTP client (http::request_address).
// Refused with HostNotAllowed (`address` as given) when it does not parse, or
// when the client's own URL parser reads its scheme, credentials or host
// differently.
UpdateResult<std::string> checked_request_address(std::string_view address);

}  // namespace talmor::updater
