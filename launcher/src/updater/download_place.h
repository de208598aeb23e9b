// Moving verified partial files over their targets, many at a time.
//
// A target is only ever replaced by bytes that are on the disk: a batch of
// verified partial files is made durable with one syncfs per file system (their
// write-back was started when each was closed), then each is moved over its
// target, then every folder that a move touched is synced, so that the moves
// last too. A crash between the sync and the moves leaves verified partial
// files, which the next run moves in without fetching them again.
//
// Batches form by themselves (group commit): the files that become ready while
// a batch is being synced go together in the next one, and a batch of fewer
// than a full batch's files waits a few milliseconds for more before its sync
// (less once enough have come).
#pragma once

#include <filesystem>
#include <functional>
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

// Places a batch: syncs the file systems that hold the partial files, moves
// each over its target, syncs the folders, and checks that each target can
// still be read. One result per placement, in order: a failed move or check
// is placement_error (label, target, error); a failed sync is Disk on the
// partial file, which then stays where it is. Blocks: call it on the
// blocking pool.
std::vector<UpdateResult<void>> commit_batch(const std::vector<Placement>& batch);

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
};

}  // namespace talmor::updater
