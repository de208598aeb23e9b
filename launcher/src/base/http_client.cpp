// The HTTP client: its builder, requests and responses. The transfers run on
// the client's driver (base/http_driver.h).
#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/ascii.h"
#include "base/http.h"
#include "base/http_address.h"
#include "base/http_driver.h"

namespace talmor::http {

using detail::Guarded;
using detail::kHighWater;
using detail::set_guarded;
using detail::Transfer;

namespace {

// curl's receive buffer: one read from the socket takes up to this much (its
// default of 16 KiB costs four reads for every 64 KiB).
constexpr long kReceiveBuffer = 256 * 1024;
// curl allocates the buffer anew for every transfer, even on a handle used
// again; one of 256 KiB for a body of 1 KiB cost more than the rest of its
// bookkeeping (the allocator merges its free lists whenever a block of 64 KiB
// or more goes back). A body whose length is known beforehand gets a buffer
// that takes it and its head in one read, but no less than curl's default.
constexpr long kSmallReceiveBuffer = 16 * 1024;
constexpr std::uint64_t kHeadAllowance = 4 * 1024;

long receive_buffer(std::optional<std::uint64_t> expected_size) {
    if (!expected_size || *expected_size >= kReceiveBuffer - kHeadAllowance) return kReceiveBuffer;
    const std::uint64_t wanted = (*expected_size + kHeadAllowance + 4095) / 4096 * 4096;
    return std::max(kSmallReceiveBuffer, static_cast<long>(wanted));
}
constexpr long kMaxRedirects = 10;
// The most one next_chunk() hands over at once.
constexpr std::size_t kMaxPiece = 256 * 1024;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An address as curl will use it, and its scheme.
struct NormalUrl {
    std::string url;
    std::string scheme;
};

// `url` as curl reads it, or nothing when it does not parse.
std::optional<NormalUrl> parse_with_curl(const std::string& url) {
    CURLU* u = curl_url();
    if (u == nullptr) return std::nullopt;
    std::optional<NormalUrl> out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* full = nullptr;
        char* sch = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_SCHEME, &sch, 0) == CURLUE_OK) {
            out = NormalUrl{full, sch};
        }
        curl_free(full);
        curl_free(sch);
    }
    curl_url_cleanup(u);
    return out;
}

// The address as curl will use it, or nothing when it does not parse.
std::optional<NormalUrl> normalise_url(const std::string& url) {
    // An address in the form request_address gives is curl's normal form too.
    const char* scheme = url.starts_with("https://")  ? "https"
                         : url.starts_with("http://") ? "http"
                                                      : nullptr;
    if (scheme != nullptr && is_request_form(url)) return NormalUrl{url, scheme};
    return parse_with_curl(url);
}

// Hands curl the request's headers. A "Range: bytes=…" header becomes curl's
// range option, which is sent again on every redirect, to any host.
void set_request_headers(Transfer& t, const Headers& headers) {
    std::string range;
    for (const auto& [name, value] : headers) {
        if (ascii_iequals(name, "Range") && value.starts_with("bytes=")) {
            range = value.substr(6);
            continue;
        }
        std::string line;
        line.reserve(name.size() + 2 + value.size());
        line.append(name).append(": ").append(value);
        t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    curl_easy_setopt(t.easy, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.header_list);
}

// Waits until `ready` holds for the transfer (checked under its lock).
template <class Pred>
rt::Task<void> wait_for(Transfer& t, Pred ready) {
    return rt::wait_until(t.mutex, t.waiter, std::move(ready));
}

}  // namespace

Result<void, std::string> detail::set_guarded(CURL* e, std::span<const Guarded> options) {
    for (const Guarded& o : options) {
        const CURLcode code = std::holds_alternative<long>(o.value)
                                  ? curl_easy_setopt(e, o.option, std::get<long>(o.value))
                                  : curl_easy_setopt(e, o.option, std::get<const char*>(o.value));
        if (code != CURLE_OK) {
            return err(std::string("curl refused ") + o.name + ": " + curl_easy_strerror(code));
        }
    }
    return {};
}

// ---------------------------------------------------------------------------

void defer_wake(std::function<void()> wake) {
    if (!detail::Driver::defer(wake)) wake();
}

Result<std::shared_ptr<Client>, Error> ClientBuilder::build() const {
    global_init();
    auto driver = std::make_shared<detail::Driver>();
    if (!driver->start(max_transfers_)) {
        return err(Error{Error::Kind::Builder, {}, "could not start the transfer driver"});
    }
    return std::make_shared<Client>(*this, ProxySettings::from_environment(), std::move(driver));
}

Client::Client(ClientBuilder settings, ProxySettings proxies, std::shared_ptr<detail::Driver> d)
    : settings_(std::move(settings)), proxies_(std::move(proxies)), driver_(std::move(d)) {}

Client::~Client() = default;

std::size_t Client::active_transfers() const {
    std::size_t n = driver_->active();
    std::lock_guard lock(apart_mutex_);
    if (apart_driver_) n += apart_driver_->active();
    return n;
}

std::shared_ptr<detail::Driver> Client::apart_driver() {
    std::lock_guard lock(apart_mutex_);
    if (!apart_driver_) {
        auto d = std::make_shared<detail::Driver>();
        if (!d->start(settings_.max_transfers_)) return nullptr;
        apart_driver_ = std::move(d);
    }
    return apart_driver_;
}

Result<std::shared_ptr<Transfer>, Error> Client::prepare(const std::string& url,
                                                         const Headers& headers,
                                                         const FetchOptions& options) const {
    std::optional<NormalUrl> normal = normalise_url(url);
    if (!normal) return err(Error{Error::Kind::Builder, {}, "the address does not parse"});
    if (normal->scheme != "http" && normal->scheme != "https") {
        return err(Error{Error::Kind::Builder, normal->url, "URL scheme is not allowed"});
    }

    auto t = std::make_shared<Transfer>();
    t->url = std::move(normal->url);
    t->decoding = settings_.gzip_;
    t->read_timeout = settings_.read_timeout_;
    t->easy = detail::take_easy();
    if (t->easy == nullptr) return err(Error{Error::Kind::Builder, t->url, "curl_easy_init"});
    set_transfer_options(*t, normal->scheme, options);
    if (auto reach = set_reach(*t, normal->scheme); !reach) {
        return err(Error{Error::Kind::Builder, t->url, std::move(reach).error()});
    }
    set_request_headers(*t, headers);
    detail::install_callbacks(*t);
    return t;
}

void Client::set_transfer_options(Transfer& t, const std::string& scheme,
                                  const FetchOptions& options) const {
    const bool apart = options.apart;
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, receive_buffer(options.expected_size));
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    // A transfer apart asks for HTTP/1.1: a connection that it never shares
    // while it runs.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     static_cast<long>(apart ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS));
    // Over TLS, ALPN tells at the handshake whether the connection multiplexes:
    // wait for that rather than open a second connection to the same host. Plain
    // http is HTTP/1.1 here, where waiting would only serialise the requests.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, scheme == "https" && !apart ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT,
                     settings_.user_agent_.empty() ? nullptr : settings_.user_agent_.c_str());
    // 0: curl's own default.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     settings_.connect_timeout_ ? static_cast<long>(std::max<long long>(
                                                      1, settings_.connect_timeout_->count()))
                                                : 0L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, settings_.gzip_ ? "gzip" : nullptr);
}

Result<void, std::string> Client::set_reach(Transfer& t, const std::string& scheme) const {
    // The proxy is chosen here, from the settings read at build time, so that
    // curl does not consult the environment by rules of its own.
    const std::string proxy = proxies_.proxy_for(scheme);
    const Guarded guarded[] = {
        {CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "http,https"},
        {CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", "http,https"},
        {CURLOPT_SSLVERSION, "CURLOPT_SSLVERSION", static_cast<long>(CURL_SSLVERSION_TLSv1_2)},
        {CURLOPT_PROXY, "CURLOPT_PROXY", proxy.c_str()},
        {CURLOPT_NOPROXY, "CURLOPT_NOPROXY", proxies_.no_proxy.c_str()},
    };
    return set_guarded(t.easy, guarded);
}

Result<std::shared_ptr<Fetch>, Error> Client::fetch(const std::string& url, const Headers& headers,
                                                    std::shared_ptr<BodySink> sink,
                                                    FetchOptions options) {
    // Only HTTPS may multiplex (plain http is HTTP/1.1 here): there a
    // transfer has a connection to itself as it is.
    const bool apart = options.apart && url.size() >= 6 &&
                       ascii_iequals(std::string_view(url).substr(0, 6), "https:");
    options.apart = apart;
    auto prepared = prepare(url, headers, options);
    if (!prepared) return pass_on(prepared);
    std::shared_ptr<detail::Driver> driver = driver_;
    if (apart) {
        driver = apart_driver();
        if (!driver) {
            return err(Error{Error::Kind::Builder, {}, "could not start the transfer driver"});
        }
    }
    std::shared_ptr<Transfer> t = std::move(prepared).value();
    t->sink = std::move(sink);
    auto handle = std::make_shared<Fetch>(t, driver);
    driver->add(std::move(t));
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
    auto prepared = prepare(url, headers, FetchOptions{});
    if (!prepared) co_return pass_on(prepared);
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
        std::size_t taken = 1;
        while (taken < t.chunks.size() && piece.size() + t.chunks[taken].size() <= kMaxPiece) {
            piece += t.chunks[taken];
            ++taken;
        }
        t.chunks.erase(t.chunks.begin(), t.chunks.begin() + static_cast<std::ptrdiff_t>(taken));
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
        if (!piece) co_return pass_on(piece);
        if (!piece.value()) co_return all;
        all += **piece;
    }
}

}  // namespace talmor::http
