// The strict reader of "launcher-check.json": any deviation from an object of
// [size, mtime_ns, "crc"] arrays gives the empty cache.
#include <optional>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "updater/check_cache.h"

namespace talmor::updater {

namespace {

std::optional<CheckCacheEntry> read_entry(json::Reader& r) {
    CheckCacheEntry e;
    if (!r.begin_array("a tuple of size 3")) return std::nullopt;
    auto more = r.next_element();
    if (!more || !*more) return std::nullopt;
    auto size = r.u64();
    if (!size) return std::nullopt;
    more = r.next_element();
    if (!more || !*more) return std::nullopt;
    auto mtime = r.u64();
    if (!mtime) return std::nullopt;
    more = r.next_element();
    if (!more || !*more) return std::nullopt;
    auto crc = r.string();
    if (!crc) return std::nullopt;
    if (!r.end_array()) return std::nullopt;  // a fourth element fails here
    e.size = *size;
    e.mtime_ns = *mtime;
    e.crc = std::move(*crc);
    return e;
}

std::optional<CheckCache> read_cache(std::string_view text) {
    json::Reader r(text);
    CheckCache out;
    // About 50 bytes an entry: room for all of them at once.
    out.reserve(text.size() / 48);
    if (!r.begin_object("a map")) return std::nullopt;
    for (;;) {
        auto key = r.next_key();
        if (!key) return std::nullopt;
        if (!*key) break;
        auto entry = read_entry(r);
        if (!entry) return std::nullopt;
        out.insert_or_assign(std::move(**key), std::move(*entry));  // the later one wins
    }
    if (!r.end_object() || !r.finish()) return std::nullopt;
    return out;
}

}  // namespace

CheckCache parse_check_cache(std::string_view text) {
    auto parsed = read_cache(text);
    return parsed ? std::move(*parsed) : CheckCache{};
}

std::optional<CheckCache> parse_check_cache_strict(std::string_view text) {
    return read_cache(text);
}

}  // namespace talmor::updater
