// The strict reader of "launcher-check.json": any deviation from an object of
// [size, mtime_ns, "crc"] arrays gives the empty cache.
#include <optional>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "updater/check_cache.h"

namespace talmor::updater {

namespace {

// The text read is handed back in parts of at least this many bytes.
constexpr std::size_t kReleaseBytes = std::size_t{1} << 20;

// One [size, mtime_ns, "crc"] entry; the CRC text as a view (into the text
// or `scratch`).
bool read_entry(json::Reader& r, std::uint64_t& size, std::uint64_t& mtime, std::string_view& crc,
                std::string& scratch) {
    if (!r.begin_array("a tuple of size 3")) return false;
    auto more = r.next_element();
    if (!more || !*more) return false;
    auto s = r.u64();
    if (!s) return false;
    more = r.next_element();
    if (!more || !*more) return false;
    auto m = r.u64();
    if (!m) return false;
    more = r.next_element();
    if (!more || !*more) return false;
    auto c = r.string_ref(scratch);
    if (!c) return false;
    if (!r.end_array()) return false;  // a fourth element fails here
    size = *s;
    mtime = *m;
    crc = *c;
    return true;
}

std::optional<CheckCache> read_cache(std::string_view text) {
    CheckCache out;
    // About 50 bytes an entry: room for all of them at once.
    out.reserve(text.size() / 48);
    const bool valid = visit_check_cache(text, [&](std::string_view path, std::uint64_t size,
                                                   std::uint64_t mtime, std::string_view crc) {
        // The later one wins.
        out.insert_or_assign(std::string(path), CheckCacheEntry{size, mtime, std::string(crc)});
    });
    if (!valid) return std::nullopt;
    return out;
}

}  // namespace

bool visit_check_cache(std::string_view text,
                       const std::function<void(std::string_view, std::uint64_t, std::uint64_t,
                                                std::string_view)>& take) {
    return visit_check_cache(text, take, nullptr);
}

bool visit_check_cache(std::string_view text,
                       const std::function<void(std::string_view, std::uint64_t, std::uint64_t,
                                                std::string_view)>& take,
                       const std::function<void(std::size_t, std::size_t)>& release) {
    json::Reader r(text);
    if (release) r.on_release(release);
    if (!r.begin_object("a map")) return false;
    std::string key_scratch, crc_scratch;
    for (;;) {
        if (r.unreleased() >= kReleaseBytes) r.release_read();
        auto key = r.next_key_ref(key_scratch);
        if (!key) return false;
        if (!*key) break;
        std::uint64_t size = 0, mtime = 0;
        std::string_view crc;
        if (!read_entry(r, size, mtime, crc, crc_scratch)) return false;
        take(**key, size, mtime, crc);
    }
    return r.end_object() && r.finish();
}

CheckCache parse_check_cache(std::string_view text) {
    auto parsed = read_cache(text);
    return parsed ? std::move(*parsed) : CheckCache{};
}

std::optional<CheckCache> parse_check_cache_strict(std::string_view text) {
    return read_cache(text);
}

}  // namespace talmor::updater
