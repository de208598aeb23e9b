// The async runtime: a worker pool (one thread per core) that runs the command
// tasks and all network traffic as C++20 coroutines on asio, a separate pool for
// blocking work (file scans, decompression, file operations), timer waits, a
// fixed-schedule ticker and an asynchronous lock.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/result.h"

namespace talmor::rt {

using Clock = std::chrono::steady_clock;

template <class T = void>
using Task = asio::awaitable<T>;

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

// The two thread pools. One process-wide instance serves the launcher
// (`runtime()`); tests may make their own.
class Runtime {
  public:
    // `workers` = 0 means one thread per core.
    explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 32);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return workers_.get_executor(); }

    // Queues `job` on the blocking pool. When the pool has been stopped the job
    // is dropped at once, unrun.
    void post_blocking(std::function<void()> job);

    // Runs `task` on the worker pool; nobody waits for it. An exception that
    // escapes the task is a programming error and ends the process.
    void spawn(Task<void> task);

    // Stops the blocking pool: work running there finishes, queued work is
    // dropped and the tasks awaiting it learn that it did not complete.
    void stop_blocking();

    // Stops the blocking pool, then the workers; tasks still suspended are
    // destroyed with the runtime. Idempotent; the destructor calls it.
    void shutdown();

  private:
    asio::thread_pool workers_;
    std::mutex blocking_mutex_;
    std::unique_ptr<asio::thread_pool> blocking_;  // null once stopped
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

// Suspends the calling task until `deadline`.
Task<void> sleep_until(Clock::time_point deadline);

// A fixed-schedule ticker: tick n (n = 0, 1, 2, …) completes at start + n × period,
// the first one therefore at once. A tick that is late does not move the
// schedule: the ticks it fell behind complete one after another without waiting,
// so no tick is ever skipped.
class Ticker {
  public:
    explicit Ticker(Clock::duration period, Clock::time_point start = Clock::now())
        : period_(period), start_(start) {}

    // Waits for the next tick and returns its number.
    Task<std::uint64_t> tick();

    Clock::time_point deadline(std::uint64_t n) const { return start_ + period_ * n; }

  private:
    Clock::duration period_;
    Clock::time_point start_;
    std::uint64_t next_ = 0;
};

// Why a blocking call did not complete: the pool stopped before it ran, or the
// function threw.
struct NotCompleted {
    std::string text;
};

template <class T>
using BlockingResult = Result<T, NotCompleted>;

namespace detail {

template <class R, class Handler>
class BlockingCall {
  public:
    explicit BlockingCall(Handler h)
        : handler_(std::move(h)),
          work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;

    // Dropped without having run: the pool was stopped under it.
    ~BlockingCall() {
        if (!done_) complete(err(NotCompleted{"task was cancelled: the runtime is shutting down"}));
    }

    template <class F>
    void run(F& f) {
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                f();
                complete(BlockingResult<R>(std::monostate{}));
            } else {
                complete(BlockingResult<R>(f()));
            }
        } catch (const std::exception& e) {
            complete(err(NotCompleted{std::string("task panicked: ") + e.what()}));
        } catch (...) {
            complete(err(NotCompleted{"task panicked"}));
        }
    }

  private:
    void complete(BlockingResult<R> result) {
        done_ = true;
        auto ex = work_.get_executor();
        asio::post(ex, [h = std::move(handler_), r = std::move(result)]() mutable {
            std::move(h)(std::move(r));
        });
        work_.reset();
    }

    Handler handler_;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
    bool done_ = false;
};

template <class F>
using BlockingValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                         std::invoke_result_t<F&>>;

}  // namespace detail

// Runs `f` on the blocking pool of `rt` and resumes the caller on its own
// executor with f's result, or with NotCompleted when the pool was stopped
// before `f` ran or `f` threw. A void function gives std::monostate.
template <class F>
Task<BlockingResult<detail::BlockingValue<F>>> run_blocking(Runtime& rt, F f) {
    using R = detail::BlockingValue<F>;
    return asio::async_initiate<const asio::use_awaitable_t<>, void(BlockingResult<R>)>(
        [&rt](auto handler, F fn) {
            using Call = detail::BlockingCall<R, decltype(handler)>;
            auto call = std::make_shared<Call>(std::move(handler));
            // std::function wants a copyable callable: share the function.
            auto shared_fn = std::make_shared<F>(std::move(fn));
            rt.post_blocking([call = std::move(call), shared_fn]() { call->run(*shared_fn); });
        },
        asio::use_awaitable, std::move(f));
}

// The same on the process-wide runtime's blocking pool.
template <class F>
Task<BlockingResult<detail::BlockingValue<F>>> run_blocking(F f) {
    return run_blocking(runtime(), std::move(f));
}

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

// An asynchronous mutual-exclusion lock: a caller that waits suspends its task
// and holds no thread. Waiters are served in arrival order; the lock passes
// straight from the releasing owner to the first waiter.
class AsyncMutex {
  public:
    class Guard {
      public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }
        bool owns_lock() const { return m_ != nullptr; }

      private:
        AsyncMutex* m_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits until the lock is free and takes it; the guard gives it back.
    Task<Guard> lock();

    // Takes the lock only when it is free at once.
    bool try_lock();

    // Callers suspended in lock() at this moment.
    std::size_t waiting() const;

  private:
    void unlock();

    mutable std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::function<void()>> waiters_;
};

}  // namespace talmor::rt
