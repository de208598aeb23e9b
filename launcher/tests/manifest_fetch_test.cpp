/*
 * Exercises the manifest fetch against a local test server, covering the retry back-off, the
 * override address read from the environment, and a ManifestCache whose clock, pauses, log and
 * signature check are injected by a fixture. The fixture signs manifests with a key pair made for
 * each test. It hands the cache an env() whose pause only records its length, and it reads the
 * recorded pauses and log under one mutex because the fetch runs on the runtime's threads. Each
 * fetch goes through rt::block_on, so a test sees only the final result after all retries. The
 * last tests run the process-wide fetch and the invoke binary under a memory ceiling.
 */
#include "updater/manifest_fetch.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <zlib.h>

#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/hex.h"
#include "base/json_writer.h"
#include "support/command.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "talmor/config.h"
#include "updater/http_policy.h"

namespace talmor {
namespace {

using namespace updater;

using namespace std::chrono_literals;
using testing::Reply;
using testing::TestServer;
using updater::UpdateError;
using updater::UpdateResult;
namespace kind = updater::kind;

// Attempts 0 and 1 both wait 300 ms and each later attempt triples the wait, so attempt 3 is
// 300·3·3 = 2700 ms. A huge attempt number saturates at the largest duration instead of
// overflowing. With four attempts at most, a fetch pauses at most three times.
TEST(Backoff, ThreeTimesLongerAfterEachAttempt) {
    EXPECT_EQ(updater::backoff(0), 300ms);
    EXPECT_EQ(updater::backoff(1), 300ms);
    EXPECT_EQ(updater::backoff(2), 900ms);
    EXPECT_EQ(updater::backoff(3), 2700ms);
    EXPECT_EQ(updater::backoff(4), 8100ms);
    EXPECT_EQ(updater::backoff(4'000'000'000u), std::chrono::milliseconds::max());
    EXPECT_EQ(updater::MAX_ATTEMPTS, 4u);
}

// Only an absent variable clears the flag; an empty or malformed value still counts as an
// override. Values that are not valid UTF-8 (a stray byte, an encoded surrogate or an overlong
// form) fall back to the default address but keep the flag, while other text is kept byte for
// byte.
TEST(ManifestSource, OverrideVariable) {
    struct Case {
        const char* value;
        std::string address;
        bool flag;
    } cases[] = {
        {nullptr, std::string(config::kDefaultManifestUrl), false},
        {"http://127.0.0.1:8080/m.json", "http://127.0.0.1:8080/m.json", true},
        {" http://x/m ", " http://x/m ", true},  // verbatim, not trimmed
        {"", "", true},
        {"https://h\xc3\xa9.example/", "https://h\xc3\xa9.example/", true},
        {"http://x/\xff", std::string(config::kDefaultManifestUrl), true},          // not UTF-8
        {"http://x/\xed\xa0\x80", std::string(config::kDefaultManifestUrl), true},  // surrogate
        {"http://x/\xc0\xaf", std::string(config::kDefaultManifestUrl), true},      // overlong
    };
    for (const auto& c : cases) {
        const ManifestSource s = manifest_source(c.value);
        EXPECT_EQ(s.address, c.address) << (c.value ? c.value : "(absent)");
        EXPECT_EQ(s.override_flag, c.flag) << (c.value ? c.value : "(absent)");
    }
    // The default address is the second entry of the service host list followed by the manifest
    // path.
    EXPECT_EQ(config::kDefaultManifestUrl, "https://" + std::string(config::kServiceHosts[1]) +
                                               std::string(config::kManifestPath));
}

// Signs manifests with a key of the test's own and records what the fetch does
// with time, pauses and the log.
class ManifestFetchTest : public ::testing::Test {
  protected:
    // A fresh key pair per test means only manifests signed in this fixture verify, and the
    // override variable points the fetch at the test server from the start.
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        crypto_sign_keypair(public_key_.data(), secret_key_.data());
        set_address(server_.url("/api/launcher/manifest"));
    }
    // The override variable is process-wide, so it is removed after every test to keep later tests
    // on their own address.
    void TearDown() override { ::unsetenv(config::kEnvManifestUrl); }

    // Sets the override and remembers the address so expected messages can embed it.
    void set_address(const std::string& address) {
        ::setenv(config::kEnvManifestUrl, address.c_str(), 1);
        address_ = address;
    }

    // Detached signature over the exact text, hex-encoded as the manifest carries it.
    std::string sign(std::string_view text) const {
        std::array<std::uint8_t, crypto_sign_BYTES> sig{};
        crypto_sign_detached(sig.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                             secret_key_.data());
        return to_hex(sig);
    }

    // A well-formed manifest; `client_sig` / `launcher_sig` replace the real
    // signatures when given.
    std::string manifest(std::optional<std::string> client_sig = {},
                         std::optional<std::string> launcher_sig = {}, bool with_launcher = false) {
        // The file entry lists its hash in upper case; the success test expects the parsed
        // manifest to hold it in lower case.
        const std::string payload =
            R"({"kind":"talmor-client","version":"1.2.3","files":{"a.txt":["1a2b",")" +
            std::string(64, 'A') + R"(",5]}})";
        // The payload is embedded as a JSON string next to its signature, so the signature covers
        // the payload text itself rather than the outer object.
        std::string body = R"({"url":)" + json::quote(server_.url("/files/")) +
                           R"(,"signed":{"payload":)" + json::quote(payload) + R"(,"sig":")" +
                           client_sig.value_or(sign(payload)) + R"("})";
        // The launcher block carries its own signature, so a bad launcher signature can be tested
        // while the client part stays valid.
        if (with_launcher) {
            const std::string lp =
                R"({"kind":"talmor-launcher","version":"9.9.9","file":"launcher.exe","crc":"1","sha256":")" +
                std::string(64, 'b') + R"("})";
            body += R"(,"launcherSigned":{"payload":)" + json::quote(lp) + R"(,"sig":")" +
                    launcher_sig.value_or(sign(lp)) + R"("})";
        }
        body += "}";
        return body;
    }

    // Every hook takes the mutex because the fetch may call it from a runtime thread while the
    // test thread reads the records.
    FetchEnv env() {
        FetchEnv h;
        h.now = [this] {
            std::lock_guard lock(mutex_);
            return now_;
        };
        // Records the wait and returns at once, so retries cost no real time and their order can
        // be checked afterwards.
        h.pause = [this](std::chrono::milliseconds d) -> rt::Task<void> {
            std::lock_guard lock(mutex_);
            pauses_.push_back(d);
            co_return;
        };
        h.log = [this](std::string_view tag, std::string_view message) {
            std::lock_guard lock(mutex_);
            log_.push_back(std::string(tag) + ": " + std::string(message));
        };
        // Parses with this fixture's public key; the flag is passed through unchanged.
        h.parse = [this](std::string_view body, bool flag) {
            return updater::parse_manifest(body, flag, public_key_);
        };
        // Default read timeout; the test that wants a stalled answer to time out lowers it.
        h.read_timeout = 5s;
        return h;
    }

    // Blocks the test thread until the whole fetch, retries included, has finished.
    UpdateResult<SharedManifest> fetch(ManifestCache& cache) {
        return rt::block_on(rt_, cache.fetch());
    }

    // Moves only the injected clock, which is how the cache's age checks are driven.
    void advance(std::chrono::milliseconds d) {
        std::lock_guard lock(mutex_);
        now_ += d;
    }
    std::vector<std::chrono::milliseconds> pauses() {
        std::lock_guard lock(mutex_);
        return pauses_;
    }
    std::vector<std::string> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }

    // Flattens a result into one comparable string, prefixing the two error kinds whose reason
    // text the tests check.
    static std::string reason(const UpdateResult<SharedManifest>& r) {
        if (r.ok()) return "(success)";
        if (auto* n = r.error().get<kind::Network>()) return "Network: " + n->reason;
        if (auto* b = r.error().get<kind::BadResponse>()) return "BadResponse: " + b->reason;
        return r.error().message();
    }

    TestServer server_;
    rt::Runtime rt_{2, 2};
    std::string address_;
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key_{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key_{};
    const std::string path_ = "/api/launcher/manifest";

    std::mutex mutex_;
    // The injected clock starts at a fixed point and moves only through advance().
    rt::Clock::time_point now_{std::chrono::hours(1000)};
    std::vector<std::chrono::milliseconds> pauses_;
    std::vector<std::string> log_;
};

// Besides the single request and its headers, a success shows no pauses and no log line, and the
// stored hash is the payload's upper-case hex in lower case.
TEST_F(ManifestFetchTest, SuccessIsVerifiedAndSentWithTheLaunchersUserAgent) {
    server_.always(path_, Reply::ok(manifest()));
    ManifestCache cache(env());
    auto r = fetch(cache);
    ASSERT_TRUE(r.ok()) << reason(r);
    EXPECT_EQ((*r)->version, "1.2.3");
    EXPECT_EQ((*r)->sha256_by_path.at("a.txt"), std::string(64, 'a'));
    EXPECT_TRUE(pauses().empty());
    EXPECT_TRUE(log().empty()) << "a success writes nothing";
    const auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, path_);
    EXPECT_EQ(reqs[0].header("User-Agent"), std::string(config::kUserAgent));
    EXPECT_EQ(reqs[0].header("Accept-Encoding"), "gzip");
}

// Client errors and an unfollowed redirect end after one request, while 408, 429 and 5xx are
// retried up to four requests with three pauses. A failure writes exactly one log line, the tagged
// error message, and a success writes none.
TEST_F(ManifestFetchTest, StatusOutcomes) {
    struct Case {
        const char* name;
        std::vector<Reply> script;
        std::size_t requests;
        std::vector<std::chrono::milliseconds> pauses;
        std::string outcome;  // reason(), with {url} for the address
    } cases[] = {
        {"404 once: no retry",
         {Reply::with_status(404)},
         1,
         {},
         "Network: HTTP 404 Not Found em {url}"},
        {"301 not followed (no Location)",
         {Reply::with_status(301)},
         1,
         {},
         "Network: HTTP 301 Moved Permanently em {url}"},
        {"503 every time",
         {Reply::with_status(503)},
         4,
         {300ms, 900ms, 2700ms},
         "Network: HTTP 503 Service Unavailable (desisti depois de 4 tentativas)"},
        {"408, 429, 500, then 599",
         {Reply::with_status(408), Reply::with_status(429), Reply::with_status(500),
          Reply::with_status(599)},
         4,
         {300ms, 900ms, 2700ms},
         "Network: HTTP 599 <unknown status code> (desisti depois de 4 tentativas)"},
        {"503, 503, 200",
         {Reply::with_status(503), Reply::with_status(503), Reply::ok(manifest())},
         3,
         {300ms, 900ms},
         "(success)"},
    };
    // Each case gets its own server so request counts start at zero, and the fixture server's
    // script is emptied.
    for (auto& c : cases) {
        TestServer fresh;
        server_.script(path_, {});
        set_address(fresh.url(path_));
        fresh.script(path_, c.script);
        {
            std::lock_guard lock(mutex_);
            pauses_.clear();
            log_.clear();
        }
        ManifestCache cache(env());
        auto r = fetch(cache);
        std::string expected = c.outcome;
        // Only the first {url} is replaced, which is all any case holds.
        if (auto at = expected.find("{url}"); at != std::string::npos) {
            expected.replace(at, 5, address_);
        }
        EXPECT_EQ(reason(r), expected) << c.name;
        EXPECT_EQ(fresh.count(path_), c.requests) << c.name;
        EXPECT_EQ(pauses(), c.pauses) << c.name;
        const auto lines = log();
        if (r.ok()) {
            EXPECT_TRUE(lines.empty()) << c.name;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0], "manifest: " + r.error().message()) << c.name;
        }
    }
}

TEST_F(ManifestFetchTest, BodyThatIsNotAManifestIsFetchedAgainInFourPasses) {
    // Each pass meets three 503s before the bad body: the two loops nest, 16
    // requests in all, with the request loop's pauses inside each pass and the
    // fetch loop's pauses between the passes.
    std::vector<Reply> script;
    for (int pass = 0; pass < 4; ++pass) {
        script.push_back(Reply::with_status(503));
        script.push_back(Reply::with_status(503));
        script.push_back(Reply::with_status(503));
        script.push_back(Reply::ok("<html>not json</html>"));
    }
    script.push_back(Reply::ok(manifest()));  // never reached
    server_.script(path_, script);
    ManifestCache cache(env());
    auto r = fetch(cache);

    // The expected reason is taken from the parser itself, so the test does not depend on its
    // wording.
    auto reader = updater::parse_manifest("<html>not json</html>", true, public_key_);
    ASSERT_FALSE(reader.ok());
    ASSERT_TRUE(reader.error().is<kind::BadResponse>());
    const std::string reader_text = reader.error().get<kind::BadResponse>()->reason;
    EXPECT_EQ(reason(r), "BadResponse: " + reader_text + " (desisti depois de 4 tentativas)");
    EXPECT_EQ(server_.count(path_), 16u);
    const std::vector<std::chrono::milliseconds> inner = {300ms, 900ms, 2700ms};
    std::vector<std::chrono::milliseconds> expected;
    // Each pass contributes 300, 900 and 2700 ms, and the three gaps between four passes add 300,
    // 900 and 2700 ms after passes 0, 1 and 2: fifteen pauses in all.
    for (int pass = 0; pass < 4; ++pass) {
        expected.insert(expected.end(), inner.begin(), inner.end());
        if (pass == 0) expected.push_back(300ms);
        if (pass == 1) expected.push_back(900ms);
        if (pass == 2) expected.push_back(2700ms);
    }
    EXPECT_EQ(pauses(), expected);
    ASSERT_EQ(log().size(), 1u);
    EXPECT_EQ(log()[0], "manifest: " + r.error().message());
}

// A body that fails to parse once costs a single outer pause of 300 ms and a second request, with
// no inner pauses.
TEST_F(ManifestFetchTest, BadBodyOnceThenAGoodOne) {
    server_.script(path_, {Reply::ok("{"), Reply::ok(manifest())});
    ManifestCache cache(env());
    auto r = fetch(cache);
    ASSERT_TRUE(r.ok()) << reason(r);
    EXPECT_EQ(server_.count(path_), 2u);
    EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{300ms}));
}

// A signature over other text is final: no second request, no pause, one log line.
TEST_F(ManifestFetchTest, RefusedClientSignatureIsNotRetried) {
    server_.always(path_, Reply::ok(manifest(sign("something else"))));
    ManifestCache cache(env());
    auto r = fetch(cache);
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is<kind::SignatureRejected>()) << r.error().message();
    EXPECT_EQ(r.error().get<kind::SignatureRejected>()->reason, "assinatura nao confere");
    EXPECT_EQ(server_.count(path_), 1u);
    EXPECT_TRUE(pauses().empty());
    EXPECT_EQ(log(), (std::vector<std::string>{"manifest: " + r.error().message()}));
}

// Closing the connection 40 bytes in fails while the body is read. This is retried by the request
// loop only: four requests and three pauses, not the sixteen a parse failure causes.
TEST_F(ManifestFetchTest, BodyCutMidWay) {
    Reply cut = Reply::ok(manifest());
    cut.drop_after = 40;
    server_.always(path_, cut);
    ManifestCache cache(env());
    auto r = fetch(cache);
    EXPECT_EQ(
        reason(r),
        "BadResponse: a lista de arquivos parou no meio: error decoding response body for url (" +
            address_ + ") (desisti depois de 4 tentativas)");
    EXPECT_EQ(server_.count(path_), 4u);
    EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{300ms, 900ms, 2700ms}));
}

// The server compresses and marks the body, and the client decodes it before parsing.
TEST_F(ManifestFetchTest, GzipEncodedAnswerIsDecoded) {
    Reply r = Reply::ok(manifest());
    r.gzip = true;
    server_.always(path_, r);
    ManifestCache cache(env());
    auto got = fetch(cache);
    ASSERT_TRUE(got.ok()) << reason(got);
    EXPECT_EQ((*got)->version, "1.2.3");
}

// A body longer than the limit is neither kept nor fetched again: the fetch
// fails at once with the limit and the address; one of exactly the limit is
// read. The limit counts the bytes as they arrive and as they decode.
TEST_F(ManifestFetchTest, BodyPastTheLimitFailsAtOnce) {
    const std::string body = manifest();
    const std::uint64_t size = body.size();
    Reply plain = Reply::ok(body);
    Reply gzipped = Reply::ok(body);
    gzipped.gzip = true;
    Reply unstated = Reply::ok(body);
    unstated.omit_length = true;
    Reply endless = Reply::ok(body);
    endless.endless = true;
    Reply stated_long = Reply::ok(body);
    // Announces one byte more than the limit and sends nothing, so a failure can come only from
    // the stated length.
    stated_long.stated_length = size + 1;
    stated_long.drop_after = 0;
    struct Case {
        const char* name;
        Reply reply;
        std::uint64_t limit;
        bool fits;
    } cases[] = {
        {"exactly the limit", plain, size, true},
        {"one byte past it", plain, size - 1, false},
        {"past it without a stated length", unstated, size - 1, false},
        {"gzip: fits compressed, not decoded", gzipped, size - 1, false},
        {"gzip: exactly the limit decoded", gzipped, size, true},
        {"endless", endless, 4u << 20, false},
        {"a stated length past it is not read", stated_long, size, false},
    };
    // Guarantees the compressed body fits the size - 1 limit, so the gzip failure can only come
    // from counting decoded bytes.
    ASSERT_LT(testing::gzip_encode(body).size(), size - 1);
    for (const auto& c : cases) {
        TestServer fresh;
        set_address(fresh.url(path_));
        fresh.always(path_, c.reply);
        {
            std::lock_guard lock(mutex_);
            pauses_.clear();
            log_.clear();
        }
        FetchEnv h = env();
        h.body_limit = c.limit;
        ManifestCache cache(h);
        auto r = fetch(cache);
        // Every case, fitting or not, makes one request and no pause, so hitting the limit is not
        // retried.
        EXPECT_EQ(fresh.count(path_), 1u) << c.name;
        EXPECT_TRUE(pauses().empty()) << c.name;
        if (c.fits) {
            EXPECT_EQ(reason(r), "(success)") << c.name;
            continue;
        }
        // The limit error is reported as a network error carrying the limit and the address.
        EXPECT_EQ(reason(r), "Network: a lista de arquivos passou do limite de " +
                                 std::to_string(c.limit) + " bytes em " + address_)
            << c.name;
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(),
                  "nao consegui falar com o servidor: a lista de arquivos passou do limite de " +
                      std::to_string(c.limit) + " bytes em " + address_)
            << c.name;
        EXPECT_EQ(log(), (std::vector<std::string>{"manifest: " + r.error().message()})) << c.name;
    }
}

// An empty address cannot build a request. It is retried like a network error, four attempts and
// three pauses, without reaching the server.
TEST_F(ManifestFetchTest, EmptyAddressIsABuilderErrorFourTimes) {
    set_address("");
    ManifestCache cache(env());
    auto r = fetch(cache);
    EXPECT_EQ(reason(r), "Network: builder error (desisti depois de 4 tentativas)");
    EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{300ms, 900ms, 2700ms}));
    EXPECT_TRUE(server_.requests().empty());
}

// The override address is read as a URL, as the downloads' addresses are:
// blanks around it, a line break or "http:host" reach the server; an address
// that does not parse fails as before, without a request.
TEST_F(ManifestFetchTest, OverrideAddressIsReadAsAUrl) {
    server_.always(path_, Reply::ok(manifest()));
    const std::string plain = server_.url(path_);
    // The host-and-port part, used to build the variants with a bare "http:" and with an
    // upper-case scheme.
    const std::string after_scheme = plain.substr(plain.find("//") + 2);
    const std::string builder_error = "Network: builder error (desisti depois de 4 tentativas)";
    struct Case {
        std::string address;
        std::string outcome;
        std::size_t requests;
    } cases[] = {
        {" " + plain, "(success)", 1},
        {plain + "\n", "(success)", 1},
        {"\t" + plain + " \r\n", "(success)", 1},
        {"http:" + after_scheme, "(success)", 1},
        {"HTTP://" + after_scheme, "(success)", 1},
        {"http://127.0.0.1:99999/m", builder_error, 0},
    };
    // Counting against the running total isolates each case's requests on the shared server; port
    // 99999 is out of range, so that case fails before connecting.
    for (const auto& c : cases) {
        set_address(c.address);
        const std::size_t before = server_.count(path_);
        ManifestCache cache(env());
        auto r = fetch(cache);
        EXPECT_EQ(reason(r), c.outcome) << c.address;
        EXPECT_EQ(server_.count(path_) - before, c.requests) << c.address;
    }
}

// A three-second wait for the headers exceeds the 200 ms read timeout, so each attempt fails as a
// send error. The recorded pauses cost nothing, so the test takes about four timeouts.
TEST_F(ManifestFetchTest, NoAnswerIsRetried) {
    Reply slow = Reply::ok(manifest());
    slow.head_delay = 3s;
    server_.always(path_, slow);
    FetchEnv h = env();
    h.read_timeout = 200ms;
    ManifestCache cache(h);
    auto r = fetch(cache);
    EXPECT_EQ(reason(r), "Network: error sending request for url (" + address_ +
                             ") (desisti depois de 4 tentativas)");
    EXPECT_EQ(server_.count(path_), 4u);
}

// At 59.9 s the same shared object comes back without a request; at exactly 60 s the entry is
// stale and a new one is fetched. The first result stays usable because holders share ownership of
// it.
TEST_F(ManifestFetchTest, CacheServesForLessThanSixtySeconds) {
    server_.always(path_, Reply::ok(manifest()));
    ManifestCache cache(env());
    auto first = fetch(cache);
    ASSERT_TRUE(first.ok()) << reason(first);
    advance(59'900ms);
    auto cached = fetch(cache);
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ(cached->get(), first->get()) << "the same shared manifest";
    EXPECT_EQ(server_.count(path_), 1u);
    advance(100ms);  // exactly 60 s
    auto again = fetch(cache);
    ASSERT_TRUE(again.ok());
    EXPECT_NE(again->get(), first->get());
    EXPECT_EQ(server_.count(path_), 2u);
    EXPECT_EQ(first.value()->version, "1.2.3") << "an earlier holder keeps its manifest";
}

// A failed fetch stores nothing, so the call one second later goes to the server.
TEST_F(ManifestFetchTest, FailureIsNotCached) {
    server_.script(path_, {Reply::with_status(404), Reply::ok(manifest())});
    ManifestCache cache(env());
    EXPECT_FALSE(fetch(cache).ok());
    advance(1s);
    EXPECT_TRUE(fetch(cache).ok());
    EXPECT_EQ(server_.count(path_), 2u);
}

// After 61 s the entry is stale, and the failed refresh does not make the next call serve it: the
// third call fetches, for three requests in all.
TEST_F(ManifestFetchTest, FailureKeepsTheEarlierEntry) {
    server_.script(path_, {Reply::ok(manifest()), Reply::with_status(404), Reply::ok(manifest())});
    ManifestCache cache(env());
    auto first = fetch(cache);
    ASSERT_TRUE(first.ok());
    advance(61s);
    EXPECT_FALSE(fetch(cache).ok());
    auto third = fetch(cache);  // the stale entry is not served: a new fetch
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(server_.count(path_), 3u);
}

// An entry serves only the address it came from: a cache that fetched from
// one address fetches again for another, within the 60 seconds too.
TEST_F(ManifestFetchTest, CacheServesOnlyItsOwnAddress) {
    TestServer other;
    server_.always(path_, Reply::ok(manifest()));
    other.always(path_, Reply::ok(manifest()));
    const std::string first_address = address_;
    ManifestCache cache(env());
    auto first = fetch(cache);
    ASSERT_TRUE(first.ok()) << reason(first);
    advance(1s);
    set_address(other.url(path_));
    auto second = fetch(cache);
    ASSERT_TRUE(second.ok()) << reason(second);
    EXPECT_NE(second->get(), first->get());
    EXPECT_EQ(other.count(path_), 1u);
    advance(1s);
    auto cached = fetch(cache);
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ(cached->get(), second->get());
    EXPECT_EQ(other.count(path_), 1u);
    set_address(first_address);
    auto back = fetch(cache);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(server_.count(path_), 2u);
}

// Starts two fetches on the same cache at once and waits for both results.
rt::Task<std::pair<UpdateResult<SharedManifest>, UpdateResult<SharedManifest>>> both(
    ManifestCache& cache) {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = co_await (rt::task_of([&]() { return cache.fetch(); }) &&
                            rt::task_of([&]() { return cache.fetch(); }));
    co_return std::pair{std::move(a), std::move(b)};
}

// The second caller waits for the first and gets the same object: one request, never two at once.
TEST_F(ManifestFetchTest, ConcurrentCallersShareOneSuccessfulFetch) {
    Reply slow = Reply::ok(manifest());
    slow.head_delay = 300ms;
    server_.always(path_, slow);
    ManifestCache cache(env());
    auto [a, b] = rt::block_on(rt_, both(cache));
    ASSERT_TRUE(a.ok()) << reason(a);
    ASSERT_TRUE(b.ok()) << reason(b);
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ(server_.count(path_), 1u);
    EXPECT_EQ(server_.max_in_flight(), 1u);
}

// A failure leaves nothing to share, so the waiting caller makes its own request after the first
// finishes, and each failure logs one line.
TEST_F(ManifestFetchTest, ConcurrentCallersFetchInTurnAfterAFailure) {
    Reply slow = Reply::with_status(404);
    slow.head_delay = 300ms;
    server_.always(path_, slow);
    ManifestCache cache(env());
    auto [a, b] = rt::block_on(rt_, both(cache));
    EXPECT_FALSE(a.ok());
    EXPECT_FALSE(b.ok());
    EXPECT_EQ(server_.count(path_), 2u);
    EXPECT_EQ(server_.max_in_flight(), 1u) << "one after the other, under the lock";
    EXPECT_EQ(log().size(), 2u);
}

// A launcher block with a bad signature is dropped and logged while the client part is kept. The
// line comes only from real fetches: at 30 s the cached copy is served silently, and at 60 s a
// fresh fetch logs again.
TEST_F(ManifestFetchTest, RefusedLauncherBlockIsLoggedOncePerRealFetch) {
    server_.always(path_, Reply::ok(manifest({}, sign("not the launcher payload"), true)));
    ManifestCache cache(env());
    auto r = fetch(cache);
    ASSERT_TRUE(r.ok()) << reason(r);
    EXPECT_FALSE((*r)->launcher.has_value());
    const std::vector<std::string> one = {
        "auto-update: bloco do launcher ignorado: assinatura nao confere"};
    EXPECT_EQ(log(), one);
    advance(30s);
    ASSERT_TRUE(fetch(cache).ok());
    EXPECT_EQ(log(), one) << "nothing while the cached copy is served";
    advance(30s);
    ASSERT_TRUE(fetch(cache).ok());
    EXPECT_EQ(log().size(), 2u);
    EXPECT_EQ(server_.count(path_), 2u);
}

// A valid launcher block is parsed and nothing is logged.
TEST_F(ManifestFetchTest, AcceptedLauncherBlockIsKept) {
    server_.always(path_, Reply::ok(manifest({}, {}, true)));
    ManifestCache cache(env());
    auto r = fetch(cache);
    ASSERT_TRUE(r.ok()) << reason(r);
    ASSERT_TRUE((*r)->launcher.has_value());
    EXPECT_EQ((*r)->launcher->version, "9.9.9");
    EXPECT_TRUE(log().empty());
}

// The process-wide cache with its real clock, pauses, log and compiled-in key:
// signed with the demo key, which a default build verifies with.
TEST(FetchManifest, ProcessWideCacheWithTheCompiledInKey) {
    ASSERT_GE(sodium_init(), 0);
    // The first 64 hex characters give the seed, and the key pair derived from it is compared with
    // the compiled-in key before anything is fetched.
    const std::string seed_hex = testing::read_file(std::filesystem::path(TALMOR_SOURCE_DIR) /
                                                    "tools/demo-key/DEMO-ONLY-secret-seed.hex");
    auto seed = decode_hex(std::string_view(seed_hex).substr(0, 64));
    ASSERT_TRUE(seed && seed->size() == crypto_sign_SEEDBYTES);
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed->data());
    if (to_hex(pk) != config::kManifestPublicKeyHex) {
        GTEST_SKIP() << "built with a key other than the demo key";
    }

    TestServer server;
    const std::string payload = R"({"kind":"talmor-client","version":"7","files":{}})";
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         sk.data());
    const std::string body = R"({"url":)" + json::quote(server.url("/files")) +
                             R"(,"signed":{"payload":)" + json::quote(payload) + R"(,"sig":")" +
                             to_hex(sig) + R"("}})";
    // One 503 first: the real back-off pause (300 ms) runs once.
    server.script("/m", {Reply::with_status(503), Reply::ok(body)});
    ::setenv(config::kEnvManifestUrl, server.url("/m").c_str(), 1);

    // Uses the global runtime and real hooks, so the 503 causes one real 300 ms pause. The second
    // call is served from the process-wide cache, leaving the count at two.
    auto first = rt::block_on(rt::runtime(), fetch_manifest());
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ((*first)->version, "7");
    auto second = rt::block_on(rt::runtime(), fetch_manifest());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->get(), first->get());
    EXPECT_EQ(server.count("/m"), 2u);
    ::unsetenv(config::kEnvManifestUrl);
}

}  // namespace
}  // namespace talmor

namespace talmor {
namespace {

using namespace updater;

// A gzip member of `blocks` MiB that is 150 times smaller: each MiB is zeros
// with a byte of noise every 512, compressed on its own (a full flush: it
// refers to nothing before it) and repeated. (A denser bomb, 1,000 to 1, is
// already refused by the HTTP client, which holds only so much decoded data
// while the reader lags: it fails as a body that does not decode.)
std::string gzip_bomb(std::size_t blocks) {
    // Noise bytes are never zero: the k-th one is 1 + (k·37 mod 255), for example 38 at offset
    // 512. This keeps each block from compressing to almost nothing.
    std::string mib(1u << 20, '\0');
    for (std::size_t i = 0; i < mib.size(); i += 512) {
        mib[i] = static_cast<char>(1 + (i / 512 * 37) % 255);
    }
    z_stream z{};
    // Negative window bits give a raw deflate stream, which the hand-written gzip header and
    // trailer wrap.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // compressBound leaves room for one deflate call to consume the whole MiB, which the check on
    // avail_in confirms.
    std::string block(compressBound(mib.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(mib.data()));
    z.avail_in = static_cast<uInt>(mib.size());
    z.next_out = reinterpret_cast<Bytef*>(block.data());
    z.avail_out = static_cast<uInt>(block.size());
    EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    EXPECT_EQ(z.avail_in, 0u);
    block.resize(block.size() - z.avail_out);
    deflateEnd(&z);

    // The MiB is hashed once, and crc32_combine then extends the running CRC by one copy per block
    // without rehashing the decoded size.
    const uLong block_crc =
        ::crc32(0, reinterpret_cast<const Bytef*>(mib.data()), static_cast<uInt>(mib.size()));
    uLong crc = ::crc32(0, nullptr, 0);
    std::string out("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
    out.reserve(10 + blocks * block.size() + 10);
    for (std::size_t i = 0; i < blocks; ++i) {
        out += block;
        crc = ::crc32_combine(crc, block_crc, static_cast<z_off_t>(mib.size()));
    }
    out += std::string("\x03\0", 2);  // the last block: empty
    // The trailer stores the CRC and then the length, four bytes each, low byte first. Only the
    // length's low 32 bits are kept, so 2048 blocks give 2^31, which still fits.
    const std::uint64_t length = static_cast<std::uint64_t>(blocks) << 20;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    return out;
}

using Ran = testing::CommandRun;

// Runs a shell command and returns its output and exit status.
Ran run(const std::string& command) {
    return testing::run_command(command);
}

// An endless manifest body and a small gzip manifest that decodes to 2 GiB,
// fetched by `invoke` in a process whose address space is held to 1.5 GB: the
// command answers the error text and the process ends normally. (The
// sanitizers' builds reserve far more address space than that up front: there
// the same runs go without the ceiling.)
TEST(FetchManifest, EndlessAndBombedBodiesUnderAMemoryCeiling) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Empty in sanitizer builds, where the same commands run without the limit.
    const std::string ceiling;
#else
    const std::string ceiling = "prlimit --as=1500000000 -- ";
#endif
    TestServer server;
    // Starts like a manifest with a 1 MiB string that never closes, then keeps sending.
    Reply endless = Reply::ok("{\"url\":\"" + std::string(1u << 20, 'x'));
    endless.endless = true;
    // 2048 blocks decode to 2 GiB, past the address-space ceiling, while the compressed form is
    // asserted to stay under 16 MiB.
    const std::string bomb_body = gzip_bomb(2048);
    ASSERT_LT(bomb_body.size(), 16u << 20);
    Reply bomb = Reply::ok(bomb_body);
    // The encoding header is added by hand, so the server sends the prebuilt member as it is.
    bomb.headers.emplace_back("Content-Encoding", "gzip");
    server.always("/endless", endless);
    server.always("/bomb", bomb);
    testing::TempDir tmp;

    for (const char* path : {"/endless", "/bomb"}) {
        const std::string address = server.url(path);
        // The variables are set through env so only the child sees them, and stderr is merged so
        // the error line is captured.
        const Ran r = run("env TALMOR_MANIFEST_URL='" + address + "' TALMOR_GAME_DIR='" +
                          tmp.path().string() + "' " + ceiling + TALMOR_BINARY_DIR +
                          "/invoke check_updates 2>&1");
        // Both bodies stop at the manifest body limit, reported with the address. Exit status 1
        // and a single request show the run ended normally without a retry.
        EXPECT_EQ(
            r.out,
            "err nao consegui falar com o servidor: a lista de arquivos passou do limite de " +
                std::to_string(kManifestBodyLimit) + " bytes em " + address + "\n")
            << path;
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_EQ(server.count(path), 1u) << path;
    }
}

}  // namespace
}  // namespace talmor
