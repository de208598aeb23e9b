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

#include "base/files.h"
#include "base/hash.h"
#include "base/json_writer.h"
#include "base/os.h"
#include "talmor/config.h"
#include "updater/paths.h"

namespace talmor::updater {

namespace {

// What the scan looked up of one file before the check cache was at hand:
// whether its manifest path names a file under the folder and, when its
// attributes could be read, its stamp.
constexpr std::uint8_t kJoinable = 1, kStamped = 2;

// A file found as the cache records it: the scan's findings for the new cache,
// made into entries only when the cache is written. Its stamp is the one
// looked up; its CRC is the one computed, or the old cache's entry when that
// vouched for the file.
struct Found {
    std::size_t index = 0;  // in the work list
    std::uint32_t crc = 0;
    bool cached = false;
};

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

// The check cache as read for one scan: the entry of each path of the work,
// by the path's id, and what else the file held.
struct OldCache {
    struct Entry {
        std::uint64_t size = 0;
        std::uint64_t mtime_ns = 0;
        std::uint32_t crc_at = 0;         // in crcs
        std::uint32_t crc_len = kAbsent;  // kAbsent: no entry
        bool present() const { return crc_len != kAbsent; }
    };
    static constexpr std::uint32_t kAbsent = UINT32_MAX;
    std::vector<Entry> by_id;  // empty: no cache
    std::string crcs;
    std::size_t present = 0;   // paths of the work with an entry
    bool other_paths = false;  // entries of paths outside the work

    std::string_view crc(const Entry& e) const { return {crcs.data() + e.crc_at, e.crc_len}; }

    // Reads "launcher-check.json" of `dir` for `work`; false when it is
    // missing or not a valid cache. The text is let go of as it is read.
    bool read(const Work& work, const std::filesystem::path& dir, std::uint64_t max_bytes) {
        auto text = read_check_cache_pages(dir, max_bytes);
        if (!text) return false;
        by_id.assign(work.ids(), Entry{});
        const auto take = [&](std::string_view path, std::uint64_t size, std::uint64_t mtime,
                              std::string_view crc) {
            const auto id = work.id_of(path);
            if (!id) {
                other_paths = true;
                return;
            }
            // Beyond what an entry can hold: the file is read instead.
            if (crc.size() >= kAbsent || crc.size() > kAbsent - crcs.size()) return;
            Entry& e = by_id[*id];
            if (!e.present()) ++present;
            // The later entry of a path named twice wins.
            e = Entry{size, mtime, static_cast<std::uint32_t>(crcs.size()),
                      static_cast<std::uint32_t>(crc.size())};
            crcs.append(crc);
        };
        PageBuffer& pages = *text;
        const bool valid = visit_check_cache(
            pages.view(), take, [&](std::size_t from, std::size_t to) { pages.release(from, to); });
        if (!valid) {
            *this = OldCache{};
            return false;
        }
        return true;
    }
};

// What the scan's threads share for one scan. They first read every file's
// attributes, while the calling thread reads the check cache; then, once the
// cache is there, they compare each file with it and read those it cannot
// vouch for.
struct ScanState {
    ScanState(const Work& w, const std::filesystem::path& d, AppHandle& a, unsigned threads)
        : work(w), dir(d), app(a), seen(w.size()), stamps(w.size()), seeing(threads) {}

    const Work& work;
    const std::filesystem::path& dir;
    // The folder, open, so that a file's attributes are looked up from it
    // rather than from the root; -1 when it could not be opened (each lookup
    // then goes by the whole joined path, and fails as it would).
    int dir_fd = -1;
    AppHandle& app;
    // One of each per item, each written by one thread.
    std::vector<std::uint8_t> seen;  // kJoinable, kStamped
    std::vector<Stamp> stamps;       // with kStamped
    std::atomic<std::uint64_t> next_seen{0};
    // The comparing starts when every thread is done with the attributes and
    // the cache is there (`old_cache`, set before `cache_ready`).
    std::mutex gate_lock;
    std::condition_variable gate;
    unsigned seeing;  // threads still reading attributes
    bool cache_ready = false;
    OldCache old_cache;  // written before cache_ready, read-only after
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> done{0};
    std::mutex results_lock;
    std::vector<std::string> results;
    std::mutex cache_lock;
    std::vector<std::vector<Found>> found;
    // Files found unchanged from the old cache (same path, size, time).
    std::atomic<std::uint64_t> unchanged{0};
};

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::fflush(stderr);
    std::abort();
}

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

std::optional<std::uint32_t> hash_file_crc(const std::filesystem::path& path,
                                           std::vector<std::uint8_t>& buffer,
                                           std::uint64_t max_bytes) {
    buffer.resize(kReadChunk);
    auto opened = open_regular(path, O_RDONLY);
    if (!opened) return std::nullopt;
    const UniqueFd fd = std::move(opened).value();
    std::uint32_t crc = 0;
    std::uint64_t total = 0;
    for (;;) {
        auto read = read_up_to(fd.get(), buffer);
        if (!read) return std::nullopt;
        const std::size_t n = *read;
        if (n == 0) break;
        total += n;
        if (total > max_bytes) return std::nullopt;
        crc = crc32_update(crc, Bytes(buffer.data(), n));
    }
    return crc;
}

}  // namespace

std::optional<std::string> hash_file(const std::filesystem::path& path,
                                     std::vector<std::uint8_t>& buffer, std::uint64_t max_bytes) {
    const auto crc = hash_file_crc(path, buffer, max_bytes);
    if (!crc) return std::nullopt;
    return crc_text(*crc);
}

namespace {

// Compares one file: lists it in `fetch` when it needs fetching, and notes it
// in `found` when it was read completely or found unchanged (counted in
// `unchanged` when the old cache vouched for it).
void check_file(ScanState& state, std::size_t index, std::vector<std::uint8_t>& buffer,
                std::vector<std::string>& fetch, std::vector<Found>& found,
                std::uint64_t& unchanged) {
    const Item item = state.work[index];
    const std::uint8_t seen = state.seen[index];
    if ((seen & kJoinable) == 0) return;
    const Stamp* stamp = (seen & kStamped) != 0 ? &state.stamps[index] : nullptr;
    // Larger than the manifest's file: it cannot match, and reading it (a huge
    // sparse file) could take for ever.
    const std::uint64_t max_bytes = item.size.value_or(UINT64_MAX);
    if (stamp && stamp->size > max_bytes) {
        fetch.emplace_back(item.path);
        return;
    }
    std::optional<std::string_view> cached;
    if (stamp && !state.old_cache.by_id.empty()) {
        const OldCache::Entry& e = state.old_cache.by_id[state.work.id(index)];
        if (e.present() && e.size == stamp->size && e.mtime_ns == stamp->mtime_ns) {
            cached = state.old_cache.crc(e);
            ++unchanged;
        }
    }
    if (cached) {
        if (stamp) found.push_back(Found{index, 0, true});
        if (*cached != item.crc) fetch.emplace_back(item.path);
        return;
    }
    std::optional<std::uint32_t> crc;
    const auto joined = safe_join(state.dir, item.path);
    if (joined.ok()) crc = hash_file_crc(*joined, buffer, max_bytes);
    if (!crc) {
        fetch.emplace_back(item.path);
        return;
    }
    if (stamp) found.push_back(Found{index, *crc, false});
    if (crc_text(*crc) != item.crc) fetch.emplace_back(item.path);
}

// Notes whether work item i may be joined under the folder and, when it may,
// its stamp: the same path that safe_join makes, looked up from the open
// folder. `relative` is the caller's buffer for the path's text.
void look_up(ScanState& state, std::uint64_t i, std::string& relative) {
    const std::string_view path = state.work.path(i);
    const std::optional<std::string_view> part = joinable_part(path);
    if (!part) return;
    state.seen[i] = kJoinable;
    std::optional<Stamp> stamp;
    if (state.dir_fd < 0) {
        if (auto joined = safe_join(state.dir, path); joined.ok()) stamp = stamp_of(*joined);
    } else {
        relative.assign(*part);
        std::replace(relative.begin(), relative.end(), '\\', '/');
        struct stat st {};
        if (::fstatat(state.dir_fd, relative.c_str(), &st, 0) == 0) stamp = stamp_from(st);
    }
    if (stamp) {
        state.stamps[i] = *stamp;
        state.seen[i] |= kStamped;
    }
}

// Files a thread claims at once: few enough that the threads end together
// when some files are large, many enough that they rarely meet on the shared
// counters (a warm scan does well under a microsecond of work per file).
constexpr std::uint64_t kSeenBlock = 64;
// The check cache goes to its file in pieces of about this many bytes.
constexpr std::size_t kCachePiece = 65'536;
constexpr std::uint64_t kCheckBlock = 16;

// The body of each scan thread: reads the attributes of files until none is
// left, waits for the check cache, then claims files to compare until none is
// left, and merges its findings into the shared state. A file larger than the
// size the manifest states cannot match and is listed without being read.
void scan_worker(ScanState& state) {
    const std::uint64_t n = state.work.size();
    std::string relative;
    for (;;) {
        const std::uint64_t first =
            state.next_seen.fetch_add(kSeenBlock, std::memory_order_relaxed);
        if (first >= n) break;
        for (std::uint64_t i = first; i < std::min(n, first + kSeenBlock); ++i) {
            look_up(state, i, relative);
        }
    }
    {
        std::unique_lock lock(state.gate_lock);
        if (--state.seeing == 0) state.gate.notify_all();
        state.gate.wait(lock, [&] { return state.seeing == 0 && state.cache_ready; });
    }

    std::vector<std::string> fetch;
    std::vector<Found> found;
    std::vector<std::uint8_t> buffer;
    std::uint64_t unchanged = 0;
    // Room for a fair share of the work, so that the lists rarely grow.
    found.reserve(static_cast<std::size_t>(n / kScanThreads + 16));

    for (;;) {
        const std::uint64_t first = state.next.fetch_add(kCheckBlock, std::memory_order_relaxed);
        if (first >= n) break;
        const std::uint64_t end = std::min(n, first + kCheckBlock);
        for (std::uint64_t i = first; i < end; ++i) {
            check_file(state, static_cast<std::size_t>(i), buffer, fetch, found, unchanged);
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
    state.unchanged.fetch_add(unchanged, std::memory_order_relaxed);

    {
        std::lock_guard lock(state.results_lock);
        state.results.insert(state.results.end(), std::make_move_iterator(fetch.begin()),
                             std::make_move_iterator(fetch.end()));
    }
    {
        std::lock_guard lock(state.cache_lock);
        state.found.push_back(std::move(found));
    }
}

}  // namespace

namespace {

std::vector<std::string> scan_work(const Work& work, const std::filesystem::path& dir,
                                   AppHandle& app) {
    const std::size_t n = work.size();
    if (n == 0) return {};

    const auto flag = dir / config::kRepairFlagName;
    struct stat st {};
    const bool repair = ::stat(flag.c_str(), &st) == 0;

    bool on_disk = false;
    const auto count = static_cast<unsigned>(std::min<std::size_t>(n, kScanThreads));
    ScanState state{work, dir, app, count};
    const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    state.dir_fd = dir_fd.get();
    {
        std::vector<std::thread> threads;
        threads.reserve(count);
        // Joined when this block ends, by an exception too.
        struct JoinAll {
            std::vector<std::thread>& threads;
            ~JoinAll() {
                for (auto& t : threads) t.join();
            }
        } join_all{threads};
        for (unsigned t = 0; t < count; ++t) {
            try {
                threads.emplace_back(scan_worker, std::ref(state));
            } catch (const std::system_error&) {
                fatal("nao consegui iniciar a verificacao dos arquivos");
            }
        }

        // The threads read the files' attributes meanwhile; they go on once
        // the cache is there (or known to be missing).
        struct OpenCache {
            ScanState& state;
            ~OpenCache() {
                {
                    std::lock_guard lock(state.gate_lock);
                    state.cache_ready = true;
                }
                state.gate.notify_all();
            }
        } open_cache{state};
        if (!repair) {
            // No cache this scan can vouch for is longer than the one it
            // would write itself.
            std::uint64_t cache_limit = 2;
            for (std::size_t i = 0; i < n; ++i) {
                cache_limit += check_cache_entry_limit(work.path(i));
            }
            // Read into the state before the gate opens; no thread looks
            // at it until then.
            on_disk = state.old_cache.read(work, dir, cache_limit);
        }
    }

    // A scan that changed nothing leaves the file as it is: every entry it
    // found came unchanged from the file, and the file holds no other.
    std::uint64_t found = 0;
    for (const auto& list : state.found) found += list.size();
    if (!on_disk || state.old_cache.other_paths || state.unchanged.load() != found ||
        found != state.old_cache.present) {
        // Each path once (items of the same path found the same file). The
        // text goes to the file in pieces as it is made.
        std::vector<bool> written(work.ids());
        write_check_cache_pieces(dir, [&](const std::function<void(std::string_view)>& flush) {
            std::string text;
            text.reserve(kCachePiece + 1024);
            text.push_back('{');
            bool first = true;
            for (const auto& list : state.found) {
                for (const auto& f : list) {
                    const std::size_t id = work.id(f.index);
                    if (written[id]) continue;
                    written[id] = true;
                    const Stamp& stamp = state.stamps[f.index];
                    const std::string computed = f.cached ? std::string() : crc_text(f.crc);
                    const std::string_view crc =
                        f.cached ? state.old_cache.crc(state.old_cache.by_id[id])
                                 : std::string_view(computed);
                    append_check_cache_entry(text, first, work.path(f.index), stamp.size,
                                             stamp.mtime_ns, crc);
                    first = false;
                    if (text.size() >= kCachePiece) {
                        flush(text);
                        text.clear();
                    }
                }
            }
            text.push_back('}');
            flush(text);
        });
    }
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
