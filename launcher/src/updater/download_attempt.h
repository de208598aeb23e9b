// One attempt of a download: the answer's head read against the status table,
// and its body written to the partial file and fed to the running checks on
// its way in.
//
// The body is taken in the HTTP client's receive path. A small body (its stated
// length at most kInlineBody) is written and hashed right there: as it comes
// when it comes in one piece (the usual case), else gathered in a slice and, at
// its end, written with one call and hashed in one pass; so the download's
// task wakes once, when the file is whole. A larger one, or one
// of unknown length, is gathered into slices of kSlice bytes that one job at a
// time on the blocking pool writes and hashes, in order: one job per transfer,
// the receive path never waiting on the disk. (A large file is written past the
// page cache, and such a write waits for the disk: the job hands it to a writer
// thread and hashes the slice meanwhile.)
//
// What waits for the disk is bounded twice: a transfer may have kMaxQueued
// slices queued, and all transfers together kQueueBudget (kQueuedBytes). A
// transfer that would go past either is held (only that transfer: the receive
// path goes on with the others) and resumed, through the client, once its job
// has caught up or another transfer's job has freed room. A file that is
// written past the page cache goes on a connection of its own, since a held
// HTTP/2 stream would soon hold every stream of its connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/http.h"
#include "base/runtime.h"
#include "updater/download.h"
#include "updater/download_part_file.h"
#include "updater/error.h"
#include "updater/file_hasher.h"

namespace talmor::updater {

inline constexpr std::size_t kInlineBody = 256 * 1024;
// A slice is as large as the most the client hands over at once (its receive
// buffer), so a piece fills at most one.
inline constexpr std::size_t kSlice = 256 * 1024;
inline constexpr std::size_t kMaxQueued = 4;
// What all transfers together may have queued for their jobs. With a slow disk
// this, not the number of transfers, is what waits in memory.
inline constexpr std::size_t kQueuedBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kQueueBudget = kQueuedBytes / kSlice;
static_assert(kInlineBody <= kSlice, "a small body is gathered in one slice");

// How one attempt ended: the body came whole and the partial file is closed
// (`oversized`: the file grew past its stated size, a failed check); a failure
// worth another attempt, with its text (whether it made progress is told by
// the length the partial file is left with); or the error that ends the
// download.
struct AttemptFinished {
    bool oversized = false;
};
struct AttemptRetry {
    std::string text;
};
using AttemptOutcome = std::variant<AttemptFinished, AttemptRetry, UpdateError>;

// One request for `url` from the offset `hasher` stands at (a range request when
// it holds bytes), its body appended to the partial file and fed to `hasher`,
// which afterwards describes the partial file as it then stands. `fresh`, when
// it holds a file, is the partial file just created (empty): an answer with
// the whole body is written to it instead of opening the file again; it is
// handed back unless an answer took it.
rt::Task<AttemptOutcome> run_attempt(http::Client& client, const DownloadSpec& spec,
                                     const std::string& url, FileHasher& hasher,
                                     const DownloadProgress& progress,
                                     std::optional<PartFile>& fresh);

// Memory for pieces of a body: page-aligned, as writes that bypass the page
// cache need (PartFile::write_directly_from). A slice is mapped on its own
// (`mapped`: its length), so that its pages go back to the system when it is
// freed: from the allocator's arenas they did not (holes between other blocks
// stayed resident, several times what was ever in use at once).
struct FreeBuffer {
    std::size_t mapped = 0;
    void operator()(char* p) const;
};
using SliceBuffer = std::unique_ptr<char, FreeBuffer>;

class Attempt : public http::BodySink, public std::enable_shared_from_this<Attempt> {
  public:
    // How the attempt ended.
    enum class End {
        Failed,     // retryable: `failure` says why
        Fatal,      // the call ends with `fatal`
        Finished,   // the body came whole; the partial file is closed
        Oversized,  // the file grew past its stated size: a failed check
    };

    // `hasher` describes the partial file as it stands (its bytes are the offset
    // the request asks for); `fresh`: see run_attempt.
    Attempt(const DownloadSpec& spec, const std::string& url, FileHasher hasher,
            const DownloadProgress& progress, std::optional<PartFile> fresh);
    ~Attempt() override;

    // Starts the request on `client`; the attempt then runs by itself.
    void start(http::Client& client, const http::Headers& headers);

    // Waits until the transfer has ended and everything received is on its way
    // to the disk (written, the file closed).
    rt::Task<void> wait();

    // After wait().
    End end() const { return end_; }
    const std::string& failure() const { return failure_; }
    UpdateError take_fatal() { return std::move(*fatal_); }
    FileHasher take_hasher() { return std::move(hasher_); }
    std::optional<PartFile> take_fresh();

    bool on_head(const http::Head& head) override;
    Take on_data(std::string_view piece) override;
    void on_end(std::optional<http::Error> error) override;

  private:
    // A piece of the body on its way to the job.
    struct Slice {
        SliceBuffer data;  // kSlice bytes from the pool, or an oversized piece
        std::size_t size = 0;
        bool write = true;     // false: fed to the checks only (past the stated size)
        bool counted = false;  // holds a place of kQueueBudget
        ~Slice();              // gives a pooled buffer back, and its place
    };

  public:
    // Room has been freed in kQueueBudget: resumes the transfer when it was
    // held for that; false when it no longer waits.
    bool room_freed();

  private:
    // Resumes the held transfer (or, before start() knows it, once it does).
    void resume_locked();

    // on_data for a small body (`past`: the piece goes past the stated size):
    // a body that comes in one piece is written and checked at once, else the
    // pieces are gathered in one slice for on_end. Stops at a failed write or
    // once the body is past its size.
    Take take_small_piece(std::string_view piece, bool past);
    // Takes the places of kQueueBudget for the `filled` slices a piece of a
    // large body fills: Accept when it has them; Hold (the transfer waits for
    // its queue or for room in the budget) or Stop (a write failed) when not.
    Take take_places(std::size_t filled);
    // A piece past the stated size: the slice being filled and a copy of the
    // piece, fed to the checks only, go to `full`.
    void gather_oversized(std::string_view piece, std::vector<std::unique_ptr<Slice>>& full);
    // Copies the piece into slices; each one it fills goes to `full`.
    void fill_slices(std::string_view piece, std::vector<std::unique_ptr<Slice>>& full);
    // Queues `full` for the job (and marks an oversized body's end), posting
    // the job when none runs.
    void queue_slices(std::vector<std::unique_ptr<Slice>>& full, bool past);

    // Writes and hashes one piece (the receive path of a small body, or the
    // job of a large one). False after a write failure.
    bool consume(std::string_view piece, bool write);
    // Writes a piece to the partial file and feeds it to the checks (after
    // the write, or beside it).
    Result<void, IoError> write_and_check(std::string_view piece);
    // Closes the partial file as its durability asks (data to the disk, or its
    // write-back started); a failure is the attempt's Disk error.
    void close_file();
    void post_job();
    void run_job();
    void finish();  // the attempt is over: wakes wait()

    const DownloadSpec& spec_;
    const std::string& url_;
    const DownloadProgress& progress_;
    FileHasher hasher_;
    std::optional<PartFile> file_;
    std::optional<PartFile> fresh_;  // the just-created partial file, until an answer takes it
    std::optional<std::uint64_t> expected_end_;
    std::uint64_t received_ = 0;     // the partial file's length once all is written
    std::uint64_t synced_from_ = 0;  // write-back started for the bytes before this
    bool inline_ = true;
    bool accepted_ = false;  // the body goes to the file
    std::atomic<bool> write_failed_{false};

    End end_ = End::Failed;
    bool decided_ = false;  // end_ is settled (before the transfer's own end)
    std::string failure_;
    std::optional<UpdateError> fatal_;

    // Shared by the receive path, the job and the waiting task.
    std::mutex mutex_;
    std::unique_ptr<Slice> current_;  // receive path only
    // A few slices at most (kMaxQueued and the last ones): a vector, which
    // unlike a deque allocates nothing while empty, as it stays for a small body.
    std::vector<std::unique_ptr<Slice>> queue_;
    bool job_running_ = false;
    bool held_ = false;             // until the queue has room again
    bool held_for_budget_ = false;  // until kQueueBudget has room again
    bool resume_pending_ = false;   // asked before fetch_ was known
    std::size_t granted_ = 0;       // places of kQueueBudget handed over on resuming
    bool apart_ = false;            // the transfer asked for a connection of its own
    bool ended_ = false;            // on_end has been called
    bool done_ = false;
    std::function<void()> waiter_;
    std::shared_ptr<http::Fetch> fetch_;
    bool cancel_asked_ = false;  // before fetch_ was known
};

}  // namespace talmor::updater
