#include "updater/apply.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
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

namespace {

void append_number(std::string& out, std::uint64_t n) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

// The payload of "update-progress", written in one go: it goes out after
// every finished file.
std::string progress_text(std::uint64_t current, std::uint64_t total, std::string_view file,
                          std::uint64_t speed, std::uint64_t done, std::uint64_t bytes_total) {
    std::string out;
    out.reserve(128 + file.size());
    out += "{\"current\":";
    append_number(out, current);
    out += ",\"total\":";
    append_number(out, total);
    out += ",\"file\":";
    json::append_string(out, file);
    out += ",\"bytes_per_sec\":";
    append_number(out, speed);
    out += ",\"bytes_done\":";
    append_number(out, done);
    out += ",\"bytes_total\":";
    append_number(out, bytes_total);
    out += '}';
    return out;
}

// The positions in `files` in download order (see sort_download_order).
std::vector<std::size_t> download_order(const std::vector<std::string>& files,
                                        const Manifest& manifest) {
    std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
    keyed.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        keyed.emplace_back(download_size(manifest, files[i]), i);
    }
    std::sort(keyed.begin(), keyed.end(), [&files](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        const int by_text = files[a.second].compare(files[b.second]);
        if (by_text != 0) return by_text < 0;
        return a.second < b.second;  // the same text: as listed
    });
    std::vector<std::size_t> order;
    order.reserve(keyed.size());
    for (const auto& k : keyed) order.push_back(k.second);
    return order;
}

}  // namespace

std::string to_json(const UpdateProgress& p) {
    return progress_text(p.current, p.total, p.file, p.bytes_per_sec, p.bytes_done, p.bytes_total);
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
    const std::vector<std::size_t> order = download_order(files, manifest);
    std::vector<std::string> sorted;
    sorted.reserve(files.size());
    for (const std::size_t i : order) sorted.push_back(std::move(files[i]));
    files = std::move(sorted);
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

// The keys of the files being written, each with its number of holders.
class BusyKeys {
  public:
    bool contains(std::uint64_t key) const { return holders_.contains(key); }
    void add(std::uint64_t key) { ++holders_[key]; }
    // Drops one holder of `key` (none held: nothing).
    void remove(std::uint64_t key) {
        const auto it = holders_.find(key);
        if (it != holders_.end() && --it->second == 0) holders_.erase(it);
    }

  private:
    std::unordered_map<std::uint64_t, std::uint32_t> holders_;
};

// At most this many downloads in flight.
std::size_t download_limit(const Manifest& manifest) {
    return is_by_crc(manifest) ? kDownloadLimitByCrc : kDownloadLimit;
}

// An entry whose download has started and not yet ended, with the files it
// writes.
struct InFlight {
    std::size_t entry = 0;  // in `order`
    FileKeys keys;
};

// The working state of one download phase. It lives in the frame of
// run_downloads, on a strand: every download, the ticker and the bookkeeping take
// turns on that strand, so nothing here needs a lock except the counters that
// the downloads' chunk writes raise.
struct Phase {
    Phase(AppHandle& a, const Manifest& m, std::filesystem::path d, http::Client& c, Pause p,
          const std::vector<std::string>& f, asio::any_io_executor ex)
        : app(a),
          manifest(m),
          listed(m),
          dir(std::move(d)),
          client(c),
          pause(std::move(p)),
          files(f),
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
    const std::vector<std::string>& files;  // as listed
    // The download order: positions in `files`, each file once.
    std::vector<std::size_t> order;
    asio::any_io_executor executor;
    // A download's transfer ends before its file is in place: the next one
    // starts then, while the file waits for its batch (download_place.h).
    Placer placer;

    std::uint64_t bytes_total = 0;
    std::uint64_t total = 0;  // entries listed, each copy of a path included
    // Later copies of an entry of `order` (the same file, listed again, maybe
    // spelled another way), by the entry's position in `files`: fetched once,
    // they end as it ends. Usually none.
    std::unordered_map<std::size_t, std::vector<std::size_t>> copies;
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
    BusyKeys busy;
    std::string key_text[3];  // written_files' working texts
    std::deque<std::pair<std::size_t, FileKeys>> held;
    // The entries in flight, in slots that are used again (a lane and a
    // placement name theirs by its number).
    std::vector<InFlight> in_flight;
    std::vector<std::size_t> free_slots;
    bool done = false;  // every download has finished
    std::optional<UpdateError> first_failure;

    const std::string& file(std::size_t entry) const { return files[order[entry]]; }

    // The payload of "update-progress" now.
    std::string progress(std::string_view file) const {
        const std::uint64_t counted = bytes.load();
        return progress_text(finished.load(), total, file,
                             bytes_per_sec(counted, rt::Clock::now() - start),
                             std::min(counted, bytes_total), bytes_total);
    }
};

void emit_progress(Phase& phase, std::string_view file) {
    phase.app.emit("update-progress", phase.progress(file));
}

// The key of a path under the game folder, given as its normal form
// (append_normal_form), hashed. Two paths that name one file have one key; two
// files whose keys collide merely take turns.
std::uint64_t key_of(std::string_view normal) {
    return std::hash<std::string_view>{}(normal);
}

// The files an entry writes (its target and both partial files), as keys;
// none when the entry names no file (its download fails at once).
FileKeys written_files(Phase& phase, std::size_t entry) {
    FileKeys keys;
    const std::optional<std::string_view> rel = joinable_part(phase.file(entry));
    if (!rel) return keys;
    // The partial names as the joined path gives them, where '\\' is a '/'.
    std::string& target = phase.key_text[0];
    std::string& name = phase.key_text[1];
    std::string& normal = phase.key_text[2];
    target.assign(*rel);
    std::replace(target.begin(), target.end(), '\\', '/');
    normal.clear();
    append_normal_form(normal, target);
    keys.push_back(key_of(normal));
    for (const std::string_view suffix : {".part", ".gz.part"}) {
        name.clear();
        append_partial_name(name, target, suffix);
        normal.clear();
        append_normal_form(normal, name);
        if (phase.listed.contains(normal)) {
            // A listed path takes the plain name: the partial file has more dots.
            name.clear();
            append_partial_name(name, target, suffix,
                                partial_extra_dots(target, suffix, phase.listed));
            normal.clear();
            append_normal_form(normal, name);
        }
        keys.push_back(key_of(normal));
    }
    return keys;
}

bool all_free(const Phase& phase, const FileKeys& keys) {
    return std::none_of(keys.begin(), keys.end(),
                        [&](std::uint64_t k) { return phase.busy.contains(k); });
}

// Counts the files of `entry` as being written; gives its slot in in_flight.
std::size_t hold(Phase& phase, std::size_t entry, const FileKeys& keys) {
    for (const std::uint64_t k : keys) phase.busy.add(k);
    ++phase.running;
    if (phase.free_slots.empty()) {
        phase.in_flight.push_back(InFlight{entry, keys});
        return phase.in_flight.size() - 1;
    }
    const std::size_t slot = phase.free_slots.back();
    phase.free_slots.pop_back();
    phase.in_flight[slot] = InFlight{entry, keys};
    return slot;
}

void release(Phase& phase, std::size_t slot) {
    for (const std::uint64_t k : phase.in_flight[slot].keys) phase.busy.remove(k);
    phase.free_slots.push_back(slot);
}

// The next entry to download, with its files now counted as being written (its
// slot in in_flight); nothing when no entry can start now. Held-back entries
// whose files are free again go first, in their order.
std::optional<std::size_t> take_next(Phase& phase) {
    for (auto it = phase.held.begin(); it != phase.held.end(); ++it) {
        if (all_free(phase, it->second)) {
            const auto [entry, keys] = *it;
            phase.held.erase(it);
            return hold(phase, entry, keys);
        }
    }
    while (phase.next < phase.order.size()) {
        const std::size_t entry = phase.next++;
        const FileKeys keys = written_files(phase, entry);
        if (all_free(phase, keys)) return hold(phase, entry, keys);
        phase.held.emplace_back(entry, keys);
    }
    return std::nullopt;
}

void start_lanes(Phase& phase);

// The end of the entry in `slot`: its file is in place (its completion event
// follows its move), or it failed.
void finish_entry(Phase& phase, std::size_t slot, UpdateResult<void> result) {
    --phase.placing;
    const std::size_t entry = phase.in_flight[slot].entry;
    if (result) {
        phase.finished.fetch_add(1);
        emit_progress(phase, phase.file(entry));
        if (!phase.copies.empty()) {
            if (const auto it = phase.copies.find(phase.order[entry]); it != phase.copies.end()) {
                for (const std::size_t copy : it->second) {
                    phase.finished.fetch_add(1);
                    emit_progress(phase, phase.files[copy]);
                }
            }
        }
    } else if (!phase.first_failure) {
        phase.first_failure.emplace(std::move(result).error());
    }
    release(phase, slot);
    start_lanes(phase);
    if (phase.running == 0 && phase.placing == 0) {
        phase.done = true;
        phase.ticker.cancel();
    }
}

// Downloads one entry after another, as long as there is one that can start.
// A lane goes on to the next entry as soon as a transfer is over: the file
// then waits for its batch (download_place.h) without holding the lane.
rt::Task<void> lane(Phase& phase, std::size_t slot) {
    for (;;) {
        const std::string& path = phase.file(phase.in_flight[slot].entry);
        auto fetched = co_await fetch_one(phase.client, phase.manifest, phase.listed, phase.dir,
                                          path, phase.bytes, phase.pause, phase.look_at_targets);
        --phase.running;
        ++phase.placing;
        if (fetched && fetched->in_place) {
            // Placed by the launcher this one waited for: its bytes count as done.
            phase.bytes.fetch_add(download_size(phase.manifest, path));
            finish_entry(phase, slot, UpdateResult<void>{});
        } else if (fetched) {
            phase.placer.place(
                std::move(fetched).value(),
                [&phase, slot](UpdateResult<void> placed) {
                    finish_entry(phase, slot, std::move(placed));
                },
                /*more_coming=*/phase.running > 0);
        } else {
            finish_entry(phase, slot, err(std::move(fetched).error()));
        }
        auto next = take_next(phase);
        if (!next) break;
        slot = *next;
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
        rt::spawn_on(phase.executor, lane(phase, *next));
    }
}

// The download order of the files with each file once: a later entry that
// joins to the same path as an earlier one (the same text, or another spelling
// of it) goes to `copies` of the first. Entries that join to nothing stay, each
// on its own (they fail at once).
void plan_downloads(Phase& phase) {
    const std::vector<std::string>& files = phase.files;
    std::vector<std::size_t> sorted = download_order(files, phase.manifest);
    // Entries by the key of the path they join to, then by their place in the
    // order: the entries of one file are together, the first of them first.
    std::vector<std::pair<std::uint64_t, std::size_t>> by_key;
    by_key.reserve(sorted.size());
    std::string& normal = phase.key_text[0];
    for (std::size_t at = 0; at < sorted.size(); ++at) {
        if (const auto rel = joinable_part(files[sorted[at]])) {
            normal.clear();
            append_normal_form(normal, *rel);
            by_key.emplace_back(key_of(normal), at);
        }
    }
    std::sort(by_key.begin(), by_key.end());
    constexpr std::size_t kCopy = static_cast<std::size_t>(-1);
    std::string& other = phase.key_text[1];
    for (std::size_t run = 0; run < by_key.size();) {
        std::size_t run_end = run + 1;
        while (run_end < by_key.size() && by_key[run_end].first == by_key[run].first) ++run_end;
        // Keys that collide are told apart by the paths' normal forms.
        for (std::size_t a = run; a + 1 < run_end; ++a) {
            const std::size_t first = sorted[by_key[a].second];
            if (first == kCopy) continue;
            normal.clear();
            append_normal_form(normal, *joinable_part(files[first]));
            for (std::size_t b = a + 1; b < run_end; ++b) {
                std::size_t& later = sorted[by_key[b].second];
                if (later == kCopy) continue;
                other.clear();
                append_normal_form(other, *joinable_part(files[later]));
                if (other != normal) continue;
                phase.copies[first].push_back(later);
                later = kCopy;
            }
        }
        run = run_end;
    }
    std::erase(sorted, kCopy);
    phase.order = std::move(sorted);
}

// Whether a path under the game folder names a regular file, links followed
// (as stat tells). Most lists give the files of a folder one after another:
// the folder is opened once for them (O_PATH, which needs no right to read
// it), and each file is looked at by its name there, without a walk of the
// whole path each.
class RegularFiles {
  public:
    bool is_regular(const std::string& path) {
        struct stat st {};
        const std::size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            const std::string_view name = std::string_view(path).substr(slash + 1);
            const std::string_view dir = std::string_view(path).substr(0, slash);
            if (!name.empty() && name != "." && name != "..") {
                if (!fd_ || dir != dir_) {
                    dir_.assign(dir);
                    fd_.reset(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                }
                // `name` ends where `path` does, at its terminating NUL.
                if (fd_)
                    return ::fstatat(fd_.get(), name.data(), &st, 0) == 0 && S_ISREG(st.st_mode);
            }
        }
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }

  private:
    std::string dir_;  // the folder open as fd_
    UniqueFd fd_;
};

// Runs on a strand of its own (see Phase).
rt::Task<UpdateResult<void>> run_downloads(AppHandle& app, const Manifest& manifest,
                                           std::filesystem::path dir,
                                           std::vector<std::string> files, http::Client& client,
                                           Pause pause, bool look_at_targets) {
    Phase phase(app, manifest, dir, client, std::move(pause), files,
                co_await asio::this_coro::executor);
    plan_downloads(phase);
    phase.total = files.size();
    phase.look_at_targets = look_at_targets;
    // Each file's bytes once, however often it is listed.
    for (const auto& i : phase.order) phase.bytes_total += download_size(manifest, files[i]);
    phase.limit = download_limit(manifest);
    phase.done = phase.order.empty();
    start_lanes(phase);

    // A progress event on every tick until the last download has finished
    // (which cancels the wait).
    while (!phase.done) {
        co_await phase.ticker.tick();
        if (phase.done) break;
        emit_progress(phase, "");
    }
    // Every placement has had its answer: the moves that no batch's sync
    // covered reach the disk before the phase answers, whatever it answers.
    co_await phase.placer.sync_moved_folders();

    if (phase.first_failure) co_return err(std::move(*phase.first_failure));

    // Every listed file is there: the path that safe_join gives, as text.
    std::string joined;
    RegularFiles regular;
    for (const auto& f : files) {
        const std::optional<std::string_view> rel = joinable_part(f);
        if (!rel) {
            auto refused = safe_join(dir, f);
            co_return pass_on(refused);
        }
        joined.assign(dir.native());
        if (!joined.empty() && joined.back() != '/') joined.push_back('/');
        for (const char c : *rel) joined.push_back(c == '\\' ? '/' : c);
        if (!regular.is_regular(joined)) {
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
    if (!client) co_return pass_on(client);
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
    if (!manifest) co_return pass_on(manifest);
    const SharedManifest held = std::move(manifest).value();
    std::filesystem::path dir = env.game_dir();
    co_return co_await apply_fetched(*app, *held, std::move(dir), std::move(files), env.log,
                                     std::move(env.pause));
}

}  // namespace talmor::updater
