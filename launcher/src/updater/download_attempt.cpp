#include "updater/download_attempt.h"

#include <fcntl.h>

#include <cstring>
#include <future>
#include <new>
#include <utility>
#include <vector>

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
// costs neither an allocation nor page faults.
class SlicePool {
  public:
    SliceBuffer take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                auto b = std::move(idle_.back());
                idle_.pop_back();
                return b;
            }
        }
        return allocate(kSlice);
    }
    void give(SliceBuffer b) {
        std::lock_guard lock(mutex_);
        if (idle_.size() < kMaxIdle) idle_.push_back(std::move(b));
    }

    static SliceBuffer allocate(std::size_t size) {
        const std::size_t rounded = (size + kBlock - 1) / kBlock * kBlock;
        auto* p = static_cast<char*>(std::aligned_alloc(kBlock, rounded == 0 ? kBlock : rounded));
        if (p == nullptr) throw std::bad_alloc();
        return SliceBuffer(p);
    }

  private:
    static constexpr std::size_t kBlock = PartFile::kBlock;
    static constexpr std::size_t kMaxIdle = 32;
    std::mutex mutex_;
    std::vector<SliceBuffer> idle_;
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

}  // namespace

Attempt::Slice::~Slice() {
    if (data && write) slice_pool().give(std::move(data));
}

Attempt::Attempt(const DownloadSpec& spec, const std::string& url, FileHasher hasher,
                 const DownloadProgress& progress, std::optional<PartFile> fresh)
    : spec_(spec),
      url_(url),
      progress_(progress),
      hasher_(std::move(hasher)),
      fresh_(std::move(fresh)) {}

std::optional<PartFile> Attempt::take_fresh() {
    std::lock_guard lock(mutex_);
    return std::exchange(fresh_, std::nullopt);
}

void Attempt::start(http::Client& client, const http::Headers& headers) {
    auto started = client.fetch(url_, headers, shared_from_this());
    std::lock_guard lock(mutex_);
    if (!started) {
        failure_ = started.error().text();
        decided_ = true;
        done_ = true;  // nothing runs: wait() returns at once
        return;
    }
    fetch_ = std::move(started).value();
    if (cancel_asked_) fetch_->cancel();
}

rt::Task<void> Attempt::wait() {
    {
        std::lock_guard lock(mutex_);
        if (done_) co_return;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
            auto resume = rt::make_resumer(std::move(handler));
            {
                std::lock_guard lock(mutex_);
                if (!done_) {
                    waiter_ = std::move(resume);
                    return;
                }
            }
            resume();
        },
        asio::use_awaitable);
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
    multiplexed_ = head.multiplexed;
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
    if (inline_) {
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

    std::vector<std::unique_ptr<Slice>> full;
    {
        std::unique_lock lock(mutex_);
        if (write_failed_) return Take::Stop;
        if (!multiplexed_ && queue_.size() >= kMaxQueued) {
            held_ = true;
            return Take::Hold;
        }
        if (multiplexed_ && queue_.size() >= kMaxQueuedMultiplexed) {
            room_.wait(lock,
                       [this] { return queue_.size() < kMaxQueuedMultiplexed || write_failed_; });
            if (write_failed_) return Take::Stop;
        }
    }
    if (past) {
        if (current_) full.push_back(std::move(current_));
        auto over = std::make_unique<Slice>();
        over->data = SlicePool::allocate(piece.size());
        std::memcpy(over->data.get(), piece.data(), piece.size());
        over->size = piece.size();
        over->write = false;
        full.push_back(std::move(over));
    } else {
        received_ += piece.size();
        while (!piece.empty()) {
            if (!current_) {
                current_ = std::make_unique<Slice>();
                current_->data = slice_pool().take();
            }
            const std::size_t n = std::min(piece.size(), kSlice - current_->size);
            std::memcpy(current_->data.get() + current_->size, piece.data(), n);
            current_->size += n;
            piece.remove_prefix(n);
            if (current_->size == kSlice) full.push_back(std::move(current_));
        }
    }
    if (!full.empty()) {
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
    return past ? Take::Stop : Take::Accept;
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
            {
                std::lock_guard lock(self->mutex_);
                self->queue_.clear();
                self->job_running_ = false;
                self->write_failed_ = true;
                self->room_.notify_all();
            }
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
                queue_.pop_front();
                room_.notify_all();
                if (held_ && queue_.size() < kMaxQueued / 2 + 1) {
                    held_ = false;
                    resume = true;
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
            if (fetch_) fetch_->resume();
        }
        if (!consume(std::string_view(slice->data.get(), slice->size), slice->write) &&
            slice->write) {
            // The disk refused: the transfer ends, and what is left is dropped.
            std::lock_guard lock(mutex_);
            end_ = End::Fatal;
            decided_ = true;
            room_.notify_all();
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
