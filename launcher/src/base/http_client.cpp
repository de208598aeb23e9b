// The HTTP client's engine: one driver thread per client owns a curl multi
// handle and every easy handle of the client; tasks talk to it through a
// command queue (woken with curl_multi_wakeup) and wait on per-transfer state
// that the driver fills from curl's callbacks.
#include <curl/curl.h>

#include <atomic>
#include <charconv>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/http.h"

namespace talmor::http {

namespace {

using Clock = std::chrono::steady_clock;

// The reader may lag this far behind before the transfer is held back.
constexpr std::size_t kHighWater = 1 << 20;
// The most one next_chunk() hands over at once.
constexpr std::size_t kMaxPiece = 256 * 1024;
// curl's receive buffer: one read from the socket takes up to this much (its
// default of 16 KiB costs four reads for every 64 KiB).
constexpr long kReceiveBuffer = 256 * 1024;
constexpr long kMaxRedirects = 10;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

std::optional<std::uint64_t> parse_length(std::string_view v) {
    v = trim(v);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
    return n;
}

// The address as curl will use it, or nothing when it does not parse.
std::optional<std::string> normalise_url(const std::string& url, std::string& scheme) {
    CURLU* u = curl_url();
    if (u == nullptr) return std::nullopt;
    std::optional<std::string> out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* full = nullptr;
        char* sch = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_SCHEME, &sch, 0) == CURLUE_OK) {
            out = std::string(full);
            scheme = sch;
        }
        curl_free(full);
        curl_free(sch);
    }
    curl_url_cleanup(u);
    return out;
}

// Easy handles of finished transfers, reset, for the next ones: a new handle
// costs its allocations, the 256 KiB receive buffer among them, every time.
class EasyPool {
  public:
    CURL* take() {
        {
            std::lock_guard lock(mutex_);
            if (!spare_.empty()) {
                CURL* e = spare_.back();
                spare_.pop_back();
                return e;
            }
        }
        return curl_easy_init();
    }
    void give(CURL* e) {
        curl_easy_reset(e);
        {
            std::lock_guard lock(mutex_);
            if (spare_.size() < kMaxSpare) {
                spare_.push_back(e);
                return;
            }
        }
        curl_easy_cleanup(e);
    }

  private:
    static constexpr std::size_t kMaxSpare = 128;
    std::mutex mutex_;
    std::vector<CURL*> spare_;
};

EasyPool& easy_pool() {
    static EasyPool* const pool = new EasyPool();
    return *pool;
}

}  // namespace

namespace detail {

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
    std::deque<std::string> chunks;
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
        if (easy != nullptr) easy_pool().give(easy);
        if (header_list != nullptr) curl_slist_free_all(header_list);
    }

    // Takes the waiter (under the lock) so that it can be fired outside it.
    std::function<void()> take_waiter() { return std::exchange(waiter, nullptr); }
};

class Driver {
  public:
    Driver() = default;
    ~Driver() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        if (multi_ != nullptr) curl_multi_wakeup(multi_);
        if (thread_.joinable()) thread_.join();
        for (auto& [easy, t] : live_) {
            curl_multi_remove_handle(multi_, easy);
            fail(*t, Error{Error::Kind::Request, t->url, "client shut down"});
        }
        live_.clear();
        if (multi_ != nullptr) curl_multi_cleanup(multi_);
    }

    bool start() {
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

    void add(std::shared_ptr<Transfer> t) {
        command([t = std::move(t)](Driver& d) mutable { d.start_transfer(std::move(t)); });
    }
    void resume(std::shared_ptr<Transfer> t) {
        command([t = std::move(t)](Driver& d) { d.resume_transfer(*t); });
    }
    void abandon(std::shared_ptr<Transfer> t) {
        command([t = std::move(t)](Driver& d) { d.drop_transfer(t->easy); });
    }

    std::size_t active() const { return active_.load(); }

    // Ends a transfer with `e` and wakes its reader.
    static void fail(Transfer& t, Error e) {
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

    // Tells the sink, if any, how the transfer ended; once.
    static void end_sink(Transfer& t, std::optional<Error> e) {
        if (std::shared_ptr<BodySink> sink = std::move(t.sink)) sink->on_end(std::move(e));
    }

    // Hands the sink the head, once; false when it wants no body.
    static bool deliver_head(Transfer& t) {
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

  private:
    void command(std::function<void(Driver&)> c) {
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(std::move(c));
        }
        curl_multi_wakeup(multi_);
    }

    void run() {
        for (;;) {
            std::deque<std::function<void(Driver&)>> todo;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                todo.swap(commands_);
            }
            for (auto& c : todo) c(*this);

            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg == CURLMSG_DONE) complete(msg->easy_handle, msg->data.result);
            }
            const int wait_ms = check_read_timeouts();
            curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
        }
    }

    void start_transfer(std::shared_ptr<Transfer> t) {
        t->last_activity = Clock::now();
        curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t.get());
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
            fail(*t, Error{Error::Kind::Request, t->url, "could not start the transfer"});
            return;
        }
        live_.emplace(t->easy, std::move(t));
        active_ = live_.size();
    }

    void resume_transfer(Transfer& t) {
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

    void drop_transfer(CURL* easy) {
        auto it = live_.find(easy);
        if (it == live_.end()) return;
        curl_multi_remove_handle(multi_, easy);
        fail(*it->second, Error{Error::Kind::Body, it->second->url, "abandoned"});
        live_.erase(it);
        active_ = live_.size();
    }

    void complete(CURL* easy, CURLcode code) {
        auto it = live_.find(easy);
        if (it == live_.end()) return;
        std::shared_ptr<Transfer> t = std::move(it->second);
        live_.erase(it);
        active_ = live_.size();
        curl_multi_remove_handle(multi_, easy);

        char* eff = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff);
        const std::string where = eff != nullptr ? std::string(eff) : t->url;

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
                Error e;
                e.url = where;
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
    int check_read_timeouts() {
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
        for (CURL* easy : expired) {
            auto it = live_.find(easy);
            std::shared_ptr<Transfer> t = std::move(it->second);
            live_.erase(it);
            active_ = live_.size();
            curl_multi_remove_handle(multi_, easy);
            bool head = false;
            {
                std::lock_guard lock(t->mutex);
                head = t->head_ready;
            }
            fail(*t, Error{head ? Error::Kind::Body : Error::Kind::Request, t->url,
                           "operation timed out"});
        }
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next).count();
        return static_cast<int>(std::max<long long>(1, ms));
    }

  public:
    // Under t.mutex: makes the answer collected so far the response's head.
    static void publish_head_locked(Transfer& t) {
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        t.status = t.building_status != 0 ? t.building_status : static_cast<int>(code);
        t.headers = std::move(t.building);
        t.building.clear();
        t.content_length.reset();
        if (auto v = t.headers.get("Content-Length")) t.content_length = parse_length(*v);
        if (t.decoding && t.headers.get("Content-Encoding")) t.content_length.reset();
        char* eff = nullptr;
        curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &eff);
        t.effective_url = eff != nullptr ? eff : t.url;
        t.head_ready = true;
        t.head_seen = true;
        t.last_activity = Clock::now();
    }

  private:
    mutable std::mutex mutex_;
    std::deque<std::function<void(Driver&)>> commands_;
    bool stopping_ = false;
    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> live_;  // driver thread only
    std::atomic<std::size_t> active_{0};
};

}  // namespace detail

namespace {

using detail::Transfer;

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    const std::string_view line(data, len);
    // Trailers after the head are pieces of the body; the head's own lines do
    // not count as progress.
    if (t.head_seen) t.last_activity = Clock::now();
    if (line.starts_with("HTTP/")) {
        // A new answer begins (after a redirect or an interim 1xx).
        t.building.clear();
        t.building_status = 0;
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos && line.size() >= sp + 4) {
            int code = 0;
            std::from_chars(line.data() + sp + 1, line.data() + sp + 4, code);
            t.building_status = code;
        }
        return len;
    }
    const std::string_view body = trim(line);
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
                detail::Driver::publish_head_locked(t);
                w = t.take_waiter();
            }
        }
        if (w) w();
        // A sink that wants no body ends the transfer here.
        if (!detail::Driver::deliver_head(t)) return 0;
        return len;
    }
    {
        std::lock_guard lock(t.mutex);
        if (t.head_ready) return len;  // trailers
    }
    const auto colon = body.find(':');
    if (colon != std::string_view::npos) {
        t.building.add(std::string(trim(body.substr(0, colon))),
                       std::string(trim(body.substr(colon + 1))));
    }
    return len;
}

// The connection is ready and the request is about to go out: the head's
// time-out starts now (again for each request of a redirect chain).
int on_send(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    t.sending = true;
    t.sent = Clock::now();
    return CURL_PREREQFUNC_OK;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    if (t.sink) {
        {
            std::lock_guard lock(t.mutex);
            if (t.abandoned) return CURL_WRITEFUNC_ERROR;
            if (!t.head_ready) detail::Driver::publish_head_locked(t);
        }
        if (!detail::Driver::deliver_head(t)) return CURL_WRITEFUNC_ERROR;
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
        if (!t.head_ready) detail::Driver::publish_head_locked(t);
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

// Waits until `ready` holds for the transfer (checked under its lock).
template <class Pred>
rt::Task<void> wait_for(Transfer& t, Pred ready) {
    {
        std::lock_guard lock(t.mutex);
        if (ready()) co_return;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [&t, &ready](auto handler) {
            auto resume = rt::make_resumer(std::move(handler));
            {
                std::lock_guard lock(t.mutex);
                if (!ready()) {
                    t.waiter = std::move(resume);
                    return;
                }
            }
            resume();
        },
        asio::use_awaitable);
}

}  // namespace

// ---------------------------------------------------------------------------

Result<std::shared_ptr<Client>, Error> ClientBuilder::build() const {
    global_init();
    auto driver = std::make_shared<detail::Driver>();
    if (!driver->start()) {
        return err(Error{Error::Kind::Builder, {}, "could not start the transfer driver"});
    }
    return std::make_shared<Client>(*this, ProxySettings::from_environment(), std::move(driver));
}

Client::Client(ClientBuilder settings, ProxySettings proxies, std::shared_ptr<detail::Driver> d)
    : settings_(std::move(settings)), proxies_(std::move(proxies)), driver_(std::move(d)) {}

Client::~Client() = default;

std::size_t Client::active_transfers() const {
    return driver_->active();
}

Result<std::shared_ptr<Transfer>, Error> Client::prepare(const std::string& url,
                                                         const Headers& headers) const {
    std::string scheme;
    std::optional<std::string> normal = normalise_url(url, scheme);
    if (!normal) return err(Error{Error::Kind::Builder, {}, "the address does not parse"});
    if (scheme != "http" && scheme != "https") {
        return err(Error{Error::Kind::Builder, *normal, "URL scheme is not allowed"});
    }

    auto t = std::make_shared<Transfer>();
    t->url = *normal;
    t->decoding = settings_.gzip_;
    t->read_timeout = settings_.read_timeout_;
    t->easy = easy_pool().take();
    if (t->easy == nullptr) return err(Error{Error::Kind::Builder, *normal, "curl_easy_init"});
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Over TLS, ALPN tells at the handshake whether the connection multiplexes:
    // wait for that rather than open a second connection to the same host. Plain
    // http is HTTP/1.1 here, where waiting would only serialise the requests.
    if (scheme == "https") curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!settings_.user_agent_.empty()) {
        curl_easy_setopt(e, CURLOPT_USERAGENT, settings_.user_agent_.c_str());
    }
    if (settings_.connect_timeout_) {
        curl_easy_setopt(
            e, CURLOPT_CONNECTTIMEOUT_MS,
            static_cast<long>(std::max<long long>(1, settings_.connect_timeout_->count())));
    }
    if (settings_.gzip_) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    // The proxy is chosen here, from the settings read at build time, so that
    // curl does not consult the environment by rules of its own.
    const std::string proxy = proxies_.proxy_for(scheme);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, proxies_.no_proxy.c_str());

    std::string range;
    for (const auto& [name, value] : headers) {
        if (iequals(name, "Range") && value.starts_with("bytes=")) {
            // As a range option it is sent again on every redirect, to any host.
            range = value.substr(6);
            continue;
        }
        const std::string line = name + ": " + value;
        t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    if (!range.empty()) curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
    if (t->header_list != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_send);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    return t;
}

Result<std::shared_ptr<Fetch>, Error> Client::fetch(const std::string& url, const Headers& headers,
                                                    std::shared_ptr<BodySink> sink) {
    auto prepared = prepare(url, headers);
    if (!prepared) return err(std::move(prepared).error());
    std::shared_ptr<Transfer> t = std::move(prepared).value();
    t->sink = std::move(sink);
    auto handle = std::make_shared<Fetch>(t, driver_);
    driver_->add(std::move(t));
    return handle;
}

// The sink may ask before the driver has even marked the transfer paused: the
// driver takes commands only between two rounds of curl's work, so the resume
// always comes after the pause it answers.
void Fetch::resume() {
    {
        std::lock_guard lock(transfer_->mutex);
        if (transfer_->finished || transfer_->resume_asked) return;
        transfer_->resume_asked = true;
    }
    if (auto d = driver_.lock()) d->resume(transfer_);
}

void Fetch::cancel() {
    bool running = false;
    {
        std::lock_guard lock(transfer_->mutex);
        running = !transfer_->finished;
        transfer_->abandoned = true;
    }
    if (!running) return;
    if (auto d = driver_.lock()) d->abandon(transfer_);
}

rt::Task<Result<Response, Error>> Client::get(std::string url, Headers headers) {
    auto prepared = prepare(url, headers);
    if (!prepared) co_return err(std::move(prepared).error());
    std::shared_ptr<Transfer> t = std::move(prepared).value();
    driver_->add(t);
    Transfer& tr = *t;
    co_await wait_for(tr, [&tr] { return tr.head_ready || tr.finished; });
    {
        std::lock_guard lock(tr.mutex);
        if (!tr.head_ready) co_return err(*tr.error);
    }
    co_return Response(std::move(t), driver_);
}

// ---------------------------------------------------------------------------

Response::Response(std::shared_ptr<detail::Transfer> t, std::shared_ptr<detail::Driver> d)
    : transfer_(std::move(t)), driver_(std::move(d)) {
    std::lock_guard lock(transfer_->mutex);
    status_ = transfer_->status;
    headers_ = transfer_->headers;
    content_length_ = transfer_->content_length;
    url_ = transfer_->effective_url;
}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& o) noexcept {
    if (this != &o) {
        abandon();
        transfer_ = std::move(o.transfer_);
        driver_ = std::move(o.driver_);
        status_ = o.status_;
        headers_ = std::move(o.headers_);
        content_length_ = o.content_length_;
        url_ = std::move(o.url_);
    }
    return *this;
}

Response::~Response() {
    abandon();
}

void Response::abandon() {
    if (!transfer_) return;
    bool running = false;
    {
        std::lock_guard lock(transfer_->mutex);
        running = !transfer_->finished;
        transfer_->abandoned = true;
    }
    if (running) driver_->abandon(transfer_);
    transfer_.reset();
}

rt::Task<Result<std::optional<std::string>, Error>> Response::next_chunk() {
    Transfer& t = *transfer_;
    co_await wait_for(t, [&t] { return !t.chunks.empty() || t.finished; });
    std::string piece;
    bool resume = false;
    {
        std::lock_guard lock(t.mutex);
        if (t.chunks.empty()) {
            if (t.error) co_return err(*t.error);
            co_return std::optional<std::string>{};
        }
        piece = std::move(t.chunks.front());
        t.chunks.pop_front();
        while (!t.chunks.empty() && piece.size() + t.chunks.front().size() <= kMaxPiece) {
            piece += t.chunks.front();
            t.chunks.pop_front();
        }
        t.buffered -= piece.size();
        if (t.paused && !t.resume_asked && t.buffered < kHighWater / 2) {
            t.resume_asked = true;
            resume = true;
        }
    }
    if (resume) driver_->resume(transfer_);
    co_return std::optional<std::string>(std::move(piece));
}

rt::Task<Result<std::string, Error>> Response::bytes() {
    std::string all;
    for (;;) {
        auto piece = co_await next_chunk();
        if (!piece) co_return err(std::move(piece).error());
        if (!piece.value()) co_return all;
        all += **piece;
    }
}

}  // namespace talmor::http
