#include "updater/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/hash.h"
#include "base/json_writer.h"
#include "base/os.h"
#include "talmor/config.h"
#include "updater/paths.h"

namespace talmor::updater {

namespace {

// What the scan's threads share for one scan.
struct ScanState {
    ScanState(const std::vector<ScanItem>& w, const std::filesystem::path& d, const CheckCache& old,
              AppHandle& a)
        : work(w), dir(d), old_cache(old), app(a) {}

    const std::vector<ScanItem>& work;
    const std::filesystem::path& dir;
    const CheckCache& old_cache;
    AppHandle& app;
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> done{0};
    std::mutex results_lock;
    std::vector<std::string> results;
    std::mutex cache_lock;
    // The new cache entries, as each thread found them; made into the cache
    // only when it is to be written.
    std::vector<std::vector<std::pair<std::string, CheckCacheEntry>>> new_entries;
    // Entries taken unchanged from the old cache (same path, size, time).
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

std::optional<Stamp> stamp_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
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

std::optional<std::string> hash_file(const std::filesystem::path& path,
                                     std::vector<std::uint8_t>& buffer, std::uint64_t max_bytes) {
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
    return crc_text(crc);
}

namespace {

// Compares one file: lists it in `fetch` when it needs fetching, and notes its
// cache entry in `entries` when it was read completely or found unchanged.
void check_file(ScanState& state, const ScanItem& item, const std::filesystem::path& file,
                std::vector<std::uint8_t>& buffer, std::vector<std::string>& fetch,
                std::vector<std::pair<std::string, CheckCacheEntry>>& entries) {
    const auto stamp = stamp_of(file);
    // Larger than the manifest's file: it cannot match, and reading it (a huge
    // sparse file) could take for ever.
    const std::uint64_t max_bytes = item.size != 0 ? item.size : UINT64_MAX;
    if (stamp && stamp->size > max_bytes) {
        fetch.push_back(item.path);
        return;
    }
    std::optional<std::string> crc;
    if (stamp) {
        const auto it = state.old_cache.find(item.path);
        if (it != state.old_cache.end() && it->second.size == stamp->size &&
            it->second.mtime_ns == stamp->mtime_ns) {
            crc = it->second.crc;
            state.unchanged.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (!crc) crc = hash_file(file, buffer, max_bytes);
    if (!crc) {
        fetch.push_back(item.path);
        return;
    }
    if (stamp) entries.emplace_back(item.path, CheckCacheEntry{stamp->size, stamp->mtime_ns, *crc});
    if (*crc != item.crc) fetch.push_back(item.path);
}

// The body of each scan thread: claims files until none is left, then merges
// its findings into the shared state. A file larger than the size the manifest
// states cannot match and is listed without being read.
void scan_worker(ScanState& state) {
    const std::uint64_t n = state.work.size();
    std::vector<std::string> fetch;
    std::vector<std::pair<std::string, CheckCacheEntry>> entries;
    std::vector<std::uint8_t> buffer;
    // Room for a fair share of the work, so that the lists rarely grow.
    const auto share = static_cast<std::size_t>(n / kScanThreads + 16);
    entries.reserve(share);

    for (;;) {
        const std::uint64_t i = state.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= n) break;
        const ScanItem& item = state.work[i];

        if (auto joined = safe_join(state.dir, item.path); joined.ok()) {
            check_file(state, item, *joined, buffer, fetch, entries);
        }

        const std::uint64_t c = state.done.fetch_add(1, std::memory_order_relaxed) + 1;
        if (c == n || c % kProgressEvery == 0) emit_progress(state.app, c, n);
    }

    {
        std::lock_guard lock(state.results_lock);
        state.results.insert(state.results.end(), std::make_move_iterator(fetch.begin()),
                             std::make_move_iterator(fetch.end()));
    }
    {
        std::lock_guard lock(state.cache_lock);
        state.new_entries.push_back(std::move(entries));
    }
}

}  // namespace

std::vector<std::string> scan_files(const std::vector<ScanItem>& work,
                                    const std::filesystem::path& dir, AppHandle& app) {
    const std::size_t n = work.size();
    if (n == 0) return {};

    const auto flag = dir / config::kRepairFlagName;
    struct stat st {};
    const bool repair = ::stat(flag.c_str(), &st) == 0;
    // No cache this scan can vouch for is longer than the one it would write itself.
    std::uint64_t cache_limit = 2;
    for (const auto& item : work) cache_limit += check_cache_entry_limit(item.path);
    const std::optional<CheckCache> on_disk =
        repair ? std::nullopt : read_check_cache_file(dir, cache_limit);
    const CheckCache none;
    const CheckCache& old_cache = on_disk ? *on_disk : none;

    ScanState state{work, dir, old_cache, app};

    const auto count = static_cast<unsigned>(std::min<std::size_t>(n, kScanThreads));
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (unsigned t = 0; t < count; ++t) {
        try {
            threads.emplace_back(scan_worker, std::ref(state));
        } catch (const std::system_error&) {
            fatal("nao consegui iniciar a verificacao dos arquivos");
        }
    }
    for (auto& t : threads) t.join();

    // A scan that changed nothing leaves the file as it is: every entry it
    // found came unchanged from the file, and the file holds no other.
    std::uint64_t found = 0;
    for (const auto& list : state.new_entries) found += list.size();
    if (!on_disk || state.unchanged.load() != found || found != on_disk->size()) {
        CheckCache new_cache;
        new_cache.reserve(found);
        for (auto& list : state.new_entries) {
            for (auto& [path, entry] : list) new_cache[std::move(path)] = std::move(entry);
        }
        write_check_cache(dir, new_cache);
    }
    if (repair) (void)::unlink(flag.c_str());

    std::sort(state.results.begin(), state.results.end());
    return std::move(state.results);
}

std::vector<ScanItem> work_list(const Manifest& manifest) {
    std::vector<ScanItem> work;
    work.reserve(manifest.crc_by_path.size());
    for (const auto& [path, crc] : manifest.crc_by_path) {
        const auto size = manifest.size_by_path.find(path);
        work.push_back({path, crc, size == manifest.size_by_path.end() ? 0 : size->second});
    }
    return work;
}

std::vector<std::string> scan_files(const Manifest& manifest, const std::filesystem::path& dir,
                                    AppHandle& app) {
    return scan_files(work_list(manifest), dir, app);
}

}  // namespace talmor::updater
