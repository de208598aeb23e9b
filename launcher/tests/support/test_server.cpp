/*
 * Runs a loopback HTTP/1.1 server: the constructor binds a port the kernel picks and starts
 * accept_loop on its own thread, which starts one serve thread per connection. serve parses each
 * request head and records the request under mutex_. It then either relays absolute-form requests
 * through forward, or answers from the path's script through next_reply and send_reply. mutex_
 * guards all shared state, and changed_ wakes waiters when a request arrives and when the server
 * stops. The destructor sets stopping_, shuts down open sockets, wakes the acceptor through the
 * pipe, then joins every thread.
 */
#include "support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "base/ascii.h"
#include "base/http.h"
#include "dev/gzip_encode.h"

namespace talmor::testing {

namespace {

// A trailing CR is stripped as well as spaces and tabs, so header values lose a stray line-end
// byte.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE; a
// zero-byte send also counts as failure.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// from_chars accepts a numeric prefix, so the end check rejects "12x"; empty, negative and
// overflowing input give nothing. For example, "42" gives 42 and "-1" gives nothing.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// "bytes=N-" or "bytes=N-M" → [N, M]; nothing for any other form.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(
    std::string_view v) {
    v = trim(v);
    if (!v.starts_with("bytes=")) return std::nullopt;
    v.remove_prefix(6);
    const auto dash = v.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto first = parse_u64(v.substr(0, dash));
    if (!first) return std::nullopt;
    const std::string_view rest = v.substr(dash + 1);
    // "bytes=100-" gives {100, none}: the range runs to the end of the body.
    if (rest.empty()) return std::pair{*first, std::optional<std::uint64_t>{}};
    auto last = parse_u64(rest);
    // "bytes=5-3" is rejected; "bytes=5-5" asks for one byte.
    if (!last || *last < *first) return std::nullopt;
    return std::pair{*first, last};
}

}  // namespace

std::string gzip_encode(std::string_view data) {
    auto packed = dev::gzip_encode(data, Z_DEFAULT_COMPRESSION, 8);
    // A failed encoding becomes an exception that carries the error text.
    if (!packed) throw std::runtime_error(packed.error());
    return std::move(packed).value();
}

// A linear scan: when a name appears more than once, the first one wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (ascii_iequals(n, name)) return v;
    }
    return std::nullopt;
}

TestServer::TestServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port, and getsockname reads back which one it chose.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 128) != 0) {
        throw std::runtime_error("bind/listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // accept_loop polls the pipe's read end next to the listening socket, so one byte from the
    // destructor wakes it out of poll.
    if (::pipe2(wake_fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    acceptor_ = std::thread([this] { accept_loop(); });
}

// Order matters. Shutting down sockets under the lock makes blocked recv and send calls in workers
// return, and stopping_ ends holds and pauses. The pipe byte ends accept_loop. Only once the
// acceptor is joined can no worker be added, so workers_ is final.
TestServer::~TestServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // shutdown rather than close, because each worker still owns its descriptor and closes it
        // itself.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    const char b = 0;
    (void)!::write(wake_fds_[1], &b, 1);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // Taking the workers out under the lock and joining them without it lets finishing workers
        // take mutex_ to remove their descriptors.
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    ::close(listen_fd_);
    ::close(wake_fds_[0]);
    ::close(wake_fds_[1]);
}

std::string TestServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Resetting served_ makes the new script start from its first reply.
void TestServer::script(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    scripts_[path] = std::move(replies);
    served_[path] = 0;
}

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t TestServer::count(std::string_view path) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const auto& r) { return r.path == path; }));
}

std::size_t TestServer::max_in_flight() const {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
}

std::size_t TestServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

bool TestServer::wait_for_requests(std::string_view path, std::size_t n,
                                   std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The count is redone on every wake; an n of 0 is met at once.
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(
                   std::count_if(requests_.begin(), requests_.end(),
                                 [&](const auto& r) { return r.path == path; })) >= n;
    });
}

bool TestServer::hold_until_requested(std::string_view path) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kHoldLimit, [&] {
        return stopping_ || std::any_of(requests_.begin(), requests_.end(),
                                        [&](const auto& r) { return r.path == path; });
    });
    // Returns false only when the server stops; when kHoldLimit passes without the request, it
    // returns true and the reply goes ahead.
    return !stopping_;
}

bool TestServer::hold_until_in_flight(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kHoldLimit, [&] { return stopping_ || max_in_flight_ >= n; });
    return !stopping_;
}

// True when the whole delay passed, false when stopping_ ends it early; a zero or negative delay
// skips the lock.
bool TestServer::pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return true;
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, d, [&] { return stopping_; });
}

Reply TestServer::next_reply(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = scripts_.find(path);
    // A path with no script, or with an empty one, is answered 404.
    if (it == scripts_.end() || it->second.empty()) return Reply::with_status(404, "not found");
    std::size_t& i = served_[path];
    // The index is clamped to the last reply, so the script [A, B] serves A, B, B, B and so on.
    const Reply r = it->second[std::min(i, it->second.size() - 1)];
    ++i;
    return r;
}

void TestServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any event on the wake pipe ends the loop, even while a connection is pending.
        if (fds[1].revents != 0) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mutex_);
        // Checked under mutex_: a connection accepted after the destructor shut down open_fds_
        // would leave its worker blocked in recv and hang the join.
        if (stopping_) {
            ::close(fd);
            return;
        }
        ++connections_;
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

// Serves requests one after another on a keep-alive connection. buffer keeps bytes read past the
// current head, such as a body or a pipelined request.
void TestServer::serve(int fd) {
    std::string buffer;
    for (;;) {
        // Read one request head.
        std::size_t end = std::string::npos;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            char tmp[4096];
            const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) goto done;
            buffer.append(tmp, static_cast<std::size_t>(n));
        }
        // The head includes its blank line; whatever follows stays in buffer.
        const std::string head = buffer.substr(0, end + 4);
        buffer.erase(0, end + 4);

        RecordedRequest req;
        {
            std::string_view rest(head);
            const auto eol = rest.find("\r\n");
            const std::string_view line = rest.substr(0, eol);
            // A CRLF is always found, because head ends in CRLF CRLF.
            rest.remove_prefix(eol + 2);
            const auto sp1 = line.find(' ');
            const auto sp2 = line.find(' ', sp1 + 1);
            // A request line without two spaces ends the connection with no reply.
            if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) goto done;
            req.method = std::string(line.substr(0, sp1));
            req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
            while (!rest.empty()) {
                const auto e = rest.find("\r\n");
                const std::string_view h = rest.substr(0, e);
                rest.remove_prefix(e + 2);
                if (h.empty()) break;
                const auto colon = h.find(':');
                if (colon == std::string_view::npos) continue;
                req.headers.emplace_back(std::string(trim(h.substr(0, colon))),
                                         std::string(trim(h.substr(colon + 1))));
            }
            std::string_view path(req.target);
            if (path.starts_with("http://")) {
                req.via_proxy = true;
                path.remove_prefix(7);
                const auto slash = path.find('/');
                path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
            }
            // The query is cut off, so "/x?y=1" looks up the script of "/x".
            req.path = std::string(path.substr(0, path.find('?')));
        }
        // A request body (none is expected) is read and dropped.
        if (auto cl = req.header("Content-Length")) {
            // A Content-Length that does not parse counts as no body.
            const std::size_t n = parse_u64(*cl).value_or(0);
            while (buffer.size() < n) {
                char tmp[4096];
                const ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
                if (got <= 0) goto done;
                buffer.append(tmp, static_cast<std::size_t>(got));
            }
            buffer.erase(0, n);
        }

        {
            std::lock_guard lock(mutex_);
            // The request is recorded before any reply, so held replies and wait_for_requests see
            // it. in_flight_ counts requests between this point and the end of their reply;
            // max_in_flight_ keeps the peak.
            requests_.push_back(req);
            ++in_flight_;
            max_in_flight_ = std::max(max_in_flight_, in_flight_);
        }
        changed_.notify_all();

        bool keep = false;
        if (req.via_proxy) {
            // forward's result is ignored and keep stays false, so a proxied request always ends
            // the connection.
            forward(fd, req);
        } else {
            keep = send_reply(fd, req, next_reply(req.path));
        }
        {
            std::lock_guard lock(mutex_);
            --in_flight_;
        }
        const auto conn = req.header("Connection");
        // The connection is reused only when send_reply allowed it and the client did not send
        // Connection: close.
        if (!keep || (conn && ascii_iequals(*conn, "close"))) break;
    }
// Every exit removes fd from open_fds_ before closing it, so the destructor never shuts down a
// descriptor number that has been reused.
done : {
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
}
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// Returns whether the connection may carry another request. That is false after a stop, after a
// failed send, or when the reply ends at close.
bool TestServer::send_reply(int fd, const RecordedRequest& req, Reply r) {
    // The gates run in order: held_until, then held_until_in_flight, then head_delay.
    if (r.held_until && !hold_until_requested(*r.held_until)) return false;
    if (r.held_until_in_flight && !hold_until_in_flight(*r.held_until_in_flight)) return false;
    if (!pause(r.head_delay)) return false;
    int status = r.status;
    // Range slicing applies to the encoded bytes, because gzip happens first.
    std::string body = r.gzip ? gzip_encode(r.body) : r.body;
    HeaderList extra;
    if (r.ranges) {
        extra.emplace_back("Accept-Ranges", "bytes");
        if (auto range_value = req.header("Range")) {
            if (auto range = parse_range(*range_value)) {
                const std::uint64_t total = body.size();
                if (range->first >= total) {
                    status = 416;
                    extra.emplace_back("Content-Range", "bytes */" + std::to_string(total));
                    body.clear();
                } else {
                    const std::uint64_t last =
                        std::min(range->second.value_or(total - 1), total - 1);
                    status = 206;
                    extra.emplace_back("Content-Range", "bytes " + std::to_string(range->first) +
                                                            "-" + std::to_string(last) + "/" +
                                                            std::to_string(total));
                    body = body.substr(range->first, last - range->first + 1);
                }
            }
        }
    }
    if (r.gzip) extra.emplace_back("Content-Encoding", "gzip");

    const std::string_view phrase = http::reason_phrase(status);
    // A status with no known reason phrase gets "Whatever" in its place.
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                      std::string(phrase.empty() ? "Whatever" : phrase) + "\r\n";
    for (const auto& [n, v] : r.headers) out += n + ": " + v + "\r\n";
    for (const auto& [n, v] : extra) out += n + ": " + v + "\r\n";
    // These modes end the body by closing, or send a length the body does not match, so the
    // connection cannot be reused and the head says so.
    const bool close_after =
        r.omit_length || r.endless || r.stated_length.has_value() || r.drop_after;
    // stated_length replaces only the header value; the body is still sent in full, cut only by
    // drop_after.
    if (!r.omit_length && !r.endless) {
        out += "Content-Length: " + std::to_string(r.stated_length.value_or(body.size())) + "\r\n";
    }
    if (close_after) out += "Connection: close\r\n";
    out += "\r\n";
    if (r.head_line_delay.count() > 0) {
        std::string_view head(out);
        // Each head line, including the final blank line, is sent on its own, with a pause before
        // each one but the first.
        for (bool first_line = true; !head.empty(); first_line = false) {
            if (!first_line && !pause(r.head_line_delay)) return false;
            const std::size_t n = head.find("\r\n") + 2;
            if (!send_all(fd, head.substr(0, n))) return false;
            head.remove_prefix(n);
        }
    } else if (!send_all(fd, out)) {
        return false;
    }
    if (r.endless) {
        // An empty body is replaced by 64 KiB of 'x' so that every round sends bytes. The loop
        // ends only when a send fails or the server stops.
        const std::string piece = body.empty() ? std::string(65536, 'x') : body;
        while (send_all(fd, piece)) {
            if (!pause(r.chunk_delay)) return false;
        }
        return false;
    }

    // drop_after cuts the body, and close_after is then set, so the client gets fewer bytes than
    // Content-Length states before the connection closes.
    std::size_t limit = std::min(body.size(), r.drop_after.value_or(body.size()));
    std::string_view rest(body.data(), limit);
    // A chunk_size of 0 sends everything at once. A 10-byte body with chunk_size 4 goes out as 4,
    // 4 and 2 bytes, with chunk_delay between the pieces.
    const std::size_t piece = r.chunk_size == 0 ? rest.size() : r.chunk_size;
    bool first = true;
    while (!rest.empty()) {
        if (!first && !pause(r.chunk_delay)) return false;
        first = false;
        const std::size_t n = std::min(piece, rest.size());
        if (!send_all(fd, rest.substr(0, n))) return false;
        rest.remove_prefix(n);
    }
    return !close_after;
}

bool TestServer::forward(int fd, const RecordedRequest& req) {
    // http://host[:port]/path → 127.0.0.1:port, origin-form request.
    std::string_view t(req.target);
    t.remove_prefix(7);
    const auto slash = t.find('/');
    const std::string_view authority = t.substr(0, slash);
    const std::string path = slash == std::string_view::npos ? "/" : std::string(t.substr(slash));
    // With no colon, or a port that does not parse, the port is 80; rfind takes the last colon in
    // the authority.
    std::uint16_t port = 80;
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        port = static_cast<std::uint16_t>(parse_u64(authority.substr(colon + 1)).value_or(80));
    }
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (up >= 0) ::close(up);
        // When the upstream cannot be reached, the client gets an empty 502, and the connection
        // ends.
        send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return false;
    }
    std::string out = req.method + " " + path + " HTTP/1.1\r\n";
    for (const auto& [n, v] : req.headers) {
        // The client's connection headers are replaced by Connection: close, so the upstream ends
        // its answer by closing; the relay loop below depends on that to know the answer is
        // complete.
        if (ascii_iequals(n, "Proxy-Connection") || ascii_iequals(n, "Connection")) continue;
        out += n + ": " + v + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    bool ok = send_all(up, out);
    // Bytes are relayed unchanged until the upstream closes or a send to the client fails.
    while (ok) {
        char tmp[16384];
        const ssize_t n = ::recv(up, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ok = send_all(fd, std::string_view(tmp, static_cast<std::size_t>(n)));
    }
    ::close(up);
    return false;  // the answer ends with the connection
}

}  // namespace talmor::testing
