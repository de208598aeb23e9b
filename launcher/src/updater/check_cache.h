// The check cache, "launcher-check.json" in the game directory: for each
// manifest path, the size, last-write time and CRC text of the file as the last
// scan saw it, so that an unchanged file need not be read again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace talmor::updater {

struct CheckCacheEntry {
    std::uint64_t size = 0;
    std::uint64_t mtime_ns = 0;  // last-write time, nanoseconds since 1970
    std::string crc;             // lower-case hex without leading zeros

    bool operator==(const CheckCacheEntry&) const = default;
};

using CheckCache = std::unordered_map<std::string, CheckCacheEntry>;

// The bound for a reader that has no file list at hand (`play`): a cache of a
// quarter of a million files with long names.
inline constexpr std::uint64_t kCheckCacheCeiling = std::uint64_t{64} << 20;

// Reads "launcher-check.json" from `dir`. Strict: a missing or unreadable file,
// one that is not a regular file (a FIFO, a device), one longer than
// `max_bytes`, malformed JSON, anything but an object of [size, mtime_ns, "crc"]
// arrays with whole non-negative 64-bit numbers, or trailing text gives the
// empty cache. A path named twice keeps its later value. Read as
// visit_check_cache_file reads it.
CheckCache read_check_cache(const std::filesystem::path& dir,
                            std::uint64_t max_bytes = kCheckCacheCeiling);

// The longest entry check_cache_json can write for `path`, its separator
// included: the sum over a file list (plus 2 for the braces) is the longest
// cache a scan of that list can leave, and so the most worth reading.
std::uint64_t check_cache_entry_limit(std::string_view path);

// Reads the cache file open as `fd` (a regular file, from its current
// offset) with the rules of read_check_cache, handing every entry to `take` in
// the order written (a path named twice comes twice; the later one counts).
// The text is read as the entries are: never more than a little of it is held
// at once. False when the text is not a valid cache, the file is longer than
// `max_bytes` or it cannot be read: the entries handed over so far are then to
// be dropped.
bool visit_check_cache_file(
    int fd, std::uint64_t max_bytes,
    const std::function<void(std::string_view path, std::uint64_t size, std::uint64_t mtime_ns,
                             std::string_view crc)>& take);

// The compact JSON text of the cache: {"path":[size,mtime_ns,"crc"],...}.
std::string check_cache_json(const CheckCache& cache);

// Appends one member of that text, with the "," before it unless it is the
// first: "path":[size,mtime_ns,"crc"].
void append_check_cache_entry(std::string& out, bool first, std::string_view path,
                              std::uint64_t size, std::uint64_t mtime_ns, std::string_view crc);

// Writes the cache through "launcher-check.json.tmp" (never through a link at
// that name) and a rename over "launcher-check.json", holding the game folder's
// lock. Failures are ignored: the cache only saves time. False when another
// writer holds the game folder: nothing is written then.
bool write_check_cache(const std::filesystem::path& dir, const CheckCache& cache);
// The same with the text made by `fill` piece by piece, so that the whole text
// is never in memory: `fill` hands each piece in order to `flush`, which
// writes it. `fill` is not called when the folder's lock is held
// by another or the temporary file cannot be made.
bool write_check_cache_pieces(
    const std::filesystem::path& dir,
    const std::function<void(const std::function<void(std::string_view)>& flush)>& fill);

}  // namespace talmor::updater
