// Calls on the runtime's blocking pool (file scans, decompression, file
// operations) from a task, which waits for them without holding a worker.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/result.h"
#include "base/runtime_core.h"

namespace talmor::rt {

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
            complete(err(NotCompleted{std::string("task failed: ") + e.what()}));
        } catch (...) {
            complete(err(NotCompleted{"task failed"}));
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

}  // namespace talmor::rt
