/*
 * The state is locked_ and a first-in, first-out queue of resume callbacks, both under mutex_.
 * lock takes a free lock at once or queues a resumer. unlock, reached through Guard, hands
 * ownership straight to the first queued waiter without clearing locked_.
 */
#include "base/async_mutex.h"

namespace talmor::rt {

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
                // Checked again under mutex_, since the lock may have been freed between try_lock
                // and here.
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
    // Called after mutex_ is released, since whatever it runs may call back into try_lock or
    // unlock, which take mutex_.
    next();  // ownership passes to the first waiter; locked_ stays set
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace talmor::rt
