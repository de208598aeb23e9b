// The check cache, "launcher-check.json" in the game directory: for each
// manifest path, the size, last-write time and CRC text of the file as the last
// scan saw it, so that an unchanged file need not be read again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

namespace talmor::updater {

struct CheckCacheEntry {
    std::uint64_t size = 0;
    std::uint64_t mtime_ns = 0;  // last-write time, nanoseconds since 1970
    std::string crc;             // lower-case hex without leading zeros

    bool operator==(const CheckCacheEntry&) const = default;
};

using CheckCache = std::unordered_map<std::string, CheckCacheEntry>;

// Reads "launcher-check.json" from `dir`. Strict: a missing or unreadable file,
// malformed JSON, anything but an object of [size, mtime_ns, "crc"] arrays with
// whole non-negative 64-bit numbers, or trailing text gives the empty cache.
// A path named twice keeps its later value.
CheckCache read_check_cache(const std::filesystem::path& dir);

// Parses the text of a check cache file, with the rules of read_check_cache.
CheckCache parse_check_cache(std::string_view text);

// The compact JSON text of the cache: {"path":[size,mtime_ns,"crc"],...}.
std::string check_cache_json(const CheckCache& cache);

// Writes the cache through "launcher-check.json.tmp" and a rename over
// "launcher-check.json". Failures are ignored: the cache only saves time.
void write_check_cache(const std::filesystem::path& dir, const CheckCache& cache);

}  // namespace talmor::updater
