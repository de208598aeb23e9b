// The HTTP client: HTTP/1.1 and HTTP/2 (ALPN over TLS, shared and multiplexed
// connections), TLS 1.2/1.3 with the system's roots, redirects, range requests,
// optional gzip decoding and proxies from the environment, on libcurl.
//
// One client drives all of its transfers from a single driver thread (a curl
// multi handle polled with curl_multi_poll and woken with curl_multi_wakeup);
// callers are coroutines on the async runtime that suspend until the driver has
// something for them. A whole batch of downloads thus runs on one thread with
// one connection cache, and no request ever holds a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/runtime.h"

namespace talmor::http {

using Duration = std::chrono::milliseconds;

// A failure of the client. text() names the kind of failure and, when the
// client knows it, the address: "error sending request for url (https://…/)".
struct Error {
    enum class Kind {
        Builder,   // the client could not be built, or the address does not parse
        Request,   // no response: connection, name look-up, TLS, time-out
        Redirect,  // a redirect could not be followed (too many, bad location)
        Body,      // the body broke off, timed out or does not decode
    };
    Kind kind = Kind::Request;
    std::string url;     // empty when the client does not know it
    std::string detail;  // the transport's own words; for diagnostics, not part of text()

    std::string text() const;
};

// The standard reason phrase of a status ("Service Unavailable"), or empty.
std::string_view reason_phrase(int status);

// "503 Service Unavailable"; "599 <unknown status code>" without a standard phrase.
std::string status_text(int status);

// Header fields in order of arrival; names compare without regard to ASCII case.
// The texts of all fields are kept in one buffer: a head costs two
// allocations, not two per field (every answer of a download has one).
class Headers {
  public:
    using Field = std::pair<std::string_view, std::string_view>;

    void add(std::string_view name, std::string_view value);
    // Room for `fields` fields whose names and values take `bytes` bytes.
    void reserve(std::size_t fields, std::size_t bytes) {
        spans_.reserve(fields);
        text_.reserve(bytes);
    }
    // The first field of that name.
    std::optional<std::string_view> get(std::string_view name) const;

    // Walks the fields in order; each is a name and a value (views into the
    // headers, valid while they are neither changed nor destroyed).
    class const_iterator {
      public:
        using value_type = Field;
        using difference_type = std::ptrdiff_t;
        const_iterator() = default;
        const_iterator(const Headers* h, std::size_t i) : h_(h), i_(i) {}
        Field operator*() const { return h_->field(i_); }
        const_iterator& operator++() {
            ++i_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++i_;
            return old;
        }
        bool operator==(const const_iterator& o) const { return i_ == o.i_; }

      private:
        const Headers* h_ = nullptr;
        std::size_t i_ = 0;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, spans_.size()}; }
    std::size_t size() const { return spans_.size(); }
    bool empty() const { return spans_.empty(); }
    void clear() {
        spans_.clear();
        text_.clear();
    }

  private:
    // A field's name and value, as places in text_.
    struct Span {
        std::uint32_t name_at = 0;
        std::uint32_t name_len = 0;
        std::uint32_t value_at = 0;
        std::uint32_t value_len = 0;
    };
    Field field(std::size_t i) const {
        const Span& s = spans_[i];
        return {std::string_view(text_).substr(s.name_at, s.name_len),
                std::string_view(text_).substr(s.value_at, s.value_len)};
    }

    std::string text_;
    std::vector<Span> spans_;
};

// Proxies as the environment gives them: HTTP_PROXY / http_proxy for http
// addresses, HTTPS_PROXY / https_proxy for https ones, ALL_PROXY / all_proxy for
// either when the first is not set, and NO_PROXY / no_proxy for the hosts that go
// direct. The upper-case name wins when both are set; an empty value counts as
// unset.
struct ProxySettings {
    std::string http;
    std::string https;
    std::string all;
    std::string no_proxy;

    static ProxySettings from_environment();
    // The proxy for an address of `scheme` ("http" or "https"); empty for none.
    std::string proxy_for(std::string_view scheme) const;
};

namespace detail {
struct Transfer;
class Driver;
}  // namespace detail

// An answer whose head has arrived. Its body is read chunk by chunk; the driver
// stops receiving while the reader lags (about 1 MiB is buffered at most), so a
// large file is never held whole in memory. Dropping the response before its end
// abandons the transfer.
class Response {
  public:
    Response(std::shared_ptr<detail::Transfer> t, std::shared_ptr<detail::Driver> d);
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    int status() const { return status_; }
    std::string status_text() const { return http::status_text(status_); }
    const Headers& headers() const { return headers_; }
    std::optional<std::string_view> header(std::string_view name) const {
        return headers_.get(name);
    }
    // The body's length as the server stated it (Content-Length); none when it
    // did not, or when the client decodes a content-encoded body.
    std::optional<std::uint64_t> content_length() const { return content_length_; }
    // The address that answered (after redirects).
    const std::string& url() const { return url_; }

    // The next piece of the body: bytes, nothing at its regular end, or the
    // error that ended it.
    rt::Task<Result<std::optional<std::string>, Error>> next_chunk();

    // The rest of the body in memory.
    rt::Task<Result<std::string, Error>> bytes();

  private:
    void abandon();

    std::shared_ptr<detail::Transfer> transfer_;
    std::shared_ptr<detail::Driver> driver_;
    int status_ = 0;
    Headers headers_;
    std::optional<std::uint64_t> content_length_;
    std::string url_;
};

// The head of a final answer, as a body sink sees it.
struct Head {
    int status = 0;
    const Headers* headers = nullptr;
    std::optional<std::uint64_t> content_length;  // as for Response::content_length
    // The answer came over HTTP/2, on a connection that other transfers may
    // share: holding it back (BodySink::Take::Hold) for long holds them too
    // (see Client::FetchOptions::apart).
    bool multiplexed = false;
};

// For a body sink that ends a transfer: runs `wake` (which resumes a task
// waiting for that end) soon. Called from the sink's calls, it runs together
// with others that the client's driver keeps, at most a millisecond later:
// a task that waits for many short transfers is woken once for several.
// Called elsewhere, it runs at once.
void defer_wake(std::function<void()> wake);

// A consumer of one answer's body that runs in the client's receive path: the
// client's driver thread calls it with each piece as it comes off the wire, so
// the bytes need not be copied or handed to another thread on their way. Its
// calls are quick: the driver serves every transfer of the client.
class BodySink {
  public:
    enum class Take {
        Accept,  // the piece is consumed
        Hold,    // not consumed: it is offered again after Fetch::resume()
        Stop,    // end the transfer here
    };
    virtual ~BodySink() = default;
    // The final answer's head (after redirects). False ends the transfer
    // without its body.
    virtual bool on_head(const Head& head) = 0;
    virtual Take on_data(std::string_view piece) = 0;
    // Once, last: how the transfer ended. No error at the body's regular end;
    // after on_head answered false or on_data Stop, the error is meaningless.
    virtual void on_end(std::optional<Error> error) = 0;
};

// A transfer whose body goes to a sink.
class Fetch {
  public:
    Fetch(std::shared_ptr<detail::Transfer> t, std::weak_ptr<detail::Driver> d)
        : transfer_(std::move(t)), driver_(std::move(d)) {}
    // Offers the held piece again, and the rest after it.
    void resume();
    // Ends the transfer; the sink's on_end follows.
    void cancel();

  private:
    std::shared_ptr<detail::Transfer> transfer_;
    // Not an owner: the handle may go last on the driver's own thread, which
    // must never be the one that ends the driver.
    std::weak_ptr<detail::Driver> driver_;
};

class Client;

class ClientBuilder {
  public:
    ClientBuilder& user_agent(std::string ua) {
        user_agent_ = std::move(ua);
        return *this;
    }
    // Time allowed for the TCP connection and the TLS handshake together.
    ClientBuilder& connect_timeout(Duration d) {
        connect_timeout_ = d;
        return *this;
    }
    // The head must arrive within `d` of sending the request, and each later piece
    // of the body within `d` of the previous one; the whole transfer has no limit.
    // Time during which the reader holds the transfer back does not count.
    ClientBuilder& read_timeout(Duration d) {
        read_timeout_ = d;
        return *this;
    }
    // At most `n` transfers run at once; later ones wait their turn, in order,
    // and start as soon as one ends (0, the default: no limit).
    ClientBuilder& max_transfers(std::size_t n) {
        max_transfers_ = n;
        return *this;
    }
    // On: the request says "Accept-Encoding: gzip" and a gzip body is decoded.
    // Off (the default): no Accept-Encoding header and the bytes as served.
    ClientBuilder& gzip(bool on) {
        gzip_ = on;
        return *this;
    }

    // Reads the proxy settings from the environment and starts the driver.
    Result<std::shared_ptr<Client>, Error> build() const;

  private:
    friend class Client;
    std::string user_agent_;
    std::optional<Duration> connect_timeout_;
    std::optional<Duration> read_timeout_;
    bool gzip_ = false;
    std::size_t max_transfers_ = 0;
};

// A built client; safe for concurrent requests from any number of tasks.
class Client {
  public:
    Client(ClientBuilder settings, ProxySettings proxies, std::shared_ptr<detail::Driver> d);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends a GET request for `url` with extra request headers and waits for the
    // final answer's head (redirects, at most 10, are followed; every other
    // status, 206 and 416 included, is handed over as it is). A "Range: bytes=…"
    // header is kept across redirects.
    rt::Task<Result<Response, Error>> get(std::string url, Headers headers);
    // (No defaulted argument on a coroutine: see rt::Task.)
    rt::Task<Result<Response, Error>> get(std::string url) {
        return get(std::move(url), Headers{});
    }

    // How a fetch goes out.
    struct FetchOptions {
        // On a connection of its own (HTTP/1.1), which only other transfers
        // apart ever use after it, one at a time: for a body that its sink may
        // hold back for long. Over HTTP/2 a held stream holds its whole
        // connection once its peer has sent what the stream's window allowed
        // (curl stops reading the connection until the stream takes its data),
        // so every transfer multiplexed with it would wait. These transfers
        // run on a driver of their own, whose connections the others never see.
        bool apart = false;
        // The body's length as far as the caller knows it beforehand: a short
        // body is received into a buffer of about its size (see prepare).
        std::optional<std::uint64_t> expected_size = std::nullopt;
    };

    // Sends the same GET request with the body going to `sink` in the receive
    // path, and returns at once. A request that cannot be started is this
    // call's error, and the sink hears nothing of it.
    Result<std::shared_ptr<Fetch>, Error> fetch(const std::string& url, const Headers& headers,
                                                std::shared_ptr<BodySink> sink,
                                                FetchOptions options);
    Result<std::shared_ptr<Fetch>, Error> fetch(const std::string& url, const Headers& headers,
                                                std::shared_ptr<BodySink> sink) {
        return fetch(url, headers, std::move(sink), FetchOptions{});
    }

    // Transfers in flight on this client right now.
    std::size_t active_transfers() const;

  private:
    // The transfer of a GET request for `url`, ready to be handed to the driver.
    Result<std::shared_ptr<detail::Transfer>, Error> prepare(const std::string& url,
                                                             const Headers& headers,
                                                             const FetchOptions& options) const;
    // Sets on `t`'s handle every option of how the request goes out (a handle
    // used before keeps its options: each of them is set either way).
    void set_transfer_options(detail::Transfer& t, const std::string& scheme,
                              const FetchOptions& options) const;
    // Sets what the request may reach and how; fails with the detail of an
    // option curl refuses, and the request is then not sent.
    Result<void, std::string> set_reach(detail::Transfer& t, const std::string& scheme) const;

    // The driver of the transfers apart, started with the first of them.
    std::shared_ptr<detail::Driver> apart_driver();

    ClientBuilder settings_;
    ProxySettings proxies_;
    std::shared_ptr<detail::Driver> driver_;
    mutable std::mutex apart_mutex_;
    std::shared_ptr<detail::Driver> apart_driver_;
};

}  // namespace talmor::http
