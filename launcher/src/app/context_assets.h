// The embedded page: every file of the page folder as a brotli stream, looked
// up by exact path, plus the script hashes that complete the page's policy and
// the application icon. All of it is generated when the program is built.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "base/result.h"

namespace talmor {

// One embedded file: its path ("/" first, exact case) and its brotli stream.
struct AssetEntry {
    std::string_view path;
    Bytes stored;
};

struct PageScriptHashes {
    std::string_view page;                     // "/index.html"
    std::span<const std::string_view> hashes;  // "'sha256-…'" sources
};

struct AssetTable {
    std::span<const AssetEntry> entries;  // sorted by path (byte order)
    std::span<const std::string_view> hashes_for_every_page;
    std::span<const PageScriptHashes> hashes_by_page;  // sorted by page
};

// One image of the application icon, as PNG bytes.
struct IconImage {
    std::uint32_t size = 0;  // square: width == height
    Bytes png;
};

// Rows from the top, 4 bytes a pixel (red, green, blue, alpha; not premultiplied).
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes rgba;
};

// What the asset packer generates for one page folder and icon.
struct EmbeddedData {
    AssetTable assets;
    std::span<const IconImage> icons;  // largest first; empty without an icon file
    RgbaImage default_icon;            // the largest image decoded; empty without one
};

// The product's page (src/) and icon (launcher/icons/icon.ico).
const EmbeddedData& embedded_data();

// The entry stored under exactly `path`, if any.
const AssetEntry* find_asset(const AssetTable& table, std::string_view path);

// Decodes one brotli stream (whole, nothing after it).
Result<std::string, std::string> brotli_decode(Bytes stored);

// The file bytes stored under exactly `path`; nothing when there is no such
// entry or its stream does not decode.
std::optional<std::string> asset_get(const AssetTable& table, std::string_view path);

// The page's own hashes (none when it has no list) followed by those for every page.
std::vector<std::string> script_hashes(const AssetTable& table, std::string_view page);

// A served asset: the key it was found under and the file bytes.
struct ServedAsset {
    std::string key;
    std::string bytes;
};

// The page request rule: the path of the requested address (still
// percent-encoded) is answered with the first entry that exists among the path
// itself, the path + ".html", the path + "/index.html" and "/index.html".
// Nothing only when not even "/index.html" is in the table.
std::optional<ServedAsset> resolve_asset(const AssetTable& table, std::string_view uri_path);

// Content type sent for a key, by its extension.
std::string_view content_type_for(std::string_view key);

// The policy with `hashes` added to its "script-src" directive (which is added
// when the policy has none). Other directives are kept as written.
std::string complete_csp(std::string_view policy, const std::vector<std::string>& hashes);

}  // namespace talmor
