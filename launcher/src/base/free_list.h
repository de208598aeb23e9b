// Spare objects kept for reuse, at most a fixed number of them, shared between
// threads. What is not kept, and what is drained, is destroyed by the caller
// outside the list's lock (a destructor may be slow: an unmapping, a clean-up
// of a curl handle).
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace talmor {

template <class T>
class FreeList {
  public:
    // Keeps at most `bound` spares.
    explicit FreeList(std::size_t bound) : bound_(bound) {}
    FreeList(const FreeList&) = delete;
    FreeList& operator=(const FreeList&) = delete;

    // A spare (any of those kept), or nothing when none is kept.
    std::optional<T> take() {
        std::lock_guard lock(mutex_);
        if (spare_.empty()) return std::nullopt;
        std::optional<T> out(std::move(spare_.back()));
        spare_.pop_back();
        return out;
    }

    // Keeps `spare` while fewer than the bound are kept; else it is destroyed
    // here, once the lock is released.
    void give(T spare) {
        {
            std::lock_guard lock(mutex_);
            if (spare_.size() < bound_) {
                spare_.push_back(std::move(spare));
                return;
            }
        }
        // (not kept: `spare` goes as the call returns)
    }

    // Every spare kept, for the caller to destroy; none is kept afterwards.
    std::vector<T> drain() {
        std::vector<T> out;
        std::lock_guard lock(mutex_);
        out.swap(spare_);
        return out;
    }

  private:
    const std::size_t bound_;
    std::mutex mutex_;
    std::vector<T> spare_;
};

}  // namespace talmor
