#include "base/runtime.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace talmor::rt {

namespace {

std::size_t worker_count(std::size_t asked) {
    if (asked != 0) return asked;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : workers_(worker_count(workers)),
      blocking_(std::make_unique<asio::thread_pool>(blocking_threads == 0 ? 1 : blocking_threads)) {
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::spawn(Task<void> task) {
    asio::co_spawn(workers_, std::move(task), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "fatal: a task failed: %s\n", ex.what());
        } catch (...) {
            std::fprintf(stderr, "fatal: a task failed\n");
        }
        std::abort();
    });
}

void Runtime::post_blocking(std::function<void()> job) {
    std::lock_guard lock(blocking_mutex_);
    if (blocking_) asio::post(*blocking_, std::move(job));
    // else: `job` is destroyed unrun on return, which tells its caller.
}

void Runtime::stop_blocking() {
    std::unique_ptr<asio::thread_pool> pool;
    {
        std::lock_guard lock(blocking_mutex_);
        pool = std::move(blocking_);
    }
    if (!pool) return;
    // Running jobs finish; the queued ones are destroyed with the pool, and each
    // dropped call wakes its waiting task (on the workers) with NotCompleted.
    pool->stop();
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

Runtime& runtime() {
    static Runtime* const instance = new Runtime();
    return *instance;
}

Task<void> sleep(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<std::uint64_t> Ticker::tick() {
    const std::uint64_t n = next_++;
    const Clock::time_point due = deadline(n);
    if (Clock::now() < due) co_await sleep_until(due);
    co_return n;
}

bool AsyncMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    if (try_lock()) co_return Guard(this);
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
            auto resume = make_resumer(std::move(handler));
            {
                std::lock_guard lock(mutex_);
                if (locked_) {
                    waiters_.push_back(std::move(resume));
                    return;
                }
                locked_ = true;
            }
            resume();  // freed meanwhile: it is ours
        },
        asio::use_awaitable);
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    std::function<void()> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    next();  // ownership passes to the first waiter; locked_ stays set
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace talmor::rt
