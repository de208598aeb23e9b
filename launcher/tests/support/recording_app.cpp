/*
 * Records emitted events and exit requests in order under one mutex, and wakes waiters through a
 * condition variable after each append. The getters return copies. The wait methods block until a
 * matching record appears or the timeout passes.
 */
#include "support/recording_app.h"

namespace talmor::testing {

void RecordingApp::emit(std::string_view name, std::string payload_json) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(RecordedEvent{std::string(name), std::move(payload_json)});
    }
    // The notify comes after the lock is released, so woken waiters do not block on it straight
    // away.
    changed_.notify_all();
}

void RecordingApp::request_exit(int code) {
    {
        std::lock_guard lock(mutex_);
        exits_.push_back(code);
    }
    changed_.notify_all();
}

std::vector<RecordedEvent> RecordingApp::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<RecordedEvent> RecordingApp::events_named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_) {
        if (e.name == name) out.push_back(e);
    }
    return out;
}

std::vector<int> RecordingApp::exit_requests() const {
    std::lock_guard lock(mutex_);
    return exits_;
}

std::optional<RecordedEvent> RecordingApp::wait_for_event(std::string_view name,
                                                          std::chrono::milliseconds timeout,
                                                          std::size_t count) const {
    std::unique_lock lock(mutex_);
    std::optional<RecordedEvent> found;
    // count is 1-based, e.g. 2 waits for the second event of that name, and 0 never matches; the
    // predicate rescans all events on each wakeup.
    changed_.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& e : events_) {
            if (e.name == name && ++seen == count) {
                found = e;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<int> RecordingApp::wait_for_exit(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !exits_.empty(); })) return std::nullopt;
    // The first exit code is returned even when several were requested.
    return exits_.front();
}

}  // namespace talmor::testing
