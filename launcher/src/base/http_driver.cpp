#include "base/http_driver.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/ascii.h"
#include "base/free_list.h"

namespace talmor::http::detail {

namespace {

bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::uint64_t> parse_length(std::string_view v) {
    v = trim_ascii(v);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
    return n;
}

struct EasyCleanup {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

// Easy handles of finished transfers, for the next ones: a new handle costs
// its allocations every time. A handle keeps the options of its last transfer
// (curl_easy_reset, which would clear them, cost a small file more than its
// request): Client::prepare sets every option that any transfer sets.
constexpr std::size_t kMaxSpareEasy = 128;

FreeList<EasyHandle>& easy_pool() {
    static auto* const pool = new FreeList<EasyHandle>(kMaxSpareEasy);
    return *pool;
}

}  // namespace

CURL* take_easy() {
    if (std::optional<EasyHandle> spare = easy_pool().take()) return spare->release();
    return curl_easy_init();
}

void give_easy(CURL* e) {
    easy_pool().give(EasyHandle(e));
}

// ---------------------------------------------------------------------------

Driver::~Driver() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    commands_ready_.notify_one();
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    for (auto& [easy, t] : live_) {
        curl_multi_remove_handle(multi_, easy);
        fail(*t, Error{Error::Kind::Request, t->url, "client shut down"});
    }
    live_.clear();
    for (auto& t : waiting_) fail(*t, Error{Error::Kind::Request, t->url, "client shut down"});
    waiting_.clear();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

namespace {

// The driver whose thread this is, if any.
thread_local Driver* current_driver = nullptr;

// Wakes that a transfer's end sends to a waiting task are kept and sent
// together: a download of many small files woke its task once per file, and a
// wake-up of a sleeping thread costs more than a small file's bookkeeping.
// At most kDeferredWakes are kept, none longer than kWakeDelay.
constexpr std::size_t kDeferredWakes = 16;
constexpr auto kWakeDelay = std::chrono::milliseconds(1);

}  // namespace

bool Driver::defer(std::function<void()>& wake) {
    Driver* d = current_driver;
    if (d == nullptr) return false;
    if (d->deferred_.empty()) d->deferred_since_ = Clock::now();
    d->deferred_.push_back(std::move(wake));
    return true;
}

void Driver::wake_deferred() {
    std::vector<std::function<void()>> wakes;
    wakes.swap(deferred_);
    for (auto& w : wakes) w();
}

bool Driver::start(std::size_t max_transfers) {
    max_transfers_ = max_transfers;
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return false;
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void Driver::add(std::shared_ptr<Transfer> t) {
    command([t = std::move(t)](Driver& d) mutable { d.start_transfer(std::move(t)); });
}

void Driver::resume(std::shared_ptr<Transfer> t) {
    command([t = std::move(t)](Driver& d) { d.resume_transfer(*t); });
}

void Driver::abandon(std::shared_ptr<Transfer> t) {
    command([t = std::move(t)](Driver& d) { d.drop_transfer(t->easy); });
}

void Driver::fail(Transfer& t, Error e) {
    std::function<void()> w;
    {
        std::lock_guard lock(t.mutex);
        if (t.finished) return;
        t.finished = true;
        t.error = e;
        w = t.take_waiter();
    }
    if (w) w();
    end_sink(t, std::move(e));
}

void Driver::end_sink(Transfer& t, std::optional<Error> e) {
    if (std::shared_ptr<BodySink> sink = std::move(t.sink)) sink->on_end(std::move(e));
}

bool Driver::deliver_head(Transfer& t) {
    if (!t.sink || t.head_delivered) return true;
    t.head_delivered = true;
    Head h;
    {
        std::lock_guard lock(t.mutex);
        h.status = t.status;
        h.content_length = t.content_length;
    }
    h.headers = &t.headers;  // written only while the head is published
    long version = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
    h.multiplexed = version >= CURL_HTTP_VERSION_2_0;
    return t.sink->on_head(h);
}

void Driver::publish_head_locked(Transfer& t) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    t.status = t.building_status != 0 ? t.building_status : static_cast<int>(code);
    t.headers = std::move(t.building);
    t.building.clear();
    t.content_length.reset();
    if (auto v = t.headers.get("Content-Length")) t.content_length = parse_length(*v);
    if (t.decoding && t.headers.get("Content-Encoding")) t.content_length.reset();
    // Only a Response tells the address that answered; a sink never asks.
    if (!t.sink) {
        char* eff = nullptr;
        curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &eff);
        t.effective_url = eff != nullptr ? eff : t.url;
    }
    t.head_ready = true;
    t.head_seen = true;
    t.last_activity = Clock::now();
}

void Driver::command(std::function<void(Driver&)> c) {
    {
        std::lock_guard lock(mutex_);
        commands_.push_back(std::move(c));
    }
    if (broken_) {
        commands_ready_.notify_one();
    } else if (polling_.exchange(false)) {
        // The driver is waiting in curl_multi_poll, or about to: wake it. A
        // driver at work finds the command when its loop comes round.
        curl_multi_wakeup(multi_);
    }
}

void Driver::run() {
    current_driver = this;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            todo_.swap(commands_);
        }
        for (auto& c : todo_) c(*this);
        todo_.clear();

        int running = 0;
        CURLMcode mc = curl_multi_perform(multi_, &running);
        if (mc != CURLM_OK) return run_broken(mc, "curl_multi_perform");
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg == CURLMSG_DONE) complete(msg->easy_handle, msg->data.result);
        }
        int wait_ms = check_read_timeouts();
        start_waiting();
        if (!deferred_.empty()) {
            // Nothing else under way, enough kept, or kept long enough.
            const auto kept = Clock::now() - deferred_since_;
            if (live_.empty() || deferred_.size() >= kDeferredWakes || kept >= kWakeDelay) {
                wake_deferred();
            } else {
                const auto left_ms =
                    std::chrono::ceil<std::chrono::milliseconds>(kWakeDelay - kept).count();
                wait_ms = std::min(wait_ms, static_cast<int>(std::max<long long>(1, left_ms)));
            }
        }
        // Tell command() to wake the poll, then look for commands once more:
        // either it sees the flag or this sees its command.
        polling_ = true;
        {
            std::lock_guard lock(mutex_);
            if (!commands_.empty() || stopping_) {
                polling_ = false;
                continue;
            }
        }
        mc = curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
        polling_ = false;
        if (mc != CURLM_OK) return run_broken(mc, "curl_multi_poll");
    }
    wake_deferred();
}

void Driver::run_broken(CURLMcode code, const char* call) {
    broken_detail_ = std::string(call) + ": " + curl_multi_strerror(code);
    broken_ = true;
    std::vector<CURL*> easies;
    easies.reserve(live_.size());
    for (const auto& [easy, t] : live_) easies.push_back(easy);
    for (CURL* easy : easies) end_live(easy, broken_detail_.c_str());
    for (auto& t : waiting_) fail(*t, Error{Error::Kind::Request, t->url, broken_detail_});
    waiting_.clear();
    // From here on nothing is kept for later.
    wake_deferred();
    current_driver = nullptr;
    for (;;) {
        std::vector<std::function<void(Driver&)>> todo;
        {
            std::unique_lock lock(mutex_);
            commands_ready_.wait(lock, [this] { return stopping_ || !commands_.empty(); });
            if (stopping_) return;
            todo.swap(commands_);
        }
        for (auto& c : todo) c(*this);
    }
}

void Driver::start_transfer(std::shared_ptr<Transfer> t) {
    if (broken_) {
        fail(*t, Error{Error::Kind::Request, t->url, broken_detail_});
        return;
    }
    if (max_transfers_ != 0 && live_.size() >= max_transfers_) {
        waiting_.push_back(std::move(t));
        return;
    }
    t->last_activity = Clock::now();
    curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t.get());
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
        fail(*t, Error{Error::Kind::Request, t->url, "could not start the transfer"});
        return;
    }
    live_.emplace(t->easy, std::move(t));
    active_ = live_.size();
}

void Driver::start_waiting() {
    while (!waiting_.empty() && live_.size() < max_transfers_) {
        std::shared_ptr<Transfer> t = std::move(waiting_.front());
        waiting_.pop_front();
        start_transfer(std::move(t));
    }
}

void Driver::resume_transfer(Transfer& t) {
    if (!live_.contains(t.easy)) return;
    {
        std::lock_guard lock(t.mutex);
        t.resume_asked = false;
        t.paused = false;
    }
    t.last_activity = Clock::now();
    // May call the write callback at once with what curl held back.
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
}

void Driver::drop_transfer(CURL* easy) {
    auto it = live_.find(easy);
    if (it == live_.end()) {
        const auto w = std::find_if(waiting_.begin(), waiting_.end(),
                                    [easy](const auto& t) { return t->easy == easy; });
        if (w == waiting_.end()) return;
        std::shared_ptr<Transfer> t = std::move(*w);
        waiting_.erase(w);
        fail(*t, Error{Error::Kind::Request, t->url, "abandoned"});
        return;
    }
    curl_multi_remove_handle(multi_, easy);
    fail(*it->second, Error{Error::Kind::Body, it->second->url, "abandoned"});
    live_.erase(it);
    active_ = live_.size();
}

std::shared_ptr<Transfer> Driver::retire(CURL* easy) {
    auto it = live_.find(easy);
    if (it == live_.end()) return nullptr;
    std::shared_ptr<Transfer> t = std::move(it->second);
    live_.erase(it);
    active_ = live_.size();
    curl_multi_remove_handle(multi_, easy);
    return t;
}

void Driver::end_live(CURL* easy, const char* detail) {
    std::shared_ptr<Transfer> t = retire(easy);
    if (!t) return;
    bool head = false;
    {
        std::lock_guard lock(t->mutex);
        head = t->head_ready;
    }
    fail(*t, Error{head ? Error::Kind::Body : Error::Kind::Request, t->url, detail});
}

void Driver::complete(CURL* easy, CURLcode code) {
    std::shared_ptr<Transfer> t = retire(easy);
    if (!t) return;

    std::function<void()> w;
    bool head_now = false;
    {
        std::lock_guard lock(t->mutex);
        if (t->finished) return;
        if (code == CURLE_OK && !t->head_ready) {
            publish_head_locked(*t);
            head_now = true;
        }
        t->finished = true;
        if (code != CURLE_OK) {
            // The address that failed (after redirects), named in the error.
            char* eff = nullptr;
            curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff);
            Error e;
            e.url = eff != nullptr ? std::string(eff) : t->url;
            e.detail = curl_easy_strerror(code);
            if (t->head_ready) {
                e.kind = Error::Kind::Body;
            } else if (code == CURLE_TOO_MANY_REDIRECTS ||
                       (t->saw_redirect &&
                        (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL))) {
                e.kind = Error::Kind::Redirect;
            } else {
                e.kind = Error::Kind::Request;
            }
            t->error = std::move(e);
        }
        w = t->take_waiter();
    }
    if (w) w();
    if (head_now) (void)deliver_head(*t);
    std::optional<Error> ended;
    {
        std::lock_guard lock(t->mutex);
        ended = t->error;
    }
    end_sink(*t, std::move(ended));
}

// Ends transfers whose peer has been silent too long; returns how long the
// next poll may sleep.
int Driver::check_read_timeouts() {
    const auto now = Clock::now();
    Clock::duration next = std::chrono::milliseconds(1000);
    std::vector<CURL*> expired;
    for (auto& [easy, t] : live_) {
        if (!t->read_timeout) continue;
        bool paused = false;
        {
            std::lock_guard lock(t->mutex);
            paused = t->paused;
        }
        if (paused) continue;
        if (!t->sending) {
            // In case the request went out without on_send being told.
            curl_off_t pre = 0;
            curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
            if (pre <= 0) {
                // Still connecting: the connect time-out rules. Look again soon.
                next = std::min<Clock::duration>(next, std::chrono::milliseconds(50));
                continue;
            }
            t->sending = true;
            t->sent = now;
        }
        const auto deadline = (t->head_seen ? t->last_activity : t->sent) + *t->read_timeout;
        if (deadline <= now) {
            expired.push_back(easy);
        } else {
            next = std::min<Clock::duration>(next, deadline - now);
        }
    }
    for (CURL* easy : expired) end_live(easy, "operation timed out");
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next).count();
    return static_cast<int>(std::max<long long>(1, ms));
}

// ---------------------------------------------------------------------------
// curl's callbacks, on the driver thread.

namespace {

constexpr std::size_t kUsualFields = 12;
constexpr std::size_t kUsualHeadBytes = 512;

size_t take_header(char* data, size_t size, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    const std::string_view line(data, len);
    // Trailers after the head are pieces of the body; the head's own lines do
    // not count as progress.
    if (t.head_seen) t.last_activity = Clock::now();
    if (line.starts_with("HTTP/")) {
        // A new answer begins (after a redirect or an interim 1xx). Room for
        // the fields of a usual head at once, not in four steps.
        t.building.clear();
        t.building.reserve(kUsualFields, kUsualHeadBytes);
        t.building_status = 0;
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos && line.size() >= sp + 4) {
            int code = 0;
            std::from_chars(line.data() + sp + 1, line.data() + sp + 4, code);
            t.building_status = code;
        }
        return len;
    }
    const std::string_view body = trim_ascii(line);
    if (body.empty()) {
        // End of a head.
        const int status = t.building_status;
        if (status >= 100 && status < 200) return len;
        if (is_followed_redirect(status) && t.building.get("Location")) {
            t.saw_redirect = true;  // curl follows it; the next head is the answer
            t.sent = Clock::now();  // and the next request goes out now
            return len;
        }
        std::function<void()> w;
        {
            std::lock_guard lock(t.mutex);
            if (!t.head_ready) {
                Driver::publish_head_locked(t);
                w = t.take_waiter();
            }
        }
        if (w) w();
        // A sink that wants no body ends the transfer here.
        if (!Driver::deliver_head(t)) return 0;
        return len;
    }
    {
        std::lock_guard lock(t.mutex);
        if (t.head_ready) return len;  // trailers
    }
    const auto colon = body.find(':');
    if (colon != std::string_view::npos) {
        t.building.add(trim_ascii(body.substr(0, colon)), trim_ascii(body.substr(colon + 1)));
    }
    return len;
}

// The connection is ready and the request is about to go out: the head's
// time-out starts now (again for each request of a redirect chain).
int on_send(void* user, char*, char*, int, int) noexcept {
    auto& t = *static_cast<Transfer*>(user);
    t.sending = true;
    t.sent = Clock::now();
    return CURL_PREREQFUNC_OK;
}

size_t take_body(char* data, size_t size, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    if (t.sink) {
        {
            std::lock_guard lock(t.mutex);
            if (t.abandoned) return CURL_WRITEFUNC_ERROR;
            if (!t.head_ready) Driver::publish_head_locked(t);
        }
        if (!Driver::deliver_head(t)) return CURL_WRITEFUNC_ERROR;
        switch (t.sink->on_data(std::string_view(data, len))) {
            case BodySink::Take::Accept:
                t.last_activity = Clock::now();
                return len;
            case BodySink::Take::Hold: {
                std::lock_guard lock(t.mutex);
                t.paused = true;
                return CURL_WRITEFUNC_PAUSE;  // curl keeps this piece and offers it again
            }
            case BodySink::Take::Stop:
                break;
        }
        return CURL_WRITEFUNC_ERROR;
    }
    std::function<void()> w;
    {
        std::lock_guard lock(t.mutex);
        if (t.abandoned) return CURL_WRITEFUNC_ERROR;
        if (!t.head_ready) Driver::publish_head_locked(t);
        if (t.buffered >= kHighWater) {
            t.paused = true;
            return CURL_WRITEFUNC_PAUSE;  // curl keeps this piece and offers it again
        }
        t.chunks.emplace_back(data, len);
        t.buffered += len;
        w = t.take_waiter();
    }
    t.last_activity = Clock::now();
    if (w) w();
    return len;
}

// A curl data callback around `Take`. curl's frames are C: nothing may unwind
// through them, so an exception ends the process here by the runtime's rule
// for one that escapes a task.
template <size_t (*Take)(char*, size_t, size_t, void*)>
size_t guarded(char* data, size_t size, size_t n, void* user) noexcept {
    try {
        return Take(data, size, n, user);
    } catch (...) {
        rt::task_escaped(std::current_exception());
    }
}

}  // namespace

void install_callbacks(Transfer& t) {
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &guarded<take_header>);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_send);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &guarded<take_body>);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
}

}  // namespace talmor::http::detail
