#include "updater/download_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/os.h"
#include "updater/download_install.h"
#include "updater/download_part_file.h"
#include "updater/paths.h"

namespace talmor::updater {

namespace {

// A batch of fewer files than this waits up to kGatherWait for more before
// its sync (group commit with a gathering window): a sync and the folders'
// syncs after the moves cost about as much for one file as for many, and so do
// the batch's hand-over to the blocking pool and its folders' opening. Without
// the wait a download of many small files synced every 4 files or so; with
// 1 ms every 7, and the syncs took a tenth of its CPU time; with 3 ms every 20
// or so, 4 % less CPU time. Up to 10 ms for up to 128 files (the wait ends as
// soon as they are there) made a third fewer syncs than 3 ms for 32 in a
// download of 100,000 files of 1 KiB, and it took less wall time. The wait
// delays only the files' completion events: the transfers go on meanwhile.
// When no transfer is under way, nothing is waited for: the last files (or
// the only one) of a download go to their sync at once.
constexpr std::size_t kGatherFiles = 128;
constexpr auto kGatherWait = std::chrono::milliseconds(10);

// A folder that holds partial files of the batch, opened once for the sync of
// its file system and the sync after the moves.
struct Folder {
    UniqueFd fd;
    dev_t dev = 0;       // its file system
    IoError error;       // why it could not be opened (no fd)
    bool moved = false;  // a move in it succeeded
};

// The name of `path` within its folder (folder_text), when it names an entry
// there that a call relative to the folder can take as it is.
std::optional<std::string_view> name_in_folder(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == path.npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

// Both names of a placement within the folder of its partial file, when the
// target is in that folder too (as a partial file's name always puts it):
// then the move and the reopening go by the folder's descriptor, without a
// walk of the folder's path each.
struct NamesInFolder {
    std::string part;
    std::string target;
};
std::optional<NamesInFolder> names_in_folder(const Placement& p) {
    const std::string_view part = p.part.native();
    const std::string_view target = p.target.native();
    if (folder_text(part) != folder_text(target)) return std::nullopt;
    const auto part_name = name_in_folder(part);
    const auto target_name = name_in_folder(target);
    if (!part_name || !target_name) return std::nullopt;
    return NamesInFolder{std::string(*part_name), std::string(*target_name)};
}

// The folders of a batch's partial files, each opened once.
struct BatchFolders {
    std::map<std::string, Folder> by_text;  // by folder_text
    std::vector<Folder*> of;                // each placement's
    std::map<dev_t, int> file_systems;      // one open folder of each
};

// Opens the folder of each partial file of `batch`; one that cannot be opened
// keeps the reason, and the placements in it fail.
BatchFolders open_folders(const std::vector<Placement>& batch) {
    BatchFolders out;
    out.of.resize(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::string_view dir = folder_text(batch[i].part.native());
        auto [it, added] = out.by_text.try_emplace(std::string(dir));
        out.of[i] = &it->second;
        if (!added) continue;
        Folder& f = it->second;
        f.fd.reset(
            ::open(dir.empty() ? "." : it->first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!f.fd || ::fstat(f.fd.get(), &st) != 0) {
            f.error = IoError::last_os();
            f.fd.reset();
            continue;
        }
        f.dev = st.st_dev;
        out.file_systems.try_emplace(st.st_dev, f.fd.get());
    }
    return out;
}

// Syncs each file system of `file_systems`, so that the data of every partial
// file reaches the disk before any of them moves; the failures, by file system.
// With `later`, a file system's sync takes from it that file system's folders.
std::map<dev_t, IoError> sync_file_systems(const std::map<dev_t, int>& file_systems,
                                           MovedFolders* later) {
    std::map<dev_t, IoError> sync_failed;
    for (const auto& [device, fd] : file_systems) {
        const dev_t dev = device;  // captured below: older clang cannot capture a binding
        if (::syncfs(fd) != 0) {
            sync_failed.emplace(dev, IoError::last_os());
        } else if (later != nullptr) {
            // The moves of earlier batches on this file system are on the disk too.
            std::erase_if(*later, [dev](const auto& moved) { return moved.second == dev; });
        }
    }
    return sync_failed;
}

// Moves each partial file of `batch` over its target, in order, unless its
// folder could not be opened or its file system not synced; the failures go to
// `results`. The names by which each moved (or nothing: by its whole path).
std::vector<std::optional<NamesInFolder>> move_all_in(const std::vector<Placement>& batch,
                                                      const std::vector<Folder*>& folder_of,
                                                      const std::map<dev_t, IoError>& sync_failed,
                                                      std::vector<UpdateResult<void>>& results) {
    std::vector<std::optional<NamesInFolder>> names(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const Placement& p = batch[i];
        Folder& f = *folder_of[i];
        if (!f.fd) {
            results[i] = err(placement_error(p.label, p.target, f.error));
            continue;
        }
        if (auto it = sync_failed.find(f.dev); it != sync_failed.end()) {
            results[i] = err(UpdateError::disk(p.part.string(), it->second));
            continue;
        }
        names[i] = names_in_folder(p);
        auto moved = names[i] ? PartFile::move_in_at(f.fd.get(), names[i]->part, names[i]->target)
                              : PartFile::move_in(p.part, p.target);
        if (!moved) {
            results[i] = err(placement_error(p.label, p.target, std::move(moved).error()));
            continue;
        }
        f.moved = true;
    }
    return names;
}

// The moves last too: syncs each folder with a move in it, or with `later`
// leaves it there for a later sync. A folder that cannot be synced leaves its
// moves to the file system's own schedule: the data they point to is on the
// disk.
void keep_moves(std::map<std::string, Folder>& folders, MovedFolders* later) {
    for (auto& [dir, f] : folders) {
        if (!f.fd || !f.moved) continue;
        if (later != nullptr) {
            later->insert_or_assign(dir, f.dev);
        } else {
            (void)::fsync(f.fd.get());
        }
    }
}

// A file that an antivirus removed or locked right after the move is
// reported here, in `results`. It takes an open: a scanner that refuses opens
// (as on-access scanners do) lets a mere access or attribute query through.
void check_targets_open(const std::vector<Placement>& batch, const std::vector<Folder*>& folder_of,
                        const std::vector<std::optional<NamesInFolder>>& names,
                        std::vector<UpdateResult<void>>& results) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!results[i]) continue;
        const Placement& p = batch[i];
        auto reopened =
            names[i] ? open_regular_at(folder_of[i]->fd.get(), names[i]->target.c_str(), O_RDONLY)
                     : open_regular(p.target, O_RDONLY);
        if (!reopened) {
            results[i] = err(placement_error(p.label, p.target, std::move(reopened).error()));
        }
    }
}

}  // namespace

std::vector<UpdateResult<void>> commit_batch(const std::vector<Placement>& batch,
                                             MovedFolders* later) {
    std::vector<UpdateResult<void>> results(batch.size());
    BatchFolders folders = open_folders(batch);
    const std::map<dev_t, IoError> sync_failed = sync_file_systems(folders.file_systems, later);
    const auto names = move_all_in(batch, folders.of, sync_failed, results);
    keep_moves(folders.by_text, later);
    check_targets_open(batch, folders.of, names, results);
    return results;
}

void sync_folders(MovedFolders& moved) {
    for (const auto& [dir, dev] : moved) {
        const UniqueFd fd(
            ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd) (void)::fsync(fd.get());
    }
    moved.clear();
}

void Placer::place(Placement p, Done done, bool more_coming) {
    pending_.push_back(Waiting{std::move(p), std::move(done)});
    more_coming_ = more_coming;
    if (gathering_ && (pending_.size() >= kGatherFiles || !more_coming_)) {
        gathering_ = false;
        gather_.cancel();
    }
    if (!committing_) {
        committing_ = true;
        rt::spawn_on(executor_, commit_loop());
    }
}

rt::Task<void> Placer::commit_loop() {
    for (;;) {
        if (pending_.empty()) {
            committing_ = false;
            co_return;
        }
        if (pending_.size() < kGatherFiles && more_coming_) {
            gathering_ = true;
            gather_.expires_after(kGatherWait);
            std::error_code cut_short;
            co_await gather_.async_wait(asio::redirect_error(asio::use_awaitable, cut_short));
            gathering_ = false;
        }
        std::vector<Waiting> batch;
        batch.swap(pending_);
        std::vector<Placement> placements;
        placements.reserve(batch.size());
        for (auto& w : batch) placements.push_back(std::move(w.placement));
        // With no transfer under way this is most likely the last batch: its
        // folders are synced with it, which saves sync_moved_folders() a trip
        // to the blocking pool.
        const bool last = !more_coming_;
        auto committed = co_await rt::run_blocking([&] {
            auto results = commit_batch(placements, &unsynced_);
            if (last) sync_folders(unsynced_);
            return results;
        });
        for (std::size_t i = 0; i < batch.size(); ++i) {
            UpdateResult<void> r =
                committed
                    ? std::move(committed.value()[i])
                    : UpdateResult<void>(err(UpdateError::disk(
                          placements[i].part.string(), IoError::other(committed.error().text))));
            batch[i].done(std::move(r));
        }
    }
}

rt::Task<void> Placer::sync_moved_folders() {
    if (unsynced_.empty()) co_return;
    // Should the blocking task not run (the runtime shutting down), nothing
    // answers after it either.
    (void)co_await rt::run_blocking([this] { sync_folders(unsynced_); });
}

}  // namespace talmor::updater
