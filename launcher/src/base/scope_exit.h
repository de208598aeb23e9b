// A clean-up that runs when its scope ends, however it ends (a return, an
// error passed on, an exception), unless released first.
#pragma once

#include <utility>

namespace talmor {

template <class F>
class [[nodiscard]] ScopeExit {
  public:
    explicit ScopeExit(F clean_up) : clean_up_(std::move(clean_up)) {}
    ~ScopeExit() {
        if (armed_) clean_up_();
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

    // The clean-up will not run.
    void release() { armed_ = false; }

  private:
    F clean_up_;
    bool armed_ = true;
};

}  // namespace talmor
