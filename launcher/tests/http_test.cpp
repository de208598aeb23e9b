#include "base/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http_driver.h"
#include "support/test_server.h"

namespace talmor::http {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::TestServer;

std::shared_ptr<Client> make_client(bool gzip = false, Duration read_timeout = 30s) {
    auto c = ClientBuilder()
                 .user_agent("TalmorLauncher/test")
                 .connect_timeout(5s)
                 .read_timeout(read_timeout)
                 .gzip(gzip)
                 .build();
    EXPECT_TRUE(c.ok());
    return c.value();
}

// The outcome of one GET with the whole body read: status, headers and body,
// or the client's error text.
struct Fetched {
    int status = 0;
    Headers headers;
    std::optional<std::uint64_t> content_length;
    std::string body;
    std::size_t pieces = 0;
    std::string error;  // empty on success
};

rt::Task<Fetched> fetch(std::shared_ptr<Client> client, std::string url, Headers h = {}) {
    Fetched out;
    auto resp = co_await client->get(std::move(url), std::move(h));
    if (!resp) {
        out.error = resp.error().text();
        co_return out;
    }
    out.status = resp->status();
    out.headers = resp->headers();
    out.content_length = resp->content_length();
    for (;;) {
        auto piece = co_await resp->next_chunk();
        if (!piece) {
            out.error = piece.error().text();
            break;
        }
        if (!*piece) break;
        out.body += **piece;
        ++out.pieces;
    }
    co_return out;
}

class HttpTest : public ::testing::Test {
  protected:
    Fetched get(std::shared_ptr<Client> client, std::string url, Headers h = {}) {
        return rt::block_on(rt_, fetch(std::move(client), std::move(url), std::move(h)));
    }

    rt::Runtime rt_{2, 2};
    TestServer server_;
};

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

TEST_F(HttpTest, StreamsTheBodyInPiecesWithItsStatedLength) {
    Reply r = Reply::ok(pattern(40'000));
    r.chunk_size = 10'000;
    r.chunk_delay = 50ms;
    server_.always("/file", r);
    const Fetched f = get(make_client(), server_.url("/file"));
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.content_length, 40'000u);
    EXPECT_EQ(f.body, r.body);
    EXPECT_GE(f.pieces, 2u) << "the body arrived as it was sent, not in one block";
    const auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].header("User-Agent"), "TalmorLauncher/test");
    EXPECT_FALSE(reqs[0].header("Accept-Encoding").has_value());
}

TEST_F(HttpTest, LargeBodyHeldBackByASlowReaderArrivesIntact) {
    // Far more than the client buffers: the transfer must pause and resume
    // without losing or repeating a byte.
    const std::string body = pattern(24 << 20);
    server_.always("/big", Reply::ok(body));
    auto client = make_client();
    auto result =
        rt::block_on(rt_, [](std::shared_ptr<Client> c, std::string url) -> rt::Task<std::string> {
            auto resp = co_await c->get(url);
            if (!resp) co_return "error: " + resp.error().text();
            co_await rt::sleep(300ms);  // the reader lags; the driver holds the transfer back
            std::string all;
            for (;;) {
                auto piece = co_await resp->next_chunk();
                if (!piece) co_return "error: " + piece.error().text();
                if (!*piece) break;
                EXPECT_LE((*piece)->size(), 256u * 1024);
                all += **piece;
            }
            co_return all;
        }(client, server_.url("/big")));
    ASSERT_EQ(result.size(), body.size());
    EXPECT_TRUE(result == body);
}

TEST_F(HttpTest, RangeIsKeptAcrossARedirectToAnotherHost) {
    TestServer other;
    Reply file = Reply::ok("0123456789");
    file.ranges = true;
    other.always("/b", file);
    server_.always("/a",
                   Reply::redirect(302, "http://localhost:" + std::to_string(other.port()) + "/b"));
    Headers h;
    h.add("Range", "bytes=4-");
    const Fetched f = get(make_client(), server_.url("/a"), h);
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.status, 206);
    EXPECT_EQ(f.headers.get("content-range"), "bytes 4-9/10");
    EXPECT_EQ(f.body, "456789");
    const auto first = server_.requests();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].header("Range"), "bytes=4-");
    const auto second = other.requests();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].header("Range"), "bytes=4-");
}

TEST_F(HttpTest, StatusesOtherThanRedirectsArePassedThrough) {
    Reply file = Reply::ok("0123456789");
    file.ranges = true;
    server_.always("/file", file);
    server_.always("/gone", Reply::with_status(404, "nope"));
    server_.always("/busy", Reply::with_status(503));
    server_.always("/odd", Reply::with_status(599, "x"));
    server_.always("/moved", Reply::with_status(302));  // no Location: nothing to follow
    struct Case {
        std::string path;
        std::string range;
        int status;
        std::string content_range;
        std::string body;
    } cases[] = {
        {"/file", "bytes=10-", 416, "bytes */10", ""},
        {"/file", "bytes=0-", 206, "bytes 0-9/10", "0123456789"},
        {"/file", "bytes=9-", 206, "bytes 9-9/10", "9"},
        {"/file", "", 200, "", "0123456789"},
        {"/gone", "", 404, "", "nope"},
        {"/busy", "", 503, "", ""},
        {"/odd", "", 599, "", "x"},
        {"/moved", "", 302, "", ""},
    };
    auto client = make_client();
    for (const auto& c : cases) {
        Headers h;
        if (!c.range.empty()) h.add("Range", c.range);
        const Fetched f = get(client, server_.url(c.path), h);
        EXPECT_EQ(f.error, "") << c.path << " " << c.range;
        EXPECT_EQ(f.status, c.status) << c.path << " " << c.range;
        EXPECT_EQ(std::string(f.headers.get("Content-Range").value_or("")), c.content_range);
        EXPECT_EQ(f.body, c.body);
    }
}

TEST(HttpStatus, NumberAndStandardPhrase) {
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(416), "416 Range Not Satisfiable");
    EXPECT_EQ(status_text(408), "408 Request Timeout");
    EXPECT_EQ(status_text(429), "429 Too Many Requests");
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
    EXPECT_EQ(status_text(600), "600 <unknown status code>");
}

// The fields come back in order of arrival, each as added; a name is found in
// any case, the first of two fields of one name wins; clearing empties it.
TEST(HttpHeaders, FieldsInOrderFirstOfANameWinsInAnyCase) {
    Headers h;
    EXPECT_TRUE(h.empty());
    EXPECT_EQ(h.get("Server"), std::nullopt);
    h.reserve(2, 16);
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"Server", "nginx"},     {"Content-Length", "1024"},      {"X-Empty", ""},
        {"content-length", "7"}, {"Date", std::string(300, 'd')},  // past the room reserved
    };
    for (const auto& [n, v] : fields) h.add(n, v);
    ASSERT_EQ(h.size(), fields.size());
    std::size_t i = 0;
    for (const auto& [n, v] : h) {
        EXPECT_EQ(n, fields[i].first);
        EXPECT_EQ(v, fields[i].second);
        ++i;
    }
    EXPECT_EQ(i, fields.size());
    const struct {
        const char* name;
        std::optional<std::string> value;
    } cases[] = {
        {"CONTENT-LENGTH", "1024"},
        {"server", "nginx"},
        {"x-empty", ""},
        {"Date", std::string(300, 'd')},
        {"Content-Type", std::nullopt},
        {"Content-Lengt", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = h.get(c.name);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.value)
            << c.name;
    }
    const Headers copy = h;
    h.clear();
    EXPECT_TRUE(h.empty());
    EXPECT_EQ(h.get("Server"), std::nullopt);
    EXPECT_EQ(copy.get("server"), "nginx");
    h.add("Range", "bytes=4-");
    EXPECT_EQ(h.get("range"), "bytes=4-");
    EXPECT_EQ(h.size(), 1u);
}

TEST_F(HttpTest, ReadTimeOutEndsASilentHeadOrBodyButNotASteadyOne) {
    // The limit is wide against the pieces' gaps, so that a slow machine
    // cannot make a steady piece late.
    Reply silent_head = Reply::ok("late");
    silent_head.head_delay = 2500ms;
    server_.always("/late-head", silent_head);

    Reply stalls = Reply::ok(pattern(20));
    stalls.chunk_size = 5;
    stalls.chunk_delay = 2500ms;
    server_.always("/stalls", stalls);

    Reply steady = Reply::ok(pattern(30));
    steady.chunk_size = 3;
    steady.chunk_delay = 150ms;  // 1.35 s in all, each piece well within the limit
    server_.always("/steady", steady);

    auto client = make_client(false, 1000ms);
    const Fetched head = get(client, server_.url("/late-head"));
    EXPECT_EQ(head.error, "error sending request for url (" + server_.url("/late-head") + ")");

    const Fetched body = get(client, server_.url("/stalls"));
    EXPECT_EQ(body.status, 200);
    EXPECT_EQ(body.body, pattern(5));
    EXPECT_EQ(body.error, "error decoding response body for url (" + server_.url("/stalls") + ")");

    const Fetched ok = get(client, server_.url("/steady"));
    EXPECT_EQ(ok.error, "");
    EXPECT_EQ(ok.body, pattern(30));
}

TEST_F(HttpTest, HeadMustArriveWithinTheLimitOfSendingHoweverItTrickles) {
    // Each line of the head comes well within the limit of the previous one,
    // but the whole head takes nearly three times the limit: header lines are not
    // progress, so the request fails once the limit from sending is over. The
    // body that follows a timely head still runs piece by piece.
    Reply trickle = Reply::ok("late");
    for (int i = 0; i < 8; ++i) trickle.headers.emplace_back("X-Line-" + std::to_string(i), "x");
    trickle.head_line_delay = 300ms;  // 10 lines: 2.7 s in all
    server_.always("/trickle", trickle);

    // A head that comes at once, and a body longer in all than the limit with
    // each piece well within it (wide margins: a slow machine must not make
    // the head or a piece late).
    Reply timely = trickle;
    timely.headers.resize(1);
    timely.head_line_delay = 0ms;
    timely.body = pattern(30);
    timely.chunk_size = 3;
    timely.chunk_delay = 150ms;  // 1.35 s in all
    server_.always("/timely", timely);

    auto client = make_client(false, 1000ms);
    const Fetched late = get(client, server_.url("/trickle"));
    EXPECT_EQ(late.error, "error sending request for url (" + server_.url("/trickle") + ")");
    EXPECT_EQ(late.status, 0);

    const Fetched ok = get(client, server_.url("/timely"));
    EXPECT_EQ(ok.error, "");
    EXPECT_EQ(ok.body, pattern(30));
}

TEST_F(HttpTest, BodyThatBreaksOffIsAnError) {
    Reply cut = Reply::ok(pattern(1000));
    cut.drop_after = 400;
    server_.always("/cut", cut);
    Reply lie = Reply::ok(pattern(100));
    lie.stated_length = 200;
    server_.always("/lie", lie);
    Reply until_close = Reply::ok(pattern(300));
    until_close.omit_length = true;
    server_.always("/open-ended", until_close);

    auto client = make_client();
    const Fetched f = get(client, server_.url("/cut"));
    EXPECT_EQ(f.body, pattern(400));
    EXPECT_EQ(f.error, "error decoding response body for url (" + server_.url("/cut") + ")");
    const Fetched l = get(client, server_.url("/lie"));
    EXPECT_EQ(l.content_length, 200u);
    EXPECT_EQ(l.error, "error decoding response body for url (" + server_.url("/lie") + ")");
    const Fetched o = get(client, server_.url("/open-ended"));
    EXPECT_EQ(o.error, "");
    EXPECT_FALSE(o.content_length.has_value());
    EXPECT_EQ(o.body, pattern(300));
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST_F(HttpTest, ProxyFromTheEnvironmentInEitherCase) {
    server_.always("/x", Reply::ok("from the origin"));
    for (const char* var : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
        TestServer proxy;
        ScopedEnv env(var, "http://127.0.0.1:" + std::to_string(proxy.port()));
        // The name does not resolve: only the proxy can reach the origin.
        const std::string url = "http://origin.invalid:" + std::to_string(server_.port()) + "/x";
        const Fetched f = get(make_client(), url);
        EXPECT_EQ(f.error, "") << var;
        EXPECT_EQ(f.body, "from the origin") << var;
        const auto seen = proxy.requests();
        ASSERT_EQ(seen.size(), 1u) << var;
        EXPECT_TRUE(seen[0].via_proxy);
        EXPECT_EQ(seen[0].target, url);
    }
    EXPECT_EQ(server_.count("/x"), 4u);
}

TEST_F(HttpTest, NoProxyAndOtherSchemesGoDirect) {
    server_.always("/y", Reply::ok("direct"));
    TestServer proxy;
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    {
        ScopedEnv p("HTTP_PROXY", proxy_url);
        ScopedEnv n("no_proxy", "127.0.0.1");
        EXPECT_EQ(get(make_client(), server_.url("/y")).body, "direct");
    }
    {
        ScopedEnv p("HTTPS_PROXY", proxy_url);  // for https addresses only
        EXPECT_EQ(get(make_client(), server_.url("/y")).body, "direct");
    }
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_EQ(server_.count("/y"), 2u);
}

TEST_F(HttpTest, TwoTransfersOnOneClientAreInFlightTogether) {
    Reply slow = Reply::ok("done");
    slow.head_delay = 700ms;
    server_.always("/one", slow);
    server_.always("/two", slow);
    auto client = make_client();
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = rt::block_on(rt_,
                               [](std::shared_ptr<Client> c, std::string u1,
                                  std::string u2) -> rt::Task<std::tuple<Fetched, Fetched>> {
                                   co_return co_await (fetch(c, u1) && fetch(c, u2));
                               }(client, server_.url("/one"), server_.url("/two")));
    EXPECT_EQ(a.body, "done");
    EXPECT_EQ(b.body, "done");
    EXPECT_EQ(server_.max_in_flight(), 2u);
    EXPECT_EQ(client->active_transfers(), 0u);
}

TEST_F(HttpTest, TransfersPastTheLimitWaitTheirTurnAndADroppedOneIsNeverSent) {
    Reply slow = Reply::ok("done");
    slow.head_delay = 300ms;
    server_.always("/slow", slow);
    server_.always("/dropped", Reply::ok("never"));
    auto client = ClientBuilder().connect_timeout(5s).read_timeout(30s).max_transfers(2).build();
    ASSERT_TRUE(client.ok());

    struct Recorder : BodySink {
        bool on_head(const Head&) override { return true; }
        Take on_data(std::string_view piece) override {
            std::lock_guard lock(mutex);
            body += piece;
            return Take::Accept;
        }
        void on_end(std::optional<Error> e) override {
            std::lock_guard lock(mutex);
            ended = true;
            error = std::move(e);
            changed.notify_all();
        }
        bool wait() {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, 10s, [this] { return ended; });
        }
        std::mutex mutex;
        std::condition_variable changed;
        std::string body;
        bool ended = false;
        std::optional<Error> error;
    };
    std::vector<std::shared_ptr<Recorder>> sinks;
    std::vector<std::shared_ptr<Fetch>> fetches;
    for (int i = 0; i < 4; ++i) {
        sinks.push_back(std::make_shared<Recorder>());
        fetches.push_back(client.value()->fetch(server_.url("/slow"), {}, sinks.back()).value());
    }
    auto dropped_sink = std::make_shared<Recorder>();
    auto dropped = client.value()->fetch(server_.url("/dropped"), {}, dropped_sink).value();
    dropped->cancel();
    ASSERT_TRUE(dropped_sink->wait());
    EXPECT_TRUE(dropped_sink->error.has_value());
    EXPECT_EQ(dropped_sink->body, "");

    for (const auto& s : sinks) {
        ASSERT_TRUE(s->wait());
        EXPECT_EQ(s->body, "done");
        EXPECT_FALSE(s->error.has_value());
    }
    EXPECT_EQ(server_.count("/slow"), 4u);
    EXPECT_EQ(server_.max_in_flight(), 2u);
    EXPECT_EQ(server_.count("/dropped"), 0u);
}

TEST_F(HttpTest, GzipDecodingOnOrOff) {
    Reply r = Reply::ok(std::string(5000, 'z') + "end");
    r.gzip = true;
    server_.always("/z", r);
    const std::string encoded = testing::gzip_encode(r.body);

    const Fetched on = get(make_client(true), server_.url("/z"));
    EXPECT_EQ(on.error, "");
    EXPECT_EQ(on.body, r.body);
    EXPECT_FALSE(on.content_length.has_value()) << "the stated length is the encoded one";

    const Fetched off = get(make_client(false), server_.url("/z"));
    EXPECT_EQ(off.error, "");
    EXPECT_EQ(off.body, encoded);
    EXPECT_EQ(off.content_length, encoded.size());
    EXPECT_EQ(off.headers.get("Content-Encoding"), "gzip");

    const auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Accept-Encoding"), "gzip");
    EXPECT_FALSE(reqs[1].header("Accept-Encoding").has_value());
}

TEST_F(HttpTest, ARequestCarriesNothingOfTheOnesBeforeIt) {
    // Finished transfers leave their curl handles to later ones: whatever one
    // request asked for must not go out with the next.
    Reply file = Reply::ok("0123456789");
    file.ranges = true;
    server_.always("/f", file);
    Headers h;
    h.add("Range", "bytes=4-");
    h.add("X-Extra", "1");
    const Fetched first = get(make_client(true), server_.url("/f"), h);
    EXPECT_EQ(first.status, 206);

    auto bare = ClientBuilder().build();
    ASSERT_TRUE(bare.ok());
    const Fetched second = get(bare.value(), server_.url("/f"));
    EXPECT_EQ(second.error, "");
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "0123456789");

    const auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Range"), "bytes=4-");
    EXPECT_EQ(reqs[0].header("X-Extra"), "1");
    EXPECT_EQ(reqs[0].header("Accept-Encoding"), "gzip");
    EXPECT_EQ(reqs[0].header("User-Agent"), "TalmorLauncher/test");
    for (const char* name : {"Range", "X-Extra", "Accept-Encoding", "User-Agent"}) {
        EXPECT_FALSE(reqs[1].header(name).has_value()) << name;
    }
}

TEST_F(HttpTest, BrokenGzipIsABodyError) {
    Reply r = Reply::ok("this is not gzip at all");
    r.headers.emplace_back("Content-Encoding", "gzip");
    server_.always("/bad", r);
    const Fetched f = get(make_client(true), server_.url("/bad"));
    EXPECT_EQ(f.error, "error decoding response body for url (" + server_.url("/bad") + ")");
}

TEST_F(HttpTest, FailuresWithoutAnAnswer) {
    // A port with nobody listening.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
    ::close(s);

    server_.always("/loop", Reply::redirect(302, "/loop"));
    server_.always("/to-nowhere", Reply::redirect(301, refused));
    server_.always("/to-ftp", Reply::redirect(302, "ftp://127.0.0.1/file"));

    struct Case {
        std::string url;
        std::string text;
    } cases[] = {
        {refused, "error sending request for url (" + refused + ")"},
        {"", "builder error"},
        {"not a url", "builder error"},
        {"ftp://127.0.0.1/file", "builder error for url (ftp://127.0.0.1/file)"},
        {server_.url("/loop"), "error following redirect for url (" + server_.url("/loop") + ")"},
        {server_.url("/to-nowhere"), "error sending request for url (" + refused + ")"},
        {server_.url("/to-ftp"), "error following redirect for url (ftp://127.0.0.1/file)"},
    };
    auto client = make_client();
    for (const auto& c : cases) {
        const Fetched f = get(client, c.url);
        EXPECT_EQ(f.error, c.text) << c.url;
    }
    EXPECT_EQ(server_.count("/loop"), 11u) << "the first request and 10 redirects";
}

TEST_F(HttpTest, ConnectTimeOutCoversTheTlsHandshake) {
    // The test server takes the connection but never answers a TLS hello.
    auto client = ClientBuilder().connect_timeout(300ms).read_timeout(120s).build();
    ASSERT_TRUE(client.ok());
    const std::string url = "https://127.0.0.1:" + std::to_string(server_.port()) + "/x";
    const auto t0 = std::chrono::steady_clock::now();
    const Fetched f = get(client.value(), url);
    EXPECT_EQ(f.error, "error sending request for url (" + url + ")");
    // Ended by the connect time-out, not by the two-minute read time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpTest, DroppingAResponseMidBodyAbandonsTheTransfer) {
    Reply r = Reply::ok(pattern(100'000));
    r.chunk_size = 1000;
    r.chunk_delay = 20ms;
    server_.always("/long", r);
    auto client = make_client();
    const bool first_piece =
        rt::block_on(rt_, [](std::shared_ptr<Client> c, std::string url) -> rt::Task<bool> {
            auto resp = co_await c->get(url);
            if (!resp) co_return false;
            auto piece = co_await resp->next_chunk();
            co_return piece.ok() && piece->has_value();
        }(client, server_.url("/long")));
    EXPECT_TRUE(first_piece);
    for (int i = 0; i < 200 && client->active_transfers() != 0; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(client->active_transfers(), 0u);
}

TEST(HttpGuardedOptions, TheFirstOptionCurlRefusesIsNamed) {
    CURL* e = curl_easy_init();
    ASSERT_NE(e, nullptr);
    const detail::Guarded fine[] = {
        {CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "http,https"},
        {CURLOPT_SSLVERSION, "CURLOPT_SSLVERSION", static_cast<long>(CURL_SSLVERSION_TLSv1_2)},
        {CURLOPT_PROXY, "CURLOPT_PROXY", ""},
    };
    EXPECT_TRUE(detail::set_guarded(e, fine).ok());

    struct Case {
        detail::Guarded refused;
        std::string detail_start;
    } cases[] = {
        {{CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "http,no-such-scheme"},
         "curl refused CURLOPT_PROTOCOLS_STR: "},
        {{CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", ""},
         "curl refused CURLOPT_REDIR_PROTOCOLS_STR: "},
        {{CURLOPT_SSLVERSION, "CURLOPT_SSLVERSION", 1000L}, "curl refused CURLOPT_SSLVERSION: "},
    };
    for (const auto& c : cases) {
        // A refused option stops the list: the one after it is not reported.
        const detail::Guarded list[] = {fine[0], c.refused, {CURLOPT_SSLVERSION, "after", 1000L}};
        const Result<void, std::string> set = detail::set_guarded(e, list);
        ASSERT_FALSE(set.ok()) << c.detail_start;
        const std::string& d = set.error();
        EXPECT_TRUE(d.starts_with(c.detail_start)) << d;
        EXPECT_GT(d.size(), c.detail_start.size()) << "with curl's own words: " << d;
    }
    curl_easy_cleanup(e);
}

TEST_F(HttpTest, ARefusedProxySettingFailsTheRequestUnsent) {
    server_.always("/x", Reply::ok("direct"));
    // Longer than curl takes for any text option.
    ScopedEnv env("HTTP_PROXY", "http://127.0.0.1:1/" + std::string(9'000'000, 'p'));
    auto client = make_client();
    const std::string url = server_.url("/x");
    const auto error = rt::block_on(
        rt_, [](std::shared_ptr<Client> c, std::string u) -> rt::Task<std::optional<Error>> {
            auto resp = co_await c->get(std::move(u));
            if (resp) co_return std::nullopt;
            co_return resp.error();
        }(client, url));
    ASSERT_TRUE(error.has_value()) << "sent directly, without the proxy asked for";
    EXPECT_EQ(error->text(), "builder error for url (" + url + ")");
    EXPECT_TRUE(error->detail.starts_with("curl refused CURLOPT_PROXY: ")) << error->detail;
    EXPECT_EQ(server_.count("/x"), 0u);

    // The same refusal through a sink: fetch's own error, the sink hears nothing.
    struct Silent : BodySink {
        bool on_head(const Head&) override { return heard = true; }
        Take on_data(std::string_view) override { return heard = true, Take::Accept; }
        void on_end(std::optional<Error>) override { heard = true; }
        bool heard = false;
    };
    auto sink = std::make_shared<Silent>();
    auto fetched = client->fetch(url, Headers{}, sink);
    ASSERT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.error().text(), "builder error for url (" + url + ")");
    EXPECT_FALSE(sink->heard);
    EXPECT_EQ(server_.count("/x"), 0u);
}

// Lowers the soft limit of open descriptors for its lifetime.
class ScopedFileLimit {
  public:
    explicit ScopedFileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit lowered = old_;
        lowered.rlim_cur = soft;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~ScopedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
    bool ok() const { return ok_; }

  private:
    rlimit old_{};
    bool ok_ = false;
};

TEST_F(HttpTest, AFailingPollEndsTheTransfersInsteadOfHangingThem) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checks of that build open a pipe to look at an
    // object's type, and take a failure to open one as a fault of the program.
    GTEST_SKIP() << "not with the sanitizers' type checks, which need a descriptor";
#endif
    // poll() refuses more descriptors than the process may open, so the
    // driver's curl_multi_poll fails for as long as the limit is this low.
    Reply slow = Reply::ok("late");
    slow.head_delay = 20s;
    server_.always("/slow", slow);
    server_.always("/x", Reply::ok("fine"));
    auto client = make_client();
    // The client works until its poll fails. (The same calls before the limit
    // also spare the sanitizers' type checks a first look, which needs a
    // descriptor, inside it.)
    ASSERT_EQ(get(client, server_.url("/x")).body, "fine");
    const std::string url = server_.url("/slow");
    Fetched during;
    std::atomic<bool> done{false};
    std::thread pending([&] {
        during = get(client, url);
        done = true;
    });
    const bool arrived = server_.wait_for_requests("/slow", 1, 10s);
    bool ended = false;
    if (arrived) {
        ScopedFileLimit limit(1);
        EXPECT_TRUE(limit.ok());
        for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
        ended = done;
    }
    pending.join();
    ASSERT_TRUE(arrived);
    ASSERT_TRUE(ended) << "the transfer waits for an answer its driver can no longer see";
    EXPECT_EQ(during.error, "error sending request for url (" + url + ")");
    EXPECT_EQ(client->active_transfers(), 0u);

    // The client's multi handle is given up: later requests fail at once
    // with the same error rather than wait on it.
    const auto t0 = std::chrono::steady_clock::now();
    const Fetched after = get(client, server_.url("/x"));
    EXPECT_EQ(after.error, "error sending request for url (" + server_.url("/x") + ")");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(server_.count("/x"), 1u) << "only the request before the failure";

    // A new client is not affected.
    EXPECT_EQ(get(make_client(), server_.url("/x")).body, "fine");
}

TEST(HttpSinkDeathTest, AnExceptionFromASinkEndsTheProcessWithItsText) {
    // curl's frames are C: nothing may unwind through them, so a sink that
    // throws stops the process at the callback, naming what it threw.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Throwing : BodySink {
        bool on_head(const Head&) override { return true; }
        Take on_data(std::string_view) override { throw std::runtime_error("sink gave up"); }
        void on_end(std::optional<Error>) override {}
    };
    EXPECT_DEATH(
        {
            TestServer server;
            server.always("/x", Reply::ok("body"));
            auto client = ClientBuilder().build();
            if (!client.ok()) std::exit(0);
            auto fetched =
                client.value()->fetch(server.url("/x"), Headers{}, std::make_shared<Throwing>());
            if (!fetched.ok()) std::exit(0);
            std::this_thread::sleep_for(30s);
            std::exit(0);
        },
        "fatal: a task failed: sink gave up");
}

}  // namespace
}  // namespace talmor::http
