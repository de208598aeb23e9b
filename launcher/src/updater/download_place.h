// Moving verified partial files over their targets, many at a time.
//
// A target is only ever replaced by bytes that are on the disk: a batch of
// verified partial files is made durable with one syncfs per file system (their
// write-back was started when each was closed), then each is moved over its
// target, then every folder that a move touched is synced, so that the moves
// last too. A crash between the sync and the moves leaves verified partial
// files, which the next run moves in without fetching them again.
//
// The Placer leaves the folders' syncs to the end: the next batch's syncfs
// covers the moves of every earlier batch on its file system, and what no
// later batch covered is synced, once a folder, by the batch that goes to its
// sync with no transfer under way (most likely the last), or else by
// sync_moved_folders() before the download phase answers. A crash before then
// may leave a verified partial file where its target was reported placed; the
// next run moves it in.
//
// Batches form by themselves (group commit): the files that become ready while
// a batch is being synced go together in the next one, and a batch of fewer
// than a full batch's files waits briefly for more before its sync (no longer
// once a full batch has come, and not at all with no transfer under way).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "updater/error.h"

namespace talmor::updater {

// A verified partial file and where it goes.
struct Placement {
    std::filesystem::path part;
    std::filesystem::path target;
    std::string label;  // names the file in a failed placement (the manifest path)
    // The target holds the verified file already (another launcher placed it
    // while this one waited for the game folder): nothing is moved.
    bool in_place = false;
};

// Folders with moves in them that no sync has covered yet, with their file
// systems.
using MovedFolders = std::map<std::string, dev_t>;

// Places a batch: syncs the file systems that hold the partial files, moves
// each over its target, syncs the folders, and checks that each target can
// still be read. One result per placement, in order: a failed move or check
// is placement_error (label, target, error); a failed sync is Disk on the
// partial file, which then stays where it is. Blocks: call it on the
// blocking pool.
// With `later`, the folders are not synced: the batch's syncfs takes from
// `later` the folders on its file systems (their moves are on the disk now),
// and the folders of this batch's moves are added to it.
std::vector<UpdateResult<void>> commit_batch(const std::vector<Placement>& batch,
                                             MovedFolders* later = nullptr);

// Syncs each folder of `moved` (failures are left to the file system's own
// schedule, as commit_batch does) and empties it. Blocks.
void sync_folders(MovedFolders& moved);

// Gathers placements into batches and commits them one batch at a time.
// Every call of place() must come from tasks on `executor`, a strand.
class Placer {
  public:
    explicit Placer(asio::any_io_executor executor)
        : executor_(executor), gather_(std::move(executor)) {}
    Placer(const Placer&) = delete;
    Placer& operator=(const Placer&) = delete;

    using Done = std::function<void(UpdateResult<void>)>;

    // Queues `p` for a batch; `done` is called on the strand with its result
    // once the batch has been committed. `more_coming`: other files may soon
    // be ready too (transfers are under way), worth waiting a little for;
    // without it a batch being gathered goes to its sync at once.
    void place(Placement p, Done done, bool more_coming);

    // Syncs the folders of the moves that no batch's sync has covered. Call it
    // once every place() has had its answer, before the download phase
    // answers.
    rt::Task<void> sync_moved_folders();

  private:
    struct Waiting {
        Placement placement;
        Done done;
    };

    rt::Task<void> commit_loop();

    asio::any_io_executor executor_;
    std::vector<Waiting> pending_;
    bool committing_ = false;
    // The wait for more files before a sync; cut short once a full batch is
    // there.
    asio::steady_timer gather_;
    bool gathering_ = false;
    bool more_coming_ = true;  // as the last place() said
    // Touched only by the batch being committed, or by sync_moved_folders()
    // once no batch is.
    MovedFolders unsynced_;
};

}  // namespace talmor::updater
