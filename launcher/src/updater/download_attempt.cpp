#include "updater/download_attempt.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cstring>
#include <future>
#include <new>
#include <utility>
#include <vector>

#include "base/free_list.h"
#include "updater/http_policy.h"

namespace talmor::updater {

namespace {

// While a large file is written, its write-back is started every so many bytes,
// so that little is left for the sync before its move.
constexpr std::uint64_t kWriteBackStep = 8 * 1024 * 1024;
// Below this, a closed file's write-back waits for its batch's sync. Started
// per file, a 64 KiB file's write-back cost the process a tenth of its CPU time
// (each file its own request to the disk, submitted on the thread that closed
// it); the batch's sync sends many files' data in one go.
constexpr std::uint64_t kWriteBackAlone = 1024 * 1024;
// From this length on, a body is written past the page cache where it can be.
constexpr std::uint64_t kWriteDirectFrom = kWriteBackStep;

// Slice buffers are kept for reuse: their pages stay mapped, and a new slice
// costs neither a mapping nor page faults. At most kMaxIdle wait idle, and
// once no attempt is under way all of them go back to the system.
class SlicePool {
  public:
    SliceBuffer take() {
        if (std::optional<SliceBuffer> b = idle_.take()) return std::move(*b);
        return map_slice();
    }
    void give(SliceBuffer b) { idle_.give(std::move(b)); }

    // Attempts under way. Once none is, every idle slice goes back to the
    // system: what a batch of downloads needed is not kept after it. (Not
    // sooner: a slice unmapped and mapped again costs the page faults and,
    // with many threads, the flushes of every core's address cache.)
    void attempt_started() {
        std::lock_guard lock(mutex_);
        ++attempts_;
    }
    void attempt_ended() {
        std::vector<SliceBuffer> freed;
        std::lock_guard lock(mutex_);
        if (--attempts_ == 0) freed = idle_.drain();
        // (unmapped after the lock is released: `freed` goes after `lock`)
    }

    static SliceBuffer map_slice() {
        void* p =
            ::mmap(nullptr, kSlice, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return SliceBuffer(static_cast<char*>(p), FreeBuffer{kSlice});
    }

    static SliceBuffer allocate(std::size_t size) {
        const std::size_t rounded = (size + kBlock - 1) / kBlock * kBlock;
        auto* p = static_cast<char*>(std::aligned_alloc(kBlock, rounded == 0 ? kBlock : rounded));
        if (p == nullptr) throw std::bad_alloc();
        return SliceBuffer(p);
    }

  private:
    static constexpr std::size_t kBlock = PartFile::kBlock;
    // More than the budget lets wait: the slices being filled and the small
    // bodies being gathered are not counted in it.
    static constexpr std::size_t kMaxIdle = 2 * kQueueBudget;
    std::mutex mutex_;  // for attempts_
    std::size_t attempts_ = 0;
    FreeList<SliceBuffer> idle_{kMaxIdle};
};

// The threads that make the direct writes of large files (see
// Attempt::write_and_check). They only ever write, so the jobs that wait for
// them cannot run out of threads.
asio::thread_pool& direct_writers() {
    static auto* const pool = new asio::thread_pool(4);
    return *pool;
}

SlicePool& slice_pool() {
    static SlicePool* const pool = new SlicePool();
    return *pool;
}

// The slices queued by all transfers, kQueueBudget at most, and the attempts
// held until one of them has left.
class QueueBudget {
  public:
    // Takes `n` places for `a`; when they are not free, `a` waits for
    // room_freed. A transfer with nothing queued anywhere always gets them, so
    // that a piece larger than the budget cannot wait for ever.
    bool take(std::size_t n, std::weak_ptr<Attempt> a) {
        std::lock_guard lock(mutex_);
        if (queued_ == 0 || queued_ + n <= kQueueBudget) {
            queued_ += n;
            return true;
        }
        waiting_.push_back(std::move(a));
        return false;
    }
    // Takes a place that cannot be refused (the last piece of a body).
    void force() {
        std::lock_guard lock(mutex_);
        ++queued_;
    }
    // Gives a place back: to the first waiting attempt that still wants it,
    // which is resumed holding it, else to the budget.
    void give() {
        std::unique_lock lock(mutex_);
        while (!waiting_.empty()) {
            std::weak_ptr<Attempt> next = std::move(waiting_.front());
            waiting_.pop_front();
            lock.unlock();
            if (auto a = next.lock(); a && a->room_freed()) return;
            lock.lock();
        }
        --queued_;
    }

  private:
    std::mutex mutex_;
    std::size_t queued_ = 0;
    std::deque<std::weak_ptr<Attempt>> waiting_;
};

QueueBudget& queue_budget() {
    static QueueBudget* const budget = new QueueBudget();
    return *budget;
}

}  // namespace

void FreeBuffer::operator()(char* p) const {
    if (mapped != 0) {
        ::munmap(p, mapped);
    } else {
        std::free(p);
    }
}

Attempt::Slice::~Slice() {
    if (data && write) slice_pool().give(std::move(data));
    if (counted) queue_budget().give();
}

Attempt::Attempt(const DownloadSpec& spec, const std::string& url, FileHasher hasher,
                 const DownloadProgress& progress, std::optional<PartFile> fresh)
    : spec_(spec),
      url_(url),
      progress_(progress),
      hasher_(std::move(hasher)),
      fresh_(std::move(fresh)) {
    slice_pool().attempt_started();
}

std::optional<PartFile> Attempt::take_fresh() {
    std::lock_guard lock(mutex_);
    return std::exchange(fresh_, std::nullopt);
}

void Attempt::start(http::Client& client, const http::Headers& headers) {
    // A body that will be written past the page cache waits for the disk, and
    // is held while it does: it goes on a connection of its own.
    apart_ =
        spec_.write_back && spec_.max_size && *spec_.max_size >= hasher_.bytes() + kWriteDirectFrom;
    // The stated size bounds what is left to come: a small body is received
    // into a small buffer.
    http::Client::FetchOptions options{.apart = apart_};
    if (spec_.max_size && *spec_.max_size >= hasher_.bytes()) {
        options.expected_size = *spec_.max_size - hasher_.bytes();
    }
    auto started = client.fetch(url_, headers, shared_from_this(), options);
    std::lock_guard lock(mutex_);
    if (!started) {
        failure_ = started.error().text();
        decided_ = true;
        done_ = true;  // nothing runs: wait() returns at once
        return;
    }
    fetch_ = std::move(started).value();
    if (cancel_asked_) {
        fetch_->cancel();
    } else if (resume_pending_) {
        resume_pending_ = false;
        fetch_->resume();
    }
}

void Attempt::resume_locked() {
    if (fetch_) {
        fetch_->resume();
    } else {
        resume_pending_ = true;
    }
}

Attempt::~Attempt() {
    for (; granted_ > 0; --granted_) queue_budget().give();
    // The slices still held go back first.
    current_.reset();
    queue_.clear();
    slice_pool().attempt_ended();
}

bool Attempt::room_freed() {
    std::lock_guard lock(mutex_);
    if (!held_for_budget_) return false;
    held_for_budget_ = false;
    if (held_ || write_failed_ || ended_) return false;
    // The piece that curl offers again on resuming finds its place here: it is
    // never refused a second time (curl would keep it once more, from within
    // the resume itself).
    ++granted_;
    resume_locked();
    return true;
}

rt::Task<void> Attempt::wait() {
    return rt::wait_until(mutex_, waiter_, [this] { return done_; });
}

void Attempt::finish() {
    std::function<void()> w;
    {
        std::lock_guard lock(mutex_);
        done_ = true;
        w = std::exchange(waiter_, nullptr);
    }
    // The task may go on at once: nothing here is touched after this.
    if (w) http::defer_wake(std::move(w));
}

bool Attempt::on_head(const http::Head& head) {
    const int status = head.status;
    const std::uint64_t offset = hasher_.bytes();
    std::optional<Result<PartFile, IoError>> opened;
    if (status == 206) {
        if (offset > 0 && content_range_start(*head.headers) == offset) {
            hasher_.set_resumed();
            opened = PartFile::open_append(spec_.partial);
        } else {
            hasher_.reset();
            failure_ = "o servidor mandou outro trecho do arquivo";
        }
    } else if (status >= 200 && status <= 299) {
        hasher_.reset();
        if (fresh_) {
            opened.emplace(std::move(*fresh_));
            fresh_.reset();
        } else {
            opened = PartFile::create_or_truncate(spec_.partial);
        }
    } else if (status == 416 || is_retried_status(status)) {
        // 416: the partial file is not a start of the file; the next attempt
        // asks for all of it.
        if (status == 416) hasher_.reset();
        failure_ = "HTTP " + http::status_text(status);
    } else {
        fatal_ = UpdateError::network("HTTP " + http::status_text(status) + " em " + url_);
        end_ = End::Fatal;
    }
    if (!opened) {
        decided_ = true;
        return false;
    }
    if (!*opened) {
        fatal_ = UpdateError::disk(spec_.partial.string(), std::move(*opened).error());
        end_ = End::Fatal;
        decided_ = true;
        return false;
    }
    file_.emplace(std::move(*opened).value());
    accepted_ = true;
    received_ = hasher_.bytes();
    synced_from_ = received_;
    if (head.content_length) expected_end_ = *head.content_length + hasher_.bytes();
    // A durable file is synced when it is closed, which is not for the
    // receive path: that goes to the job too.
    inline_ = !spec_.durable && head.content_length && *head.content_length <= kInlineBody;
    // A large game file bypasses the page cache: the batch's sync then has
    // nothing of it left to write, and copying it into the cache cost more CPU
    // time than receiving it.
    if (spec_.write_back && head.content_length && *head.content_length >= kWriteDirectFrom) {
        file_->write_directly_from(hasher_.bytes());
    }
    return true;
}

bool Attempt::consume(std::string_view piece, bool write) {
    if (write_failed_) return false;
    if (!write) {
        hasher_.feed(piece);
        return true;
    }
    if (auto w = write_and_check(piece); !w) {
        write_failed_ = true;
        fatal_ = UpdateError::disk(spec_.partial.string(), std::move(w).error());
        return false;
    }
    if (progress_) progress_(piece.size(), hasher_.bytes(), expected_end_);
    if (spec_.write_back && !file_->writes_directly() &&
        hasher_.bytes() - synced_from_ >= kWriteBackStep) {
        file_->start_write_back(synced_from_, hasher_.bytes() - synced_from_);
        synced_from_ = hasher_.bytes();
    }
    return true;
}

Result<void, IoError> Attempt::write_and_check(std::string_view piece) {
    if (!file_->writes_directly()) {
        auto written = file_->write(piece);
        if (written) hasher_.feed(piece);
        return written;
    }
    // A direct write waits for the disk, about as long as the checks take the
    // piece: the two run side by side (a file that arrives faster than one
    // thread writes and checks it would otherwise hold its transfer back).
    std::promise<Result<void, IoError>> done;
    auto written = done.get_future();
    asio::post(direct_writers(), [&] { done.set_value(file_->write(piece)); });
    hasher_.feed(piece);
    return written.get();
}

http::BodySink::Take Attempt::on_data(std::string_view piece) {
    // Past the stated size the file cannot pass its check: the piece is fed to
    // the checks (for the CRC the failure names) but never reaches the file.
    const bool past = spec_.max_size &&
                      (received_ > *spec_.max_size || piece.size() > *spec_.max_size - received_);
    if (inline_) return take_small_piece(piece, past);

    // The slices that this piece fills: each takes a place of the budget.
    const std::size_t filled = past ? 0 : ((current_ ? current_->size : 0) + piece.size()) / kSlice;
    if (const Take room = take_places(filled); room != Take::Accept) return room;
    std::vector<std::unique_ptr<Slice>> full;
    if (past) {
        gather_oversized(piece, full);
    } else {
        received_ += piece.size();
        fill_slices(piece, full);
    }
    queue_slices(full, past);
    return past ? Take::Stop : Take::Accept;
}

http::BodySink::Take Attempt::take_small_piece(std::string_view piece, bool past) {
    // The usual case: the whole body in one piece, which goes to the file
    // and the checks as it is, without a copy.
    if (!current_ && !past && received_ + piece.size() == expected_end_) {
        received_ += piece.size();
        if (consume(piece, true)) return Take::Accept;
        std::lock_guard lock(mutex_);
        end_ = End::Fatal;
        decided_ = true;
        return Take::Stop;
    }
    if (!current_) {
        // Gathered in a slice (kInlineBody fits one): only the pages the
        // body touches are in use, and the slice is used again.
        current_ = std::make_unique<Slice>();
        current_->data = slice_pool().take();
    }
    if (past || piece.size() > kSlice - current_->size) {
        // (A body longer than it said it would be is past its own length.)
        hasher_.feed(std::string_view(current_->data.get(), current_->size));
        hasher_.feed(piece);
        current_.reset();
        end_ = End::Oversized;
        decided_ = true;
        return Take::Stop;
    }
    std::memcpy(current_->data.get() + current_->size, piece.data(), piece.size());
    current_->size += piece.size();
    received_ += piece.size();
    return Take::Accept;
}

http::BodySink::Take Attempt::take_places(std::size_t filled) {
    std::lock_guard lock(mutex_);
    if (write_failed_) return Take::Stop;
    if (queue_.size() >= kMaxQueued) {
        held_ = true;
        return Take::Hold;
    }
    const std::size_t own = std::min(filled, granted_);
    if (filled > own && !queue_budget().take(filled - own, weak_from_this())) {
        held_for_budget_ = true;
        return Take::Hold;
    }
    granted_ -= own;
    return Take::Accept;
}

void Attempt::gather_oversized(std::string_view piece, std::vector<std::unique_ptr<Slice>>& full) {
    if (current_) {
        queue_budget().force();
        current_->counted = true;
        full.push_back(std::move(current_));
    }
    auto over = std::make_unique<Slice>();
    over->data = SlicePool::allocate(piece.size());
    std::memcpy(over->data.get(), piece.data(), piece.size());
    over->size = piece.size();
    over->write = false;
    full.push_back(std::move(over));
}

void Attempt::fill_slices(std::string_view piece, std::vector<std::unique_ptr<Slice>>& full) {
    while (!piece.empty()) {
        if (!current_) {
            current_ = std::make_unique<Slice>();
            current_->data = slice_pool().take();
        }
        const std::size_t n = std::min(piece.size(), kSlice - current_->size);
        std::memcpy(current_->data.get() + current_->size, piece.data(), n);
        current_->size += n;
        piece.remove_prefix(n);
        if (current_->size == kSlice) {
            current_->counted = true;
            full.push_back(std::move(current_));
        }
    }
}

void Attempt::queue_slices(std::vector<std::unique_ptr<Slice>>& full, bool past) {
    if (full.empty()) return;
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        for (auto& s : full) queue_.push_back(std::move(s));
        if (past) {
            end_ = End::Oversized;
            decided_ = true;
        }
        if (!job_running_) job_running_ = post = true;
    }
    if (post) post_job();
}

void Attempt::on_end(std::optional<http::Error> error) {
    {
        std::lock_guard lock(mutex_);
        if (!decided_) {
            decided_ = true;
            if (error) {
                failure_ = error->text();
            } else if (accepted_) {
                end_ = End::Finished;
            } else {
                failure_ = "a resposta terminou sem corpo";
            }
        }
    }
    if (!accepted_) {
        finish();
        return;
    }
    if (inline_) {
        // The whole body at once: one write, one pass of the checks.
        if (current_) {
            if (!consume(std::string_view(current_->data.get(), current_->size), true)) {
                std::lock_guard lock(mutex_);
                end_ = End::Fatal;
            }
            current_.reset();
        }
        close_file();
        finish();
        return;
    }
    bool post = false;
    if (current_) {
        queue_budget().force();
        current_->counted = true;
    }
    {
        std::lock_guard lock(mutex_);
        if (current_) queue_.push_back(std::move(current_));
        ended_ = true;
        if (!job_running_) job_running_ = post = true;
    }
    if (post) post_job();
}

void Attempt::close_file() {
    if (!file_) return;
    // A small file's write-back is left to the sync of its batch, which sends
    // the data of many files to the disk at once: starting it alone costs a
    // call and a request to the disk for a few KiB.
    const std::uint64_t unsynced = hasher_.bytes() - synced_from_;
    if (spec_.write_back && !write_failed_ && unsynced >= kWriteBackAlone) {
        file_->start_write_back(synced_from_, unsynced);
    }
    auto closed = file_->close(spec_.durable);
    file_.reset();
    if (!closed && !fatal_) {
        fatal_ = UpdateError::disk(spec_.partial.string(), std::move(closed).error());
        end_ = End::Fatal;
    }
}

void Attempt::post_job() {
    // A job that the pool drops unrun (it is shutting down) still ends the
    // attempt, so that nobody waits for it for ever.
    struct Job {
        std::shared_ptr<Attempt> self;
        bool ran = false;
        ~Job() {
            if (ran || !self) return;
            std::vector<std::unique_ptr<Slice>> dropped;
            {
                std::lock_guard lock(self->mutex_);
                dropped.swap(self->queue_);
                self->job_running_ = false;
                self->write_failed_ = true;
            }
            dropped.clear();  // (gives their places back, outside the lock)
            if (!self->fatal_) {
                self->fatal_ = UpdateError::disk(
                    self->spec_.partial.string(),
                    IoError::other("task was cancelled: the runtime is shutting down"));
            }
            self->end_ = End::Fatal;
            self->file_.reset();
            self->finish();
        }
    };
    auto job = std::make_shared<Job>();
    job->self = shared_from_this();
    rt::runtime().post_blocking([job] {
        job->ran = true;
        job->self->run_job();
    });
}

void Attempt::run_job() {
    for (;;) {
        std::unique_ptr<Slice> slice;
        bool resume = false;
        bool last = false;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                if (!ended_) {
                    job_running_ = false;
                    return;
                }
                last = true;
            } else {
                slice = std::move(queue_.front());
                queue_.erase(queue_.begin());
                if (held_ && queue_.size() < kMaxQueued / 2 + 1) {
                    // Resumed with a place of the budget for the piece that
                    // curl offers again, or once one is free.
                    held_ = false;
                    if (queue_budget().take(1, weak_from_this())) {
                        ++granted_;
                        resume = true;
                    } else {
                        held_for_budget_ = true;
                    }
                }
            }
        }
        if (last) {
            close_file();
            finish();
            return;
        }
        if (resume && !write_failed_) {
            std::lock_guard lock(mutex_);
            resume_locked();
        }
        if (!consume(std::string_view(slice->data.get(), slice->size), slice->write) &&
            slice->write) {
            // The disk refused: the transfer ends, and what is left is dropped.
            std::lock_guard lock(mutex_);
            end_ = End::Fatal;
            decided_ = true;
            if (fetch_) {
                fetch_->cancel();
            } else {
                cancel_asked_ = true;
            }
        }
    }
}

rt::Task<AttemptOutcome> run_attempt(http::Client& client, const DownloadSpec& spec,
                                     const std::string& url, FileHasher& hasher,
                                     const DownloadProgress& progress,
                                     std::optional<PartFile>& fresh) {
    http::Headers headers;
    const std::uint64_t offset = hasher.bytes();
    if (offset > 0) headers.add("Range", "bytes=" + std::to_string(offset) + "-");
    auto attempt =
        std::make_shared<Attempt>(spec, url, std::move(hasher), progress, std::move(fresh));
    attempt->start(client, headers);
    co_await attempt->wait();
    hasher = attempt->take_hasher();
    fresh = attempt->take_fresh();
    switch (attempt->end()) {
        case Attempt::End::Fatal:
            co_return attempt->take_fatal();
        case Attempt::End::Finished:
            co_return AttemptFinished{};
        case Attempt::End::Oversized:
            co_return AttemptFinished{.oversized = true};
        case Attempt::End::Failed:
            break;
    }
    co_return AttemptRetry{attempt->failure()};
}

}  // namespace talmor::updater
