/*
 * Serves the embedded page from a table of brotli streams sorted by path. A request path goes
 * through resolve_asset, which percent-decodes it, turns each fallback into a normalised key with
 * to_key and tries the keys in order through asset_get. asset_get finds the entry by binary search
 * in find_asset and inflates it with brotli_decode. content_type_for picks a type by suffix, and
 * complete_csp adds a list of script hashes, of the kind script_hashes gathers, to a policy.
 */
#include "app/context_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "base/ascii.h"

namespace talmor {
namespace {

// "/" followed by the non-empty "/"-separated components of `path`.
std::string to_key(std::string_view path) {
    std::string key;
    std::size_t i = 0;
    // Runs while i <= size so that the component after the last "/" is still read. For example
    // "a//b/" gives "/a/b", "." and ".." are kept as written, and an empty path gives "/".
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) {
            key.push_back('/');
            key.append(path.substr(i, j - i));
        }
        i = j + 1;
    }
    return key.empty() ? "/" : key;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    // The size is checked first so that substr never starts before the string; folding is ASCII
    // only, so "/LOGO.PNG" ends with ".png".
    return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

// The binary search is correct only while entries are sorted in the same byte order that < on
// string_view uses.
const AssetEntry* find_asset(const AssetTable& table, std::string_view path) {
    const auto it =
        std::lower_bound(table.entries.begin(), table.entries.end(), path,
                         [](const AssetEntry& e, std::string_view p) { return e.path < p; });
    // lower_bound gives the first entry not below path, which may be a longer one ("/a" can land
    // on "/a.html"), hence the equality check.
    if (it == table.entries.end() || it->path != path) return nullptr;
    return &*it;
}

Result<std::string, std::string> brotli_decode(Bytes stored) {
    // The deleter frees the decoder on every return path.
    std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!state) return err(std::string("out of memory"));
    std::string out;
    std::size_t avail_in = stored.size();
    const std::uint8_t* next_in = stored.data();
    // Each pass decodes into a fresh 64 KiB stack buffer; only a result asking for more output
    // room reaches the next pass.
    for (;;) {
        std::uint8_t buffer[65536];
        std::size_t avail_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        const auto rc = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                                      &next_out, nullptr);
        // Output is appended before rc is checked, because a pass that fills the buffer returns
        // with data still pending.
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
        if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
            // Success with input left over means bytes follow the end of the stream.
            if (avail_in != 0) return err(std::string("trailing data after the brotli stream"));
            return out;
        }
        if (rc == BROTLI_DECODER_RESULT_ERROR) {
            return err(
                std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))));
        }
        // All input was consumed, yet the stream is incomplete.
        if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
            return err(std::string("truncated brotli stream"));
        }
    }
}

// A missing entry and an undecodable stream both give nothing; the decoder's error text is
// dropped.
std::optional<std::string> asset_get(const AssetTable& table, std::string_view path) {
    const AssetEntry* entry = find_asset(table, path);
    if (entry == nullptr) return std::nullopt;
    auto bytes = brotli_decode(entry->stored);
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

std::vector<std::string> script_hashes(const AssetTable& table, std::string_view page) {
    std::vector<std::string> out;
    // A linear scan by exact page name, so the order of hashes_by_page is not relied on; every
    // matching list is appended in table order, then the every-page hashes.
    for (const auto& p : table.hashes_by_page) {
        if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
    }
    out.insert(out.end(), table.hashes_for_every_page.begin(), table.hashes_for_every_page.end());
    return out;
}

std::optional<ServedAsset> resolve_asset(const AssetTable& table, std::string_view uri_path) {
    // Only one trailing slash is removed, before decoding, so "docs/" is tried as "/docs",
    // "/docs.html" and "/docs/index.html".
    if (!uri_path.empty() && uri_path.back() == '/') uri_path.remove_suffix(1);
    std::string path = percent_decode(uri_path);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }
    // For example "/guide" gives "/guide", "/guide.html", "/guide/index.html" and "/index.html";
    // an empty path gives "/index.html" as both the first and the last key.
    const std::string candidates[] = {to_key(path), to_key(path + ".html"),
                                      to_key(path + "/index.html"), to_key("index.html")};
    for (const auto& key : candidates) {
        // An entry that exists but fails to decode is passed over for the next candidate; the key
        // returned is the normalised one.
        if (auto bytes = asset_get(table, key)) return ServedAsset{key, std::move(*bytes)};
    }
    return std::nullopt;
}

std::string_view content_type_for(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},        {".htm", "text/html"},    {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".css", "text/css"},     {".json", "application/json"},
        {".svg", "image/svg+xml"},     {".png", "image/png"},    {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},    {".webp", "image/webp"},
        {".ico", "image/x-icon"},      {".woff2", "font/woff2"}, {".woff", "font/woff"},
        {".ttf", "font/ttf"},          {".otf", "font/otf"},     {".txt", "text/plain"},
        {".wasm", "application/wasm"},
    };
    // The first suffix match in table order wins, compared without ASCII case; a key without a
    // listed extension gets application/octet-stream.
    for (const auto& [ext, type] : kTypes) {
        if (ends_with_ci(key, ext)) return type;
    }
    return "application/octet-stream";
}

std::string complete_csp(std::string_view policy, const std::vector<std::string>& hashes) {
    std::string out;
    bool found = false;
    std::size_t i = 0;
    // Splits on ";", trims spaces only, drops empty directives and rejoins with "; ". With one
    // hash h, "default-src 'self';; script-src 'self' " gives "default-src 'self'; script-src
    // 'self' h".
    while (i <= policy.size()) {
        std::size_t j = policy.find(';', i);
        if (j == std::string_view::npos) j = policy.size();
        std::string_view directive = policy.substr(i, j - i);
        while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
        while (!directive.empty() && directive.back() == ' ') directive.remove_suffix(1);
        if (!directive.empty()) {
            if (!out.empty()) out.append("; ");
            out.append(directive);
            // The name runs to the first space or to the end and is compared case-sensitively;
            // every directive named script-src gets the hashes.
            const std::string_view name = directive.substr(0, directive.find(' '));
            if (name == "script-src") {
                found = true;
                for (const auto& h : hashes) out.append(" ").append(h);
            }
        }
        i = j + 1;
    }
    // With no hashes, a policy lacking script-src is returned only normalised.
    if (!found && !hashes.empty()) {
        if (!out.empty()) out.append("; ");
        out.append("script-src");
        for (const auto& h : hashes) out.append(" ").append(h);
    }
    return out;
}

}  // namespace talmor
