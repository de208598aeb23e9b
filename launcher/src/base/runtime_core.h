// The async runtime: one worker thread that runs the command
// tasks and all network traffic as C++20 coroutines on asio, the one rule for
// an exception that escapes a task, timer waits, a fixed-schedule ticker and the
// wake-up of a suspended task from any thread. The blocking pool's calls are in
// base/blocking_pool.h, the asynchronous lock in base/async_mutex.h.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace talmor::rt {

using Clock = std::chrono::steady_clock;

template <class T = void>
using Task = asio::awaitable<T>;

// A coroutine takes no defaulted by-value argument: g++ 12 destroys such an
// argument twice. Where callers want the default, an overload without the
// argument passes it explicitly. (A lambda temporary inside a co_await
// expression is destroyed twice as well: such a callable is given a name.)

// Calls a coroutine lambda and keeps the lambda itself, with its captures, alive
// until the coroutine ends. `spawn([&] () -> Task<void> {…}())` would leave the
// coroutine with the captures of a destroyed temporary; `spawn(task_of([&] …))`
// does not.
template <class F>
auto task_of(F f) -> std::invoke_result_t<F&> {
    if constexpr (std::is_void_v<typename std::invoke_result_t<F&>::value_type>) {
        co_await f();
    } else {
        co_return co_await f();
    }
}

// What becomes of an exception that escapes a task nobody waits for: it is a
// programming error, so its text goes to standard error and the process ends.
// Every task spawned without a waiter follows this one rule.
[[noreturn]] void task_escaped(std::exception_ptr e);

// Runs `task` on `executor` (a pool, a strand); nobody waits for it. An
// exception that escapes it ends the process (task_escaped).
void spawn_on(const asio::any_io_executor& executor, Task<void> task);

// The two thread pools. One process-wide instance serves the launcher
// (`runtime()`); tests may make their own.
class Runtime {
  public:
    // `workers` = 0 means one thread (see runtime.cpp).
    explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 32);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return workers_.get_executor(); }

    // Queues `job` on the blocking pool. When the pool has been stopped the job
    // is dropped at once, unrun.
    void post_blocking(std::function<void()> job);

    // Runs `task` on the worker pool; nobody waits for it (see spawn_on).
    void spawn(Task<void> task);

    // Stops the blocking pool: work running there finishes, queued work is
    // dropped and the tasks awaiting it learn that it did not complete.
    void stop_blocking();

    // Stops the blocking pool, then the workers; tasks still suspended are
    // destroyed with the runtime. Idempotent; the destructor calls it.
    void shutdown();

  private:
    // Under blocking_mutex_: one more thread for the blocking pool.
    void add_blocking_thread();

    asio::thread_pool workers_;
    std::mutex blocking_mutex_;
    // The blocking pool: its threads are started as its jobs need them, up to
    // blocking_max_ (each costs its start-up, and a small update needs few).
    std::unique_ptr<asio::thread_pool> blocking_;  // null once stopped
    std::size_t blocking_max_ = 1;
    std::vector<std::thread> blocking_threads_;
    std::atomic<std::size_t> blocking_jobs_{0};  // posted and not yet done
    bool shut_down_ = false;
};

// The process-wide runtime, created on first use and never destroyed (the
// process ends with it).
Runtime& runtime();

// Spawns a detached task on the process-wide runtime.
inline void spawn(Task<void> task) {
    runtime().spawn(std::move(task));
}

// Runs `task` on `rt` and blocks the calling thread until it ends; for threads
// outside the runtime (start-up code, tests), never for a worker.
namespace detail {
template <class T>
Task<std::optional<T>> as_optional(Task<T> t) {
    co_return co_await std::move(t);
}
}  // namespace detail

template <class T>
T block_on(Runtime& rt, Task<T> task) {
    // std::future wants a default-constructible value: carry it in an optional.
    auto fut =
        asio::co_spawn(rt.executor(), detail::as_optional(std::move(task)), asio::use_future);
    return std::move(*fut.get());
}

inline void block_on(Runtime& rt, Task<void> task) {
    asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// Suspends the calling task for `d`; its thread serves other tasks meanwhile.
Task<void> sleep(Clock::duration d);

// A fixed-schedule ticker: tick n (n = 0, 1, 2, …) completes at start + n × period,
// the first one therefore at once. A tick that is late does not move the
// schedule: the ticks it fell behind complete one after another without waiting,
// so no tick is ever skipped. Used from one strand (or one thread) at a time.
class Ticker {
  public:
    Ticker(asio::any_io_executor executor, Clock::duration period,
           Clock::time_point start = Clock::now())
        : timer_(std::move(executor)), period_(period), start_(start) {}

    // Waits for the next tick and returns its number. A wait that cancel() ends
    // returns early; the caller tells why from its own state.
    Task<std::uint64_t> tick();

    // Ends the wait of a tick() now waiting, if any.
    void cancel() { timer_.cancel(); }

    Clock::time_point deadline(std::uint64_t n) const { return start_ + period_ * n; }

  private:
    asio::steady_timer timer_;
    Clock::duration period_;
    Clock::time_point start_;
    std::uint64_t next_ = 0;
};

// A wake-up that may be fired from any thread: resumes a suspended task on its
// own executor. Built from an asio completion handler of signature void().
template <class Handler>
std::function<void()> make_resumer(Handler h) {
    auto held = std::make_shared<
        std::pair<Handler, asio::executor_work_guard<asio::associated_executor_t<Handler>>>>(
        std::move(h), asio::make_work_guard(asio::get_associated_executor(h)));
    return [held]() {
        auto ex = held->second.get_executor();
        asio::post(ex, [held]() mutable {
            auto handler = std::move(held->first);
            held->second.reset();
            std::move(handler)();
        });
    };
}

// Suspends the task until `ready` holds, checked under `mutex`. Whoever makes it
// hold takes the wake-up left in `waiter` (under the same lock) and fires it.
template <class Pred>
Task<void> wait_until(std::mutex& mutex, std::function<void()>& waiter, Pred ready) {
    {
        std::lock_guard lock(mutex);
        if (ready()) co_return;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [&mutex, &waiter, &ready](auto handler) {
            auto resume = make_resumer(std::move(handler));
            {
                std::lock_guard lock(mutex);
                if (!ready()) {
                    waiter = std::move(resume);
                    return;
                }
            }
            resume();
        },
        asio::use_awaitable);
}

}  // namespace talmor::rt
