#include "updater/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/fatal.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/json_writer.h"
#include "base/os.h"
#include "base/scope_exit.h"
#include "talmor/config.h"
#include "updater/paths.h"

namespace talmor::updater {

namespace {

// What the scan knows of one file: whether its manifest path names a file
// under the folder, whether its stamp is known (looked up before the check
// cache was at hand, or taken from the file as it was opened), and whether it
// was found as the cache records it: read completely (its CRC in `crcs`) or
// vouched for by the old cache's entry.
constexpr std::uint8_t kJoinable = 1, kStamped = 2, kRead = 4, kCached = 8;

// One work item as the scan reads it, from either form of work list.
struct Item {
    std::string_view path;
    std::string_view crc;
    std::optional<std::uint64_t> size;
};

// The work list: a manifest's file list (the files that state a CRC) or a list
// of items, read in place.
class Work {
  public:
    explicit Work(const std::vector<ScanItem>& items) : items_(&items) {
        // Items of the same path share their path's entry of the check cache.
        ids_.reserve(items.size());
        for (const ScanItem& item : items) {
            ids_.push_back(id_by_path_.try_emplace(item.path, id_by_path_.size()).first->second);
        }
    }
    explicit Work(const FileList& files) : files_(&files) {
        // Every file of a parsed manifest states its CRC; a list put together
        // by hand may not, and its other files are not checked.
        if (files.crc_count() != files.size()) {
            for (std::size_t i = 0; i < files.size(); ++i) {
                if (files.at_index(i).has_crc) with_crc_.push_back(i);
            }
            sparse_ = true;
        }
    }
    std::size_t size() const {
        if (items_) return items_->size();
        return sparse_ ? with_crc_.size() : files_->size();
    }
    Item operator[](std::size_t i) const {
        if (items_) {
            const ScanItem& s = (*items_)[i];
            return {s.path, s.crc, s.size};
        }
        const ManifestFile f = files_->at_index(sparse_ ? with_crc_[i] : i);
        return {f.path, f.crc, f.has_size ? std::optional(f.size) : std::nullopt};
    }
    std::string_view path(std::size_t i) const {
        if (items_) return (*items_)[i].path;
        return files_->at_index(sparse_ ? with_crc_[i] : i).path;
    }

    // Each path of the work has an id below ids(), by which the check cache
    // read for the scan is kept.
    std::size_t ids() const { return items_ ? id_by_path_.size() : files_->size(); }
    std::size_t id(std::size_t i) const {
        if (items_) return ids_[i];
        return sparse_ ? with_crc_[i] : i;
    }
    std::optional<std::size_t> id_of(std::string_view path) const {
        if (items_) {
            const auto it = id_by_path_.find(path);
            if (it == id_by_path_.end()) return std::nullopt;
            return it->second;
        }
        const auto i = files_->index_of(path);
        if (!i || !files_->at_index(*i).has_crc) return std::nullopt;
        return i;
    }

  private:
    const std::vector<ScanItem>* items_ = nullptr;
    std::vector<std::size_t> ids_;
    std::unordered_map<std::string_view, std::size_t> id_by_path_;
    const FileList* files_ = nullptr;
    std::vector<std::size_t> with_crc_;
    bool sparse_ = false;
};

// The CRC text of `crc` (crc_text's: lower-case hex without leading zeros)
// written to `out`; its length.
std::size_t crc_text_to(std::uint32_t crc, char (&out)[8]) {
    std::size_t n = 0;
    for (int shift = 28; shift >= 0; shift -= 4) {
        const unsigned digit = (crc >> shift) & 15;
        if (n == 0 && digit == 0 && shift != 0) continue;
        out[n++] = "0123456789abcdef"[digit];
    }
    return n;
}

bool crc_matches(std::uint32_t crc, std::string_view text) {
    char buf[8];
    return std::string_view(buf, crc_text_to(crc, buf)) == text;
}

// The value of a CRC text in crc_text's form, or none for any other text.
std::optional<std::uint32_t> crc_value(std::string_view text) {
    if (text.empty() || text.size() > 8 || (text[0] == '0' && text.size() > 1)) return std::nullopt;
    std::uint32_t v = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            v = v << 4 | static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            v = v << 4 | static_cast<std::uint32_t>(c - 'a' + 10);
        } else {
            return std::nullopt;
        }
    }
    return v;
}

// The check cache as read for one scan: the entry of each path of the work,
// by the path's id, and what else the file held.
struct OldCache {
    struct Entry {
        std::uint64_t size = 0;
        std::uint64_t mtime_ns = 0;
        // kValue: `crc` is the CRC itself, its text in crc_text's form (as
        // the scan writes it); else its text is in `texts` from `crc`.
        std::uint32_t crc = 0;
        std::uint32_t crc_len = kAbsent;  // kAbsent: no entry
        bool present() const { return crc_len != kAbsent; }
    };
    static constexpr std::uint32_t kAbsent = UINT32_MAX, kValue = UINT32_MAX - 1;
    std::vector<Entry> by_id;  // empty: no cache
    std::string texts;
    std::size_t present = 0;   // paths of the work with an entry
    bool other_paths = false;  // entries of paths outside the work

    // The entry's CRC text (in `buf` when kept as a value).
    std::string_view crc(const Entry& e, char (&buf)[8]) const {
        if (e.crc_len == kValue) return {buf, crc_text_to(e.crc, buf)};
        return {texts.data() + e.crc, e.crc_len};
    }

    // Reads the check cache open as `fd` for `work`; false when it is not a
    // valid cache. The text is read as it is taken in, and let go of.
    bool read(const Work& work, int fd, std::uint64_t max_bytes) {
        by_id.assign(work.ids(), Entry{});
        const auto take = [&](std::string_view path, std::uint64_t size, std::uint64_t mtime,
                              std::string_view crc) {
            const auto id = work.id_of(path);
            if (!id) {
                other_paths = true;
                return;
            }
            Entry e{size, mtime};
            if (const auto value = crc_value(crc)) {
                e.crc = *value;
                e.crc_len = kValue;
            } else {
                // Beyond what an entry can hold: the file is read instead.
                if (crc.size() >= kValue || texts.size() > UINT32_MAX - crc.size()) return;
                e.crc = static_cast<std::uint32_t>(texts.size());
                e.crc_len = static_cast<std::uint32_t>(crc.size());
                texts.append(crc);
            }
            Entry& slot = by_id[*id];
            if (!slot.present()) ++present;
            // The later entry of a path named twice wins.
            slot = e;
        };
        if (!visit_check_cache_file(fd, max_bytes, take)) {
            *this = OldCache{};
            return false;
        }
        return true;
    }
};

// What the scan's threads share for one scan. With a check cache to read, they
// first read every file's attributes while the calling thread reads the
// cache; then, once the cache is there, they compare each file with it and
// read those it cannot vouch for. Without one, each file is opened, its
// attributes taken from the open file, and read, in one go.
struct ScanState {
    ScanState(const Work& w, const std::filesystem::path& d, AppHandle& a, unsigned threads,
              bool look_first)
        : work(w),
          dir(d),
          app(a),
          seen(w.size()),
          stamps(w.size()),
          crcs(w.size()),
          look_first(look_first),
          seeing(look_first ? threads : 0),
          cache_ready(!look_first) {}

    // Whether the attributes were looked up first, for a check cache.
    bool looked_up() const { return look_first; }

    const Work& work;
    const std::filesystem::path& dir;
    // The folder, open, so that files are looked up and opened from it rather
    // than from the root; -1 when it could not be opened (each file then goes
    // by the whole joined path, and fails as it would).
    int dir_fd = -1;
    AppHandle& app;
    // One of each per item, each written by one thread.
    std::vector<std::uint8_t> seen;   // kJoinable, kStamped, kRead, kCached
    std::vector<Stamp> stamps;        // with kStamped
    std::vector<std::uint32_t> crcs;  // with kRead
    const bool look_first;
    std::atomic<std::uint64_t> next_seen{0};
    // The comparing starts when every thread is done with the attributes and
    // the cache is there (`old_cache`, set before `cache_ready`).
    std::mutex gate_lock;
    std::condition_variable gate;
    unsigned seeing;  // threads still reading attributes
    bool cache_ready;
    OldCache old_cache;  // written before cache_ready, read-only after
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> done{0};
    std::mutex results_lock;
    std::vector<std::string> results;
    // Files found unchanged from the old cache (same path, size, time).
    std::atomic<std::uint64_t> unchanged{0};
};

void emit_progress(AppHandle& app, std::uint64_t current, std::uint64_t total) {
    json::Writer w;
    w.begin_object().key("current").number(current).key("total").number(total).end_object();
    app.emit("check-progress", w.take());
}

}  // namespace

namespace {

std::optional<Stamp> stamp_from(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0 || st.st_size < 0) return std::nullopt;
    // st_mtim.tv_sec is at most 2^63 - 1, so the product may not fit in 64 bits.
    const auto sec = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    const auto nsec = static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    std::uint64_t ns;
    if (__builtin_mul_overflow(sec, std::uint64_t{1'000'000'000}, &ns) ||
        __builtin_add_overflow(ns, nsec, &ns)) {
        return std::nullopt;
    }
    return Stamp{static_cast<std::uint64_t>(st.st_size), ns};
}

}  // namespace

std::optional<Stamp> stamp_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return stamp_from(st);
}

namespace {

// The CRC-32 of the rest of the open file, read in kReadChunk pieces; none
// when a read fails or it holds more than `max_bytes`.
std::optional<std::uint32_t> crc_of_fd(int fd, std::vector<std::uint8_t>& buffer,
                                       std::uint64_t max_bytes) {
    buffer.resize(kReadChunk);
    std::uint32_t crc = 0;
    std::uint64_t total = 0;
    for (;;) {
        auto read = read_up_to(fd, buffer);
        if (!read) return std::nullopt;
        const std::size_t n = *read;
        if (n == 0) break;
        total += n;
        if (total > max_bytes) return std::nullopt;
        crc = crc32_update(crc, Bytes(buffer.data(), n));
    }
    return crc;
}

std::optional<std::uint32_t> hash_file_crc(const std::filesystem::path& path,
                                           std::vector<std::uint8_t>& buffer,
                                           std::uint64_t max_bytes) {
    auto opened = open_regular(path, O_RDONLY);
    if (!opened) return std::nullopt;
    return crc_of_fd(opened->get(), buffer, max_bytes);
}

}  // namespace

std::optional<std::string> hash_file(const std::filesystem::path& path,
                                     std::vector<std::uint8_t>& buffer, std::uint64_t max_bytes) {
    const auto crc = hash_file_crc(path, buffer, max_bytes);
    if (!crc) return std::nullopt;
    return crc_text(*crc);
}

namespace {

// What a scan thread keeps for itself: its read buffer, the path it opens
// files by, and what it found, merged into the shared state at its end.
struct ThreadWork {
    std::vector<std::uint8_t> buffer;
    std::string relative;
    std::vector<std::string> fetch;
    std::uint64_t unchanged = 0;
};

// The name by which item i's file is opened or looked up: relative to the
// open folder (the same path that safe_join makes), or the whole joined path
// when the folder is not open. False when the path may not be joined under
// the folder.
bool file_name(const ScanState& state, std::size_t i, std::string& out) {
    const std::string_view path = state.work.path(i);
    const std::optional<std::string_view> part = joinable_part(path);
    if (!part) return false;
    if (state.dir_fd < 0) {
        auto joined = safe_join(state.dir, path);
        if (!joined.ok()) return false;
        out = joined->native();
        return true;
    }
    out.assign(*part);
    std::replace(out.begin(), out.end(), '\\', '/');
    return true;
}

int base_fd(const ScanState& state) {
    return state.dir_fd < 0 ? AT_FDCWD : state.dir_fd;
}

// Opens item i's file as a regular file (links followed; a FIFO or a device is
// refused without waiting); its stamp, when wanted, from the open file.
std::optional<UniqueFd> open_item(const ScanState& state, const std::string& name,
                                  struct stat* st) {
    int raw;
    do {
        raw = ::openat(base_fd(state), name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return std::nullopt;
    UniqueFd fd(raw);
    if (::fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode)) return std::nullopt;
    return fd;
}

// The end of a file's check once it was read, or could not be: its CRC kept
// for the cache when the file has a stamp, and the file listed for fetching
// unless it matches.
void settle(ScanState& state, std::size_t index, ThreadWork& own, const Item& item,
            std::optional<std::uint32_t> crc, bool stamped) {
    if (!crc) {
        own.fetch.emplace_back(item.path);
        return;
    }
    if (stamped) {
        state.crcs[index] = *crc;
        state.seen[index] |= kRead;
    }
    if (!crc_matches(*crc, item.crc)) own.fetch.emplace_back(item.path);
}

// Compares one file: lists it in `fetch` when it needs fetching, and notes in
// the state when it was read completely or found unchanged (counted in
// `unchanged` when the old cache vouched for it).
void check_file(ScanState& state, std::size_t index, ThreadWork& own) {
    const Item item = state.work[index];
    // Larger than the manifest's file: it cannot match, and reading it (a huge
    // sparse file) could take for ever.
    const std::uint64_t max_bytes = item.size.value_or(UINT64_MAX);
    std::uint8_t& seen = state.seen[index];
    if (!state.looked_up()) {
        // Opened and read in one go; the stamp comes from the open file.
        if (!file_name(state, index, own.relative)) return;
        seen = kJoinable;
        struct stat st {};
        auto fd = open_item(state, own.relative, &st);
        if (!fd) {
            own.fetch.emplace_back(item.path);
            return;
        }
        const auto stamp = stamp_from(st);
        if (stamp) {
            state.stamps[index] = *stamp;
            seen |= kStamped;
        }
        if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
            own.fetch.emplace_back(item.path);
            return;
        }
        settle(state, index, own, item, crc_of_fd(fd->get(), own.buffer, max_bytes),
               stamp.has_value());
        return;
    }

    if ((seen & kJoinable) == 0) return;
    const Stamp* stamp = (seen & kStamped) != 0 ? &state.stamps[index] : nullptr;
    if (stamp && stamp->size > max_bytes) {
        own.fetch.emplace_back(item.path);
        return;
    }
    if (stamp && !state.old_cache.by_id.empty()) {
        const OldCache::Entry& e = state.old_cache.by_id[state.work.id(index)];
        if (e.present() && e.size == stamp->size && e.mtime_ns == stamp->mtime_ns) {
            ++own.unchanged;
            seen |= kCached;
            char buf[8];
            if (state.old_cache.crc(e, buf) != item.crc) own.fetch.emplace_back(item.path);
            return;
        }
    }
    std::optional<std::uint32_t> crc;
    if (file_name(state, index, own.relative)) {
        auto opened = open_regular_at(base_fd(state), own.relative.c_str(), O_RDONLY);
        if (opened) crc = crc_of_fd(opened->get(), own.buffer, max_bytes);
    }
    settle(state, index, own, item, crc, stamp != nullptr);
}

// Notes whether work item i may be joined under the folder and, when it may,
// its stamp, looked up by the name the file would be opened by.
void look_up(ScanState& state, std::uint64_t i, std::string& name) {
    if (!file_name(state, i, name)) return;
    state.seen[i] = kJoinable;
    struct stat st {};
    if (::fstatat(base_fd(state), name.c_str(), &st, 0) != 0) return;
    if (const auto stamp = stamp_from(st)) {
        state.stamps[i] = *stamp;
        state.seen[i] |= kStamped;
    }
}

// Files a thread claims at once, to look up their attributes and then to
// compare them: few enough that the threads end together when some files are
// large, many enough that they rarely meet on the shared counters (a warm scan
// does well under a microsecond of work per file).
constexpr std::uint64_t kSeenBlock = 64;
constexpr std::uint64_t kCheckBlock = 16;
// The check cache goes to its file in pieces of about this many bytes.
constexpr std::size_t kCachePiece = 65'536;

// The body of each scan thread: reads the attributes of files until none is
// left, waits for the check cache, then claims files to compare until none is
// left, and merges its findings into the shared state. A file larger than the
// size the manifest states cannot match and is listed without being read.
void scan_worker(ScanState& state) {
    const std::uint64_t n = state.work.size();
    ThreadWork own;
    if (state.looked_up()) {
        for (;;) {
            const std::uint64_t first =
                state.next_seen.fetch_add(kSeenBlock, std::memory_order_relaxed);
            if (first >= n) break;
            for (std::uint64_t i = first; i < std::min(n, first + kSeenBlock); ++i) {
                look_up(state, i, own.relative);
            }
        }
        std::unique_lock lock(state.gate_lock);
        if (--state.seeing == 0) state.gate.notify_all();
        state.gate.wait(lock, [&] { return state.seeing == 0 && state.cache_ready; });
    }

    for (;;) {
        const std::uint64_t first = state.next.fetch_add(kCheckBlock, std::memory_order_relaxed);
        if (first >= n) break;
        const std::uint64_t end = std::min(n, first + kCheckBlock);
        for (std::uint64_t i = first; i < end; ++i) {
            check_file(state, static_cast<std::size_t>(i), own);
        }
        // The done count passed from `before` to `after`: an event for each
        // multiple of kProgressEvery on the way, and one for the last file.
        const std::uint64_t after =
            state.done.fetch_add(end - first, std::memory_order_relaxed) + (end - first);
        const std::uint64_t before = after - (end - first);
        for (std::uint64_t c = (before / kProgressEvery + 1) * kProgressEvery; c <= after;
             c += kProgressEvery) {
            emit_progress(state.app, c, n);
        }
        if (after == n && n % kProgressEvery != 0) emit_progress(state.app, n, n);
    }
    state.unchanged.fetch_add(own.unchanged, std::memory_order_relaxed);

    std::lock_guard lock(state.results_lock);
    state.results.insert(state.results.end(), std::make_move_iterator(own.fetch.begin()),
                         std::make_move_iterator(own.fetch.end()));
}

}  // namespace

namespace {

// Runs `count` scan threads over `state` and joins them; with a cache file, the
// old cache is read meanwhile and the threads go on once it is there. True
// when a cache was read from the file.
bool run_scan_threads(ScanState& state, unsigned count, const Work& work,
                      const std::optional<UniqueFd>& cache_file) {
    bool on_disk = false;
    std::vector<std::thread> threads;
    threads.reserve(count);
    // Joined when this block ends, by an exception too.
    const ScopeExit join_all([&threads] {
        for (auto& t : threads) t.join();
    });
    // With a cache to read, the threads read the files' attributes
    // meanwhile and go on once it is there (or known to be no cache).
    const ScopeExit open_cache([&state] {
        {
            std::lock_guard lock(state.gate_lock);
            state.cache_ready = true;
        }
        state.gate.notify_all();
    });
    for (unsigned t = 0; t < count; ++t) {
        try {
            threads.emplace_back(scan_worker, std::ref(state));
        } catch (const std::system_error&) {
            fatal("nao consegui iniciar a verificacao dos arquivos");
        }
    }
    if (cache_file) {
        // No cache this scan can vouch for is longer than the one it would
        // write itself.
        std::uint64_t cache_limit = 2;
        for (std::size_t i = 0; i < work.size(); ++i) {
            cache_limit += check_cache_entry_limit(work.path(i));
        }
        // Read into the state before the gate opens; no thread looks at it
        // until then.
        on_disk = state.old_cache.read(work, cache_file->get(), cache_limit);
    }
    return on_disk;
}

// Whether the scan found anything the cache file does not say: every entry it
// found came unchanged from the file, and the file holds no other, or not.
bool cache_changed(const ScanState& state, bool on_disk) {
    std::uint64_t found = 0;
    for (const std::uint8_t seen : state.seen) found += (seen & (kRead | kCached)) != 0;
    return !on_disk || state.old_cache.other_paths || state.unchanged.load() != found ||
           found != state.old_cache.present;
}

// Writes the new cache: each path once (items of the same path found the same
// file), in the order of the work. The text goes to the file in pieces as it
// is made.
void write_new_cache(const ScanState& state, const Work& work, const std::filesystem::path& dir) {
    std::vector<bool> written(work.ids());
    write_check_cache_pieces(dir, [&](const std::function<void(std::string_view)>& flush) {
        std::string text;
        text.reserve(kCachePiece + 1024);
        text.push_back('{');
        bool first = true;
        char computed[8];
        for (std::size_t i = 0; i < work.size(); ++i) {
            const std::uint8_t seen = state.seen[i];
            if ((seen & (kRead | kCached)) == 0) continue;
            const std::size_t id = work.id(i);
            if (written[id]) continue;
            written[id] = true;
            const Stamp& stamp = state.stamps[i];
            const std::string_view crc =
                (seen & kCached) != 0
                    ? state.old_cache.crc(state.old_cache.by_id[id], computed)
                    : std::string_view(computed, crc_text_to(state.crcs[i], computed));
            append_check_cache_entry(text, first, work.path(i), stamp.size, stamp.mtime_ns, crc);
            first = false;
            if (text.size() >= kCachePiece) {
                flush(text);
                text.clear();
            }
        }
        text.push_back('}');
        flush(text);
    });
}

std::vector<std::string> scan_work(const Work& work, const std::filesystem::path& dir,
                                   AppHandle& app) {
    const std::size_t n = work.size();
    if (n == 0) return {};

    const auto flag = dir / config::kRepairFlagName;
    struct stat st {};
    const bool repair = ::stat(flag.c_str(), &st) == 0;

    // The old cache, when there is one to read: the files' attributes are
    // then looked up while it is read. (A FIFO or a device is no cache.)
    std::optional<UniqueFd> cache_file;
    if (!repair) {
        if (auto opened = open_regular(dir / config::kCheckCacheName, O_RDONLY)) {
            cache_file = std::move(opened).value();
        }
    }

    const auto count = static_cast<unsigned>(std::min<std::size_t>(n, kScanThreads));
    ScanState state{work, dir, app, count, cache_file.has_value()};
    const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    state.dir_fd = dir_fd.get();
    const bool on_disk = run_scan_threads(state, count, work, cache_file);

    // A scan that changed nothing leaves the file as it is.
    if (cache_changed(state, on_disk)) write_new_cache(state, work, dir);
    if (repair) (void)::unlink(flag.c_str());

    std::sort(state.results.begin(), state.results.end());
    return std::move(state.results);
}

}  // namespace

std::vector<std::string> scan_files(const std::vector<ScanItem>& work,
                                    const std::filesystem::path& dir, AppHandle& app) {
    return scan_work(Work(work), dir, app);
}

std::vector<ScanItem> work_list(const Manifest& manifest) {
    std::vector<ScanItem> work;
    const Work list(manifest.files);
    work.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Item item = list[i];
        work.push_back({std::string(item.path), std::string(item.crc), item.size});
    }
    return work;
}

std::vector<std::string> scan_files(const Manifest& manifest, const std::filesystem::path& dir,
                                    AppHandle& app) {
    return scan_work(Work(manifest.files), dir, app);
}

}  // namespace talmor::updater
