// The strict reader of "launcher-check.json": any deviation from an object of
// [size, mtime_ns, "crc"] arrays gives the empty cache.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/page_buffer.h"
#include "talmor/config.h"
#include "updater/check_cache.h"

namespace talmor::updater {

namespace {

// The text read is handed back in parts of at least this many bytes.
constexpr std::size_t kReleaseBytes = std::size_t{256} << 10;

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

// Reading ahead of the reader keeps about this much of the file readable.
constexpr std::size_t kAheadBytes = std::size_t{256} << 10;

// A cache file read as the reader goes, into pages whose read parts go back:
// only the part between the reader and the end of what has been read is held.
class FileFeed {
  public:
    FileFeed(int fd, std::uint64_t max_bytes, PageBuffer& text)
        : fd_(fd), max_bytes_(max_bytes), text_(text), chunk_(65'536) {}

    bool ahead(json::Reader& r) {
        if (eof_ || text_.size() - r.offset() >= kAheadBytes) return !broken_;
        fill(r.offset() + 2 * kAheadBytes);
        r.extend(text_.view());
        return !broken_;
    }
    bool rest(json::Reader& r) {
        if (eof_ || broken_) return false;
        fill(SIZE_MAX);
        r.extend(text_.view());
        return !broken_;
    }

  private:
    // Reads until `until` bytes are there or the file ends; a read error or
    // a file longer than the limit breaks the feed.
    void fill(std::size_t until) {
        while (!eof_ && !broken_ && text_.size() < until) {
            auto read = read_up_to(fd_, chunk_);
            if (!read) {
                broken_ = true;
            } else if (*read == 0) {
                eof_ = true;
            } else if (*read > max_bytes_ - text_.size() ||
                       !text_.append(
                           std::string_view(reinterpret_cast<const char*>(chunk_.data()), *read))) {
                broken_ = true;
            }
        }
    }

    int fd_;
    std::uint64_t max_bytes_;
    PageBuffer& text_;
    std::vector<std::uint8_t> chunk_;
    bool eof_ = false;
    bool broken_ = false;
};

// The entries of a cache text as `feed` makes it readable: `feed.ahead(r)`
// before each entry makes some text past the reader's place readable (false:
// the text cannot be valid), and `feed.rest(r)` all of it (false: nothing more
// came). A step that fails short of the end of the text is read again once
// all of it is there.
bool visit_entries(json::Reader& r, FileFeed& feed,
                   const std::function<void(std::string_view, std::uint64_t, std::uint64_t,
                                            std::string_view)>& take) {
    const auto step = [&](auto&& read) {
        const json::Reader::Checkpoint at = r.checkpoint();
        if (read()) return true;
        if (!feed.rest(r)) return false;
        r.rewind(at);
        return static_cast<bool>(read());
    };
    if (!feed.ahead(r)) return false;
    if (!step([&] { return r.begin_object("a map").ok(); })) return false;
    std::string key_scratch, crc_scratch;
    for (;;) {
        if (r.unreleased() >= kReleaseBytes) r.release_read();
        if (!feed.ahead(r)) return false;
        std::string_view key, crc;
        std::uint64_t size = 0, mtime = 0;
        bool end = false;
        const bool read = step([&] {
            auto k = r.next_key_ref(key_scratch);
            if (!k) return false;
            if (!*k) {
                end = true;
                return true;
            }
            key = **k;
            return read_entry(r, size, mtime, crc, crc_scratch);
        });
        if (!read) return false;
        if (end) break;
        take(key, size, mtime, crc);
    }
    if (!r.end_object()) return false;
    // Only white space may follow, to the end of the text.
    (void)feed.rest(r);
    return r.finish().ok();
}

}  // namespace

bool visit_check_cache_file(int fd, std::uint64_t max_bytes,
                            const std::function<void(std::string_view, std::uint64_t, std::uint64_t,
                                                     std::string_view)>& take) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) return false;
    // Room for the most the file may hold, so that the pages never move
    // under the reader (room that is never written costs no memory).
    if (max_bytes >= SIZE_MAX / 2) return false;
    PageBuffer text;
    if (!text.reserve(static_cast<std::size_t>(max_bytes) + 1)) return false;
    json::Reader r(text.view());
    r.on_release([&text](std::size_t from, std::size_t to) { text.release(from, to); });
    FileFeed feed(fd, max_bytes, text);
    return visit_entries(r, feed, take);
}

CheckCache read_check_cache(const std::filesystem::path& dir, std::uint64_t max_bytes) {
    auto opened = open_regular(dir / config::kCheckCacheName, O_RDONLY);
    if (!opened) return {};
    const int fd = opened->get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    CheckCache out;
    // About 50 bytes an entry: room for all of them at once.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size, max_bytes) / 48));
    const bool valid = visit_check_cache_file(
        fd, max_bytes,
        [&](std::string_view path, std::uint64_t size, std::uint64_t mtime, std::string_view crc) {
            // The later one wins.
            out.insert_or_assign(std::string(path), CheckCacheEntry{size, mtime, std::string(crc)});
        });
    if (!valid) return {};
    return out;
}

}  // namespace talmor::updater
