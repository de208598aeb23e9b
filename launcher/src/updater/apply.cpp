#include "updater/apply.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/files.h"
#include "base/json_writer.h"
#include "updater/download.h"
#include "updater/download_install.h"
#include "updater/download_part_file.h"
#include "updater/download_place.h"
#include "updater/game_folder_lock.h"
#include "updater/paths.h"

namespace talmor::updater {

std::string to_json(const UpdateProgress& p) {
    json::Writer w;
    w.begin_object();
    w.key("current").number(p.current);
    w.key("total").number(p.total);
    w.key("file").string(p.file);
    w.key("bytes_per_sec").number(p.bytes_per_sec);
    w.key("bytes_done").number(p.bytes_done);
    w.key("bytes_total").number(p.bytes_total);
    w.end_object();
    return w.take();
}

void emit_progress(AppHandle& app, const UpdateProgress& p) {
    app.emit("update-progress", to_json(p));
}

std::uint64_t download_size(const Manifest& manifest, std::string_view path) {
    if (const GzEntry* gz = gz_entry(manifest, path)) return gz->size;
    const auto it = manifest.size_by_path.find(path);
    return it == manifest.size_by_path.end() ? 0 : it->second;
}

void sort_download_order(std::vector<std::string>& files, const Manifest& manifest) {
    std::vector<std::pair<std::uint64_t, std::string>> keyed;
    keyed.reserve(files.size());
    for (auto& f : files) keyed.emplace_back(download_size(manifest, f), std::move(f));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second < b.second;
    });
    for (std::size_t i = 0; i < files.size(); ++i) files[i] = std::move(keyed[i].second);
}

std::uint64_t bytes_per_sec(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
    const auto ns = elapsed.count();
    double seconds =
        static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    if (!(seconds >= 0.001)) seconds = 0.001;
    const double q = static_cast<double>(bytes) / seconds;
    if (std::isnan(q) || q <= 0) return 0;
    if (q >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(q);
}

namespace {

// The files an entry writes, as keys (see add_key).
struct FileKeys {
    std::array<std::uint64_t, 3> keys{};
    std::size_t count = 0;
    void push_back(std::uint64_t k) { keys[count++] = k; }
    const std::uint64_t* begin() const { return keys.data(); }
    const std::uint64_t* end() const { return keys.data() + count; }
};

// At most this many downloads in flight.
std::size_t download_limit(const Manifest& manifest) {
    return is_by_crc(manifest) ? kDownloadLimitByCrc : kDownloadLimit;
}

// The working state of one download phase. It lives in the frame of
// run_downloads, on a strand: every download, the ticker and the bookkeeping take
// turns on that strand, so nothing here needs a lock except the counters that
// the downloads' chunk writes raise.
struct Phase {
    Phase(AppHandle& a, const Manifest& m, std::filesystem::path d, http::Client& c, Pause p,
          std::vector<std::string> o, asio::any_io_executor ex)
        : app(a),
          manifest(m),
          listed(m),
          dir(std::move(d)),
          client(c),
          pause(std::move(p)),
          order(std::move(o)),
          executor(ex),
          placer(ex),
          start(rt::Clock::now()),
          ticker(ex, kProgressPeriod, start) {}

    AppHandle& app;
    const Manifest& manifest;
    const ListedPartNames listed;  // listed paths that partial names must avoid
    const std::filesystem::path dir;
    http::Client& client;
    const Pause pause;
    const std::vector<std::string> order;
    asio::any_io_executor executor;
    // A download's transfer ends before its file is in place: the next one
    // starts then, while the file waits for its batch (download_place.h).
    Placer placer;

    std::uint64_t bytes_total = 0;
    std::uint64_t total = 0;  // entries listed, each copy of a path included
    // Later copies of an entry of `order` (the same file, listed again, maybe
    // spelled another way): fetched once, they end as it ends.
    std::vector<std::vector<std::string>> copies;
    // Another launcher held the game folder first: each target is looked at
    // before it is fetched.
    bool look_at_targets = false;
    std::size_t limit = kDownloadLimit;
    rt::Clock::time_point start;
    // The progress events' schedule; it stops with the last download.
    rt::Ticker ticker;
    std::atomic<std::uint64_t> finished{0};
    std::atomic<std::uint64_t> bytes{0};
    std::size_t next = 0;     // the next entry of `order` to start
    std::size_t lanes = 0;    // see lane()
    std::size_t running = 0;  // started, transfer not over
    std::size_t placing = 0;  // transfer over, file not yet in place
    // Two entries that name one file (a/b.dat and /a/b.dat), or whose partial
    // files coincide ("X" and "X." both write "X..part"), would write one partial
    // file at the same time, and one of them could then move bytes of the other
    // into place. Such entries run one after the other: the files being written,
    // and the entries held back (in download order) until theirs are free.
    std::vector<std::uint64_t> busy;  // keys (see add_key), one entry per holder
    std::string key_text[3];          // written_files' working texts
    std::deque<std::size_t> held;
    bool done = false;  // every download has finished
    std::optional<UpdateError> first_failure;

    UpdateProgress progress(std::string file) const {
        const std::uint64_t counted = bytes.load();
        UpdateProgress p;
        p.current = finished.load();
        p.total = total;
        p.file = std::move(file);
        p.bytes_per_sec = bytes_per_sec(counted, rt::Clock::now() - start);
        p.bytes_done = std::min(counted, bytes_total);
        p.bytes_total = bytes_total;
        return p;
    }
};

// Appends the key of a path under the game folder, given as text relative to
// it: its normal form (append_normal_form), hashed. Two paths that name one
// file have one key; two files whose keys collide merely take turns.
void add_key(FileKeys& keys, std::string_view text, std::string& scratch) {
    scratch.clear();
    append_normal_form(scratch, text);
    keys.push_back(std::hash<std::string_view>{}(scratch));
}

// The files an entry writes (its target and both partial files), as keys;
// none when the entry names no file (its download fails at once).
FileKeys written_files(Phase& phase, std::size_t index) {
    FileKeys keys;
    const std::optional<std::string_view> rel = joinable_part(phase.order[index]);
    if (!rel) return keys;
    // The partial names as the joined path gives them, where '\\' is a '/'.
    std::string& target = phase.key_text[0];
    std::string& name = phase.key_text[1];
    std::string& scratch = phase.key_text[2];
    target.assign(*rel);
    std::replace(target.begin(), target.end(), '\\', '/');
    add_key(keys, target, scratch);
    for (const std::string_view suffix : {".part", ".gz.part"}) {
        name.clear();
        append_partial_name(name, target, suffix, partial_extra_dots(target, suffix, phase.listed));
        add_key(keys, name, scratch);
    }
    return keys;
}

bool all_free(const Phase& phase, const FileKeys& keys) {
    return std::none_of(keys.begin(), keys.end(), [&](std::uint64_t k) {
        return std::find(phase.busy.begin(), phase.busy.end(), k) != phase.busy.end();
    });
}

void release(Phase& phase, const FileKeys& keys) {
    for (const std::uint64_t k : keys) {
        const auto it = std::find(phase.busy.begin(), phase.busy.end(), k);
        if (it == phase.busy.end()) continue;
        *it = phase.busy.back();
        phase.busy.pop_back();
    }
}

// The next entry to download, with its files now counted as being written;
// nothing when no entry can start now. Held-back entries whose files are
// free again go first, in their order.
std::optional<std::pair<std::size_t, FileKeys>> take_next(Phase& phase) {
    std::optional<std::pair<std::size_t, FileKeys>> taken;
    for (auto it = phase.held.begin(); it != phase.held.end(); ++it) {
        FileKeys keys = written_files(phase, *it);
        if (all_free(phase, keys)) {
            taken.emplace(*it, keys);
            phase.held.erase(it);
            break;
        }
    }
    while (!taken && phase.next < phase.order.size()) {
        const std::size_t index = phase.next++;
        FileKeys keys = written_files(phase, index);
        if (all_free(phase, keys)) {
            taken.emplace(index, keys);
        } else {
            phase.held.push_back(index);
        }
    }
    if (taken) {
        ++phase.running;
        phase.busy.insert(phase.busy.end(), taken->second.begin(), taken->second.end());
    }
    return taken;
}

void start_lanes(Phase& phase);

// The end of an entry: its file is in place (its completion event follows
// its move), or it failed.
void finish_entry(Phase& phase, std::size_t index, const FileKeys& keys,
                  UpdateResult<void> result) {
    --phase.placing;
    if (result) {
        phase.finished.fetch_add(1);
        emit_progress(phase.app, phase.progress(phase.order[index]));
        for (const std::string& copy : phase.copies[index]) {
            phase.finished.fetch_add(1);
            emit_progress(phase.app, phase.progress(copy));
        }
    } else if (!phase.first_failure) {
        phase.first_failure.emplace(std::move(result).error());
    }
    release(phase, keys);
    start_lanes(phase);
    if (phase.running == 0 && phase.placing == 0) {
        phase.done = true;
        phase.ticker.cancel();
    }
}

// Downloads one entry after another, as long as there is one that can start.
// A lane goes on to the next entry as soon as a transfer is over: the file
// then waits for its batch (download_place.h) without holding the lane.
rt::Task<void> lane(Phase& phase, std::size_t index, FileKeys keys) {
    for (;;) {
        auto fetched =
            co_await fetch_one(phase.client, phase.manifest, phase.listed, phase.dir,
                               phase.order[index], phase.bytes, phase.pause, phase.look_at_targets);
        --phase.running;
        ++phase.placing;
        if (fetched && fetched->in_place) {
            // Placed by the launcher this one waited for: its bytes count as done.
            phase.bytes.fetch_add(download_size(phase.manifest, phase.order[index]));
            finish_entry(phase, index, keys, UpdateResult<void>{});
        } else if (fetched) {
            phase.placer.place(std::move(fetched).value(),
                               [&phase, index, keys](UpdateResult<void> placed) {
                                   finish_entry(phase, index, keys, std::move(placed));
                               });
        } else {
            finish_entry(phase, index, keys, err(std::move(fetched).error()));
        }
        auto next = take_next(phase);
        if (!next) break;
        std::tie(index, keys) = *next;
    }
    --phase.lanes;
}

// Twice as many lanes as there may be downloads in flight, while entries can
// start: the client runs `limit` transfers at once (download_all), and each lane
// has its next transfer waiting there while its task is told of the last one
// (which may come a little late: http::defer_wake).
void start_lanes(Phase& phase) {
    while (phase.lanes < 2 * phase.limit) {
        auto next = take_next(phase);
        if (!next) return;
        ++phase.lanes;
        rt::spawn_on(phase.executor, lane(phase, next->first, next->second));
    }
}

// The download order of `files` with each file once: a later entry that joins
// to the same path as an earlier one (the same text, or another spelling of it)
// goes to `copies` of the first. Entries that join to nothing stay, each on its
// own (they fail at once).
std::vector<std::string> distinct_files(const std::vector<std::string>& files,
                                        const Manifest& manifest,
                                        std::vector<std::vector<std::string>>& copies) {
    std::vector<std::string> sorted = files;
    sort_download_order(sorted, manifest);
    std::vector<std::string> order;
    order.reserve(sorted.size());
    std::unordered_map<std::string, std::size_t> first;  // normal form → index in order
    std::string normal;
    for (auto& f : sorted) {
        if (const auto rel = joinable_part(f)) {
            normal.clear();
            append_normal_form(normal, *rel);
            const auto [it, added] = first.try_emplace(normal, order.size());
            if (!added) {
                copies[it->second].push_back(std::move(f));
                continue;
            }
        }
        order.push_back(std::move(f));
        copies.emplace_back();
    }
    return order;
}

// Runs on a strand of its own (see Phase).
rt::Task<UpdateResult<void>> run_downloads(AppHandle& app, const Manifest& manifest,
                                           std::filesystem::path dir,
                                           std::vector<std::string> files, http::Client& client,
                                           Pause pause, bool look_at_targets) {
    std::vector<std::vector<std::string>> copies;
    copies.reserve(files.size());
    std::vector<std::string> order = distinct_files(files, manifest, copies);
    Phase phase(app, manifest, dir, client, std::move(pause), std::move(order),
                co_await asio::this_coro::executor);
    phase.copies = std::move(copies);
    phase.total = files.size();
    phase.look_at_targets = look_at_targets;
    // Each file's bytes once, however often it is listed.
    for (const auto& f : phase.order) phase.bytes_total += download_size(manifest, f);
    phase.limit = download_limit(manifest);
    phase.done = phase.order.empty();
    start_lanes(phase);

    // A progress event on every tick until the last download has finished
    // (which cancels the wait).
    while (!phase.done) {
        co_await phase.ticker.tick();
        if (phase.done) break;
        emit_progress(phase.app, phase.progress(""));
    }

    if (phase.first_failure) co_return err(std::move(*phase.first_failure));

    for (const auto& f : files) {
        auto joined = safe_join(dir, f);
        if (!joined) co_return err(std::move(joined).error());
        if (!is_regular_file_following_links(*joined)) {
            co_return err(UpdateError::removed_by_antivirus(f));
        }
    }
    co_return UpdateResult<void>{};
}

}  // namespace

rt::Task<UpdateResult<void>> download_all(AppHandle& app, const Manifest& manifest,
                                          std::filesystem::path game_dir,
                                          std::vector<std::string> files, Pause pause) {
    return download_all(app, manifest, std::move(game_dir), std::move(files), std::move(pause),
                        false);
}

rt::Task<UpdateResult<void>> download_all(AppHandle& app, const Manifest& manifest,
                                          std::filesystem::path game_dir,
                                          std::vector<std::string> files, Pause pause,
                                          bool look_at_targets) {
    auto client = download_client(download_limit(manifest));
    if (!client) co_return err(std::move(client).error());
    std::shared_ptr<http::Client> shared = std::move(client).value();
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(
        strand,
        run_downloads(app, manifest, std::move(game_dir), std::move(files), *shared,
                      std::move(pause), look_at_targets),
        asio::use_awaitable);
}

rt::Task<UpdateResult<void>> apply_fetched(AppHandle& app, const Manifest& manifest,
                                           std::filesystem::path game_dir,
                                           std::vector<std::string> files, LogLine log,
                                           Pause pause) {
    // One writer at a time in the game folder, made first where it is missing
    // (as the downloads would make it). A second writer waits for the first,
    // then finds in place what the first placed.
    if (!std::filesystem::is_directory(game_dir.empty() ? "." : game_dir)) {
        std::error_code ignored;
        std::filesystem::create_directories(game_dir, ignored);
    }
    bool waited = false;
    auto locked = co_await GameFolderLock::take(
        game_dir,
        [&log] {
            if (log) log("download", kWaitingForFolder);
        },
        waited);
    if (!locked) {
        UpdateError failure = UpdateError::disk(game_dir.string(), std::move(locked).error());
        if (log) log("download", failure.message());
        co_return err(std::move(failure));
    }
    const GameFolderLock held = std::move(locked).value();
    auto downloaded =
        co_await download_all(app, manifest, game_dir, std::move(files), std::move(pause), waited);
    if (!downloaded) {
        if (log) log("download", downloaded.error().message());
        co_return downloaded;
    }
    const FilesDeleted deleted = delete_retired(manifest, game_dir);
    if (!deleted.empty()) app.emit("files-deleted", to_json(deleted));
    co_return UpdateResult<void>{};
}

rt::Task<UpdateResult<void>> apply_updates(std::shared_ptr<AppHandle> app,
                                           std::vector<std::string> files, ApplyEnv env) {
    auto manifest = co_await env.fetch();
    if (!manifest) co_return err(std::move(manifest).error());
    const SharedManifest held = std::move(manifest).value();
    std::filesystem::path dir = env.game_dir();
    co_return co_await apply_fetched(*app, *held, std::move(dir), std::move(files), env.log,
                                     std::move(env.pause));
}

}  // namespace talmor::updater
