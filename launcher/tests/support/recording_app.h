// An AppHandle for tests: records every event (name and JSON payload) and every
// exit request, from any thread, and lets a test wait for them with a time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.h"

namespace talmor::testing {

struct RecordedEvent {
    std::string name;
    std::string payload;  // JSON text
};

class RecordingApp : public AppHandle {
  public:
    void emit(std::string_view name, std::string payload_json) override;
    void request_exit(int code) override;

    // Copies of what was recorded so far, in order of arrival.
    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> events_named(std::string_view name) const;
    std::vector<int> exit_requests() const;

    // Waits until at least `count` events named `name` have arrived; returns the
    // `count`-th of them, or nothing after `timeout`.
    std::optional<RecordedEvent> wait_for_event(std::string_view name,
                                                std::chrono::milliseconds timeout,
                                                std::size_t count = 1) const;

    // Waits for the first exit request; its code, or nothing after `timeout`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
    std::vector<int> exits_;
};

}  // namespace talmor::testing
