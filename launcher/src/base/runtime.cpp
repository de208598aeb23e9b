#include "base/runtime_core.h"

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

void task_escaped(std::exception_ptr e) {
    try {
        std::rethrow_exception(std::move(e));
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "fatal: a task failed: %s\n", ex.what());
    } catch (...) {
        std::fprintf(stderr, "fatal: a task failed\n");
    }
    std::abort();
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
    if (Clock::now() < due) {
        timer_.expires_at(due);
        std::error_code cancelled;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    }
    co_return n;
}

}  // namespace talmor::rt
