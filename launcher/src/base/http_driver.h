// The HTTP client's transfer driver: one thread per client owns a curl multi
// handle and every easy handle of the client; tasks talk to it through a
// command queue (woken with curl_multi_wakeup) and wait on per-transfer state
// that the driver fills from curl's callbacks. Internal to the client.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/http.h"

namespace talmor::http::detail {

using Clock = std::chrono::steady_clock;

// The reader may lag this far behind before the transfer is held back.
constexpr std::size_t kHighWater = 1 << 20;

// An easy handle for a new transfer: one of a finished transfer when there is
// one (a new handle costs its allocations every time), else a new one; nullptr
// when curl cannot make one. A used handle still holds the options of its last
// transfer: the caller sets every option that any transfer sets.
CURL* take_easy();
// Keeps `e`, idle, for a later transfer.
void give_easy(CURL* e);

struct Transfer {
    // Set before the driver sees it; read-only afterwards.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string url;
    bool decoding = false;
    std::optional<Duration> read_timeout;

    // Driver thread only. Until the answer's head is complete, the read time-out
    // runs from the moment the request went out (`sent`); header lines do not
    // restart it. After the head, it runs from the last piece of the body.
    Clock::time_point last_activity{};
    Clock::time_point sent{};
    bool sending = false;  // the request has gone out; the read time-out runs
    bool head_seen = false;
    int building_status = 0;
    Headers building;
    bool saw_redirect = false;

    // Shared, under `mutex`.
    std::mutex mutex;
    bool head_ready = false;
    int status = 0;
    Headers headers;
    std::optional<std::uint64_t> content_length;
    std::string effective_url;
    // (A vector: unlike a deque it allocates nothing while empty, as it stays
    // for a body that goes to a sink.)
    std::vector<std::string> chunks;
    std::size_t buffered = 0;
    bool paused = false;        // the driver is holding the transfer back
    bool resume_asked = false;  // a resume command is on its way
    bool finished = false;
    std::optional<Error> error;  // with finished: how it ended
    bool abandoned = false;      // the reader went away
    std::function<void()> waiter;

    // With a sink, the body goes there instead of `chunks` (driver thread; taken
    // away when its on_end has been called).
    std::shared_ptr<BodySink> sink;
    bool head_delivered = false;

    ~Transfer() {
        if (easy != nullptr) give_easy(easy);
        if (header_list != nullptr) curl_slist_free_all(header_list);
    }

    // Takes the waiter (under the lock) so that it can be fired outside it.
    std::function<void()> take_waiter() { return std::exchange(waiter, nullptr); }
};

// An option a request must not go without (what it may reach and how).
struct Guarded {
    CURLoption option;
    const char* name;  // for the error's detail
    std::variant<long, const char*> value;
};

// Sets each of `options` on `e` in turn; fails with the detail of the first
// that curl refuses ("curl refused CURLOPT_…: <curl's words>").
Result<void, std::string> set_guarded(CURL* e, std::span<const Guarded> options);

// Points the easy handle's header, send and body callbacks at `t`.
void install_callbacks(Transfer& t);

class Driver {
  public:
    Driver() = default;
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Makes the multi handle and starts the thread; false when either fails.
    // With `max_transfers`, at most that many transfers run at once; the others
    // wait their turn in order (0: no limit).
    bool start(std::size_t max_transfers = 0);

    // On the driver's thread: runs `wake` with others a little later (see
    // defer_wake in http.h). Elsewhere: false, and nothing is kept.
    static bool defer(std::function<void()>& wake);

    void add(std::shared_ptr<Transfer> t);
    void resume(std::shared_ptr<Transfer> t);
    void abandon(std::shared_ptr<Transfer> t);

    std::size_t active() const { return active_.load(); }

    // Ends a transfer with `e` and wakes its reader.
    static void fail(Transfer& t, Error e);
    // Tells the sink, if any, how the transfer ended; once.
    static void end_sink(Transfer& t, std::optional<Error> e);
    // Hands the sink the head, once; false when it wants no body.
    static bool deliver_head(Transfer& t);
    // Under t.mutex: makes the answer collected so far the response's head.
    static void publish_head_locked(Transfer& t);

  private:
    void command(std::function<void(Driver&)> c);
    void run();
    // After the multi handle has failed: no transfer runs any more; commands
    // are still taken (a new transfer fails at once) until the driver stops.
    void run_broken(CURLMcode code, const char* call);
    void start_transfer(std::shared_ptr<Transfer> t);
    // Starts waiting transfers while there is room.
    void start_waiting();
    // Runs the deferred wakes.
    void wake_deferred();
    void resume_transfer(Transfer& t);
    void drop_transfer(CURL* easy);
    void complete(CURL* easy, CURLcode code);
    // Takes `easy` off the multi handle and out of the live transfers.
    std::shared_ptr<Transfer> retire(CURL* easy);
    // Ends a live transfer with `detail`: a Request error before its head, a
    // Body error after it.
    void end_live(CURL* easy, const char* detail);
    int check_read_timeouts();

    mutable std::mutex mutex_;
    std::condition_variable commands_ready_;  // only waited on once broken
    std::vector<std::function<void(Driver&)>> commands_;
    // The commands being run (driver thread only), kept with their room
    // between two rounds.
    std::vector<std::function<void(Driver&)>> todo_;
    bool stopping_ = false;
    std::atomic<bool> broken_{false};
    std::atomic<bool> polling_{false};  // the driver waits in curl_multi_poll (see command)
    std::string broken_detail_;         // driver thread only
    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> live_;  // driver thread only
    std::atomic<std::size_t> active_{0};
    std::size_t max_transfers_ = 0;                  // set before the thread starts
    std::deque<std::shared_ptr<Transfer>> waiting_;  // driver thread only
    // Driver thread only: wakes kept for later, and when the first was kept.
    std::vector<std::function<void()>> deferred_;
    Clock::time_point deferred_since_{};
};

}  // namespace talmor::http::detail
