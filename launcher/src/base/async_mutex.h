// An asynchronous lock for tasks.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "base/runtime_core.h"

namespace talmor::rt {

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
