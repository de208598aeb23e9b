/*
 * Turns a manifest path into a download address. The path is percent-encoded and placed under
 * "f/{crc}/" only in the "by-crc" layout, and the compressed ".gz" form is looked up only there.
 * The finished address must then pass the HTTP client's own parse.
 */
#include "updater/download_address.h"

#include "base/ascii.h"
#include "base/hex.h"
#include "base/http_address.h"

namespace talmor::updater {

namespace {

bool is_unreserved(char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
           c == '/';
}

}  // namespace

std::string encode_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        if (is_unreserved(ch)) {
            out += ch;
        } else {
            // The cast keeps bytes above 0x7F from being negative before they are encoded.
            append_percent_encoded(out, static_cast<unsigned char>(ch));
        }
    }
    return out;
}

bool is_by_crc(const Manifest& manifest) {
    return manifest.layout && *manifest.layout == "by-crc";
}

const GzEntry* gz_entry(const Manifest& manifest, std::string_view path) {
    if (!is_by_crc(manifest)) return nullptr;
    const auto it = manifest.gz.find(path);
    return it == manifest.gz.end() ? nullptr : &it->second;
}

std::string download_url(const Manifest& manifest, std::string_view path, std::string_view crc,
                         bool compressed) {
    std::string out = manifest.url;
    // Example: base "b", layout "by-crc", crc "c1", path "d/e f" and compressed give
    // "b/f/c1/d/e%20f.gz".
    if (!out.ends_with('/')) out += '/';
    if (is_by_crc(manifest)) {
        out += "f/";
        out += crc;
        out += '/';
        out += encode_path(path);
        if (compressed) out += ".gz";
    } else {
        out += encode_path(path);
    }
    return out;
}

UpdateResult<std::string> checked_request_address(std::string_view address) {
    auto href = http::request_address(address);
    // The error carries the address as given, not a parsed form of it.
    if (!href) return err(UpdateError::host_not_allowed(std::string(address)));
    return std::move(*href);
}

}  // namespace talmor::updater
