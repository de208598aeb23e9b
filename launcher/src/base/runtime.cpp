#include "base/fatal.h"
#include "base/runtime_core.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace talmor::rt {

namespace {

// Workers only run tasks between their waits: transfers, disk work and timers
// are done elsewhere (the HTTP driver, the blocking pool, asio's own reactor),
// and the download phase runs on one strand. So one worker is enough, and a
// second one costs: asio wakes an idle worker for every handler posted while
// another runs (a strand's next batch, a task started), so two workers took
// turns on the download strand, one wake-up per file, about a tenth of the CPU
// time of a download of many small files (and more with a worker per core).
std::size_t worker_count(std::size_t asked) {
    return asked != 0 ? asked : 1;
}

}  // namespace

// The blocking pool has no threads of its own (asio starts a pool's threads
// all at once: 32 of them cost a small update a few per cent of its CPU time);
// threads attach to it as the jobs in flight outnumber them. The first one
// starts at once, so that a pool that cannot start fails here, as asio's did.
Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : workers_(worker_count(workers)),
      blocking_(std::make_unique<asio::thread_pool>(0)),
      blocking_max_(blocking_threads == 0 ? 1 : blocking_threads) {
    std::lock_guard lock(blocking_mutex_);
    add_blocking_thread();
    if (blocking_threads_.empty()) {
        blocking_.reset();
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "blocking pool");
    }
}

void Runtime::add_blocking_thread() {
    // Like asio's own pool threads, it takes no signals.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
        blocking_threads_.emplace_back([pool = blocking_.get()] { pool->attach(); });
    } catch (const std::system_error&) {
        // Fewer threads: the jobs wait for the ones there are.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Runtime::~Runtime() {
    shutdown();
}

void task_escaped(std::exception_ptr e) {
    try {
        std::rethrow_exception(std::move(e));
    } catch (const std::exception& ex) {
        fatal(std::string("fatal: a task failed: ") + ex.what());
    } catch (...) {
    }
    fatal("fatal: a task failed");
}

void spawn_on(const asio::any_io_executor& executor, Task<void> task) {
    asio::co_spawn(executor, std::move(task), [](std::exception_ptr e) {
        if (e) task_escaped(std::move(e));
    });
}

void Runtime::spawn(Task<void> task) {
    spawn_on(executor(), std::move(task));
}

void Runtime::post_blocking(std::function<void()> job) {
    std::lock_guard lock(blocking_mutex_);
    // Stopped: `job` is destroyed unrun on return, which tells its caller.
    if (!blocking_) return;
    const std::size_t jobs = ++blocking_jobs_;
    if (jobs > blocking_threads_.size() && blocking_threads_.size() < blocking_max_) {
        add_blocking_thread();
    }
    asio::post(*blocking_, [this, job = std::move(job)] {
        job();
        --blocking_jobs_;
    });
}

void Runtime::stop_blocking() {
    std::unique_ptr<asio::thread_pool> pool;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(blocking_mutex_);
        pool = std::move(blocking_);
        threads.swap(blocking_threads_);
    }
    if (!pool) return;
    // Running jobs finish; the queued ones are destroyed with the pool, and each
    // dropped call wakes its waiting task (on the workers) with NotCompleted.
    pool->stop();
    for (auto& t : threads) t.join();
    pool->join();
}

void Runtime::shutdown() {
    stop_blocking();
    {
        std::lock_guard lock(blocking_mutex_);
        if (shut_down_) return;
        shut_down_ = true;
    }
    workers_.stop();
    workers_.join();
}

namespace {

// The process's threads allocate and free the same large blocks over and over
// (curl's 256 KiB receive buffer, for one, lives as long as one transfer).
// glibc's default gives the freed top of a thread's heap back to the kernel as
// soon as it passes twice the largest block freed, and the next transfer
// faults the pages in again: with many small transfers, several per cent of
// the process's time (madvise, the TLB flushes it sends to every core, nine
// page faults per file). Keeping up to 16 MiB free per heap, and blocks up to
// 4 MiB on the heap rather than in mappings of their own, costs at most that
// much memory.
void keep_freed_memory() {
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
}

}  // namespace

Runtime& runtime() {
    static Runtime* const instance = [] {
        keep_freed_memory();
        return new Runtime();
    }();
    return *instance;
}

Task<void> sleep(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<std::uint64_t> Ticker::tick() {
    const std::uint64_t n = next_++;
    const Clock::time_point due = deadline(n);
    if (Clock::now() < due) {
        timer_.expires_at(due);
        std::error_code cancelled;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    }
    co_return n;
}

}  // namespace talmor::rt
