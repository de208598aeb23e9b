// A programmable HTTP/1.1 server on 127.0.0.1 for network tests. Each path has a
// script of replies, served in order (the last one repeats); a reply can wait
// before its head, trickle its head line by line or its body in pieces, send a
// body without end, drop the connection mid-body,
// send its body gzip-encoded, state a wrong Content-Length or none, redirect, and
// answer Range requests. Requests in absolute form ("GET http://host:port/x")
// are forwarded, as a plain-HTTP forward proxy would, to 127.0.0.1 at the
// address's port. Every request is recorded, and the most requests in flight at
// once is counted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace talmor::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The longest a reply waits for the request it is held until.
inline constexpr std::chrono::seconds kHoldLimit{20};

struct Reply {
    int status = 200;
    HeaderList headers;  // sent as given, after the status line
    std::string body;

    std::chrono::milliseconds head_delay{0};       // before the status line
    std::chrono::milliseconds head_line_delay{0};  // between two lines of the head
    std::chrono::milliseconds chunk_delay{0};      // between two pieces of the body
    std::size_t chunk_size = 0;                    // body piece size; 0 = all at once
    std::optional<std::size_t> drop_after;         // close after this many body bytes
    bool gzip = false;                             // send the body gzip-encoded
    bool omit_length = false;                      // no Content-Length: the body ends at close
    std::optional<std::uint64_t> stated_length;    // a Content-Length other than the truth
    bool ranges = false;                           // answer "Range: bytes=N-[M]" with 206 / 416
    bool endless = false;  // no Content-Length; the body repeats until the client goes away
    // The head waits until a request for this path has arrived (or the server
    // stops, or kHoldLimit passed), before head_delay.
    std::optional<std::string> held_until;
    // The head waits until this many requests have been in flight at once (or
    // the server stops, or kHoldLimit passed), before head_delay.
    std::optional<std::size_t> held_until_in_flight;

    static Reply ok(std::string body) {
        Reply r;
        r.body = std::move(body);
        return r;
    }
    static Reply with_status(int status, std::string body = {}) {
        Reply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    static Reply redirect(int status, std::string location) {
        Reply r;
        r.status = status;
        r.headers.emplace_back("Location", std::move(location));
        return r;
    }
};

struct RecordedRequest {
    std::string method;
    std::string target;  // as on the request line (absolute form for proxy requests)
    std::string path;    // the path of the target, without the query
    HeaderList headers;
    bool via_proxy = false;  // came in absolute form and was forwarded

    // The first header of that name (ASCII case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

class TestServer {
  public:
    TestServer();
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}{path}"
    std::string url(std::string_view path) const;

    // Replaces the script of `path` (without query). A path without a script is
    // answered 404.
    void script(const std::string& path, std::vector<Reply> replies);
    void always(const std::string& path, Reply reply) { script(path, {std::move(reply)}); }

    std::vector<RecordedRequest> requests() const;
    std::size_t count(std::string_view path) const;
    std::size_t max_in_flight() const;
    std::size_t connections() const;  // connections accepted so far

    // Waits until `n` requests for `path` have arrived; false after `timeout`.
    bool wait_for_requests(std::string_view path, std::size_t n,
                           std::chrono::milliseconds timeout) const;

  private:
    void accept_loop();
    void serve(int fd);
    bool send_reply(int fd, const RecordedRequest& req, Reply reply);
    bool forward(int fd, const RecordedRequest& req);
    bool pause(std::chrono::milliseconds d);           // false when the server stops meanwhile
    bool hold_until_requested(std::string_view path);  // false when the server stops
    bool hold_until_in_flight(std::size_t n);          // false when the server stops
    Reply next_reply(const std::string& path);

    int listen_fd_ = -1;
    int wake_fds_[2] = {-1, -1};
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, std::vector<Reply>> scripts_;
    std::map<std::string, std::size_t> served_;
    std::vector<RecordedRequest> requests_;
    std::size_t in_flight_ = 0;
    std::size_t max_in_flight_ = 0;
    std::size_t connections_ = 0;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// gzip-encodes `data` (one member), as a server's Content-Encoding: gzip does.
std::string gzip_encode(std::string_view data);

}  // namespace talmor::testing
