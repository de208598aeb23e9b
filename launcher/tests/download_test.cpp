// One-file downloads against the loopback test server: addresses, partial
// names, resuming with range requests, the status table, retries and their
// pauses, the CRC-32 / SHA-256 checks and the restart of a resumed file.
#include "updater/download.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/hash.h"
#include "support/content.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "updater/download_part_file.h"
#include "updater/file_hasher.h"

namespace talmor::updater {
namespace {

using talmor::testing::crc_of;
using talmor::testing::sample;
using talmor::testing::sha_of;

using namespace std::chrono_literals;
using talmor::testing::read_file;
using talmor::testing::Reply;
using talmor::testing::TempDir;
using talmor::testing::TestServer;
using talmor::testing::write_file;
namespace fs = std::filesystem;

// `prefix` with four bytes appended that give the whole the CRC-32 `want`. The
// CRC of a message of fixed length is affine in its bits, so the four bytes
// solve a linear system over GF(2).
std::string with_crc(const std::string& prefix, std::uint32_t want) {
    const auto with_word = [&](std::uint32_t x) {
        std::string s = prefix;
        for (int i = 0; i < 4; ++i) s += static_cast<char>((x >> (8 * i)) & 0xff);
        return s;
    };
    const std::uint32_t base = crc32(as_bytes(with_word(0)));
    struct Basis {
        std::uint32_t v = 0, combo = 0;
    } basis[32];
    for (int i = 0; i < 32; ++i) {
        std::uint32_t v = crc32(as_bytes(with_word(1u << i))) ^ base, combo = 1u << i;
        for (int b = 31; b >= 0 && v != 0; --b) {
            if (((v >> b) & 1) == 0) continue;
            if (basis[b].v == 0) {
                basis[b] = {v, combo};
                break;
            }
            v ^= basis[b].v;
            combo ^= basis[b].combo;
        }
    }
    std::uint32_t t = want ^ base, x = 0;
    for (int b = 31; b >= 0; --b) {
        if ((t >> b) & 1) {
            t ^= basis[b].v;
            x ^= basis[b].combo;
        }
    }
    return with_word(x);
}

Reply with_header(Reply r, std::string name, std::string value) {
    r.headers.emplace_back(std::move(name), std::move(value));
    return r;
}

struct Pauses {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> seen;
};

rt::Task<void> record_pause(Pauses* p, std::chrono::milliseconds d) {
    std::lock_guard lock(p->mutex);
    p->seen.push_back(d);
    co_return;
}

class Download : public ::testing::Test {
  protected:
    TestServer server;
    TempDir tmp;
    std::shared_ptr<http::Client> client = download_client().value();
    Pauses pauses;
    std::uint64_t progress_bytes = 0;
    std::optional<std::uint64_t> last_expected_end;
    fs::path part = tmp / "x.dat.part";

    UpdateResult<void> run(std::string path, std::optional<std::string> crc,
                           std::optional<std::string> sha = std::nullopt) {
        DownloadSpec spec{std::move(crc), std::move(sha), server.url(path), part, "data/x.dat"};
        DownloadProgress progress = [this](std::uint64_t chunk, std::uint64_t,
                                           std::optional<std::uint64_t> end) {
            progress_bytes += chunk;
            last_expected_end = end;
        };
        Pause pause = [this](std::chrono::milliseconds d) { return record_pause(&pauses, d); };
        return rt::block_on(rt::runtime(), download_file(*client, std::move(spec),
                                                         std::move(progress), std::move(pause)));
    }

    std::vector<std::optional<std::string>> ranges_sent(std::string_view path) const {
        std::vector<std::optional<std::string>> out;
        for (const auto& r : server.requests()) {
            if (r.path == path) out.push_back(r.header("Range"));
        }
        return out;
    }
};

TEST(DownloadAddress, EncodePath) {
    EXPECT_EQ(encode_path("dir/Ä b~c.dat"), "dir/%C3%84%20b~c.dat");
    EXPECT_EQ(encode_path("a\\b Ü-_.~/Z9"), "a%5Cb%20%C3%9C-_.~/Z9");
    EXPECT_EQ(encode_path("%?#&+"), "%25%3F%23%26%2B");
    EXPECT_EQ(encode_path(""), "");
}

TEST(DownloadAddress, PlainAndByCrc) {
    struct Case {
        std::optional<std::string> layout;
        std::string base;
        bool compressed;
        std::string want;
    } cases[] = {
        {std::nullopt, "https://h.test/files", false, "https://h.test/files/data/x%20y.dat"},
        {std::nullopt, "https://h.test/files/", true, "https://h.test/files/data/x%20y.dat"},
        {"plain", "https://h.test/files/", false, "https://h.test/files/data/x%20y.dat"},
        {"BY-CRC", "https://h.test/", false, "https://h.test/data/x%20y.dat"},
        {"by-crc", "https://h.test/files", false, "https://h.test/files/f/1a2b/data/x%20y.dat"},
        {"by-crc", "https://h.test/files/", true, "https://h.test/files/f/1a2b/data/x%20y.dat.gz"},
    };
    for (const auto& c : cases) {
        Manifest m;
        m.url = c.base;
        m.layout = c.layout;
        EXPECT_EQ(download_url(m, "data/x y.dat", "1a2b", c.compressed), c.want) << c.base;
    }
}

TEST(DownloadAddress, GzEntryOnlyInByCrc) {
    Manifest m;
    m.gz.emplace("a.dat", GzEntry{10, "ff"});
    EXPECT_EQ(gz_entry(m, "a.dat"), nullptr);
    m.layout = "by-crc";
    ASSERT_NE(gz_entry(m, "a.dat"), nullptr);
    EXPECT_EQ(gz_entry(m, "a.dat")->crc, "ff");
    EXPECT_EQ(gz_entry(m, "/a.dat"), nullptr);
    EXPECT_TRUE(is_by_crc(m));
    m.layout = "by-crc ";
    EXPECT_FALSE(is_by_crc(m));
}

TEST(DownloadAddress, RequestAddressIsWhatTheHostRuleJudged) {
    // The WHATWG reading is handed to the client in its serialised form.
    EXPECT_EQ(checked_request_address("HTTP://LocalHost:80/a\\b%20c").value(),
              "http://localhost/a/b%20c");
    EXPECT_EQ(checked_request_address("http://127.0.0.1:8080\\@evil.test/x").value(),
              "http://127.0.0.1:8080/@evil.test/x");
    EXPECT_EQ(checked_request_address("https://[::1]:443/x").value(), "https://[::1]/x");
    // Addresses that curl reads differently from the WHATWG parser, or that do
    // not parse, are refused with the address as given.
    for (std::string bad : {"http://a{b}.test/x", "http://a$b.test/x", "no scheme", "http://"}) {
        auto r = checked_request_address(bad);
        ASSERT_FALSE(r.ok()) << bad;
        ASSERT_TRUE(r.error().is<kind::HostNotAllowed>()) << bad;
        EXPECT_EQ(r.error().get<kind::HostNotAllowed>()->address, bad);
    }
}

TEST(DownloadAddress, PartialNames) {
    struct Case {
        fs::path target;
        std::string part, gz;
    } cases[] = {
        {"data/x.dat", "data/x.dat.part", "data/x.dat.gz.part"},
        {"bin/readme", "bin/readme..part", "bin/readme..gz.part"},
        {"a.b.c", "a.b.c.part", "a.b.c.gz.part"},
        {"d/name.", "d/name..part", "d/name..gz.part"},
        {"d/.hidden", "d/.hidden..part", "d/.hidden..gz.part"},
        {"d/x.\xff\xfe", "d/x..part", "d/x..gz.part"},
        {"/g/..x", "/g/..x.part", "/g/..x.gz.part"},
        {"/g/d/..", "/g/d/....part", "/g/d/....gz.part"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(partial_path(c.target).string(), c.part);
        EXPECT_EQ(gz_partial_path(c.target).string(), c.gz);
    }
}

TEST(DownloadAddress, ContentRangeStart) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"bytes 1000-4999/5000", 1000},
        {"  bytes 1000-4999/5000 \t", 1000},
        {"bytes  +1000 -4999/5000", 1000},
        {"bytes 18446744073709551615-", 18446744073709551615ull},
        {"bytes 18446744073709551616-", std::nullopt},
        {"Bytes 1000-4999/5000", std::nullopt},
        {"bytes */5000", std::nullopt},
        {"bytes -5/5000", std::nullopt},
        {"bytes +-5/5000", std::nullopt},
        {"bytes 10a-20/30", std::nullopt},
        {"bytes 1000-4999/5000\x01", std::nullopt},
        {"bytes", std::nullopt},
        {"bytes 7", 7},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        http::Headers h;
        h.add("Content-Type", "x");
        if (c.value) h.add("content-range", *c.value);
        EXPECT_EQ(content_range_start(h), c.want) << c.value.value_or("(absent)");
    }
}

TEST(FileHasherTest, TextsAndExistingPart) {
    FileHasher h;
    EXPECT_EQ(h.crc_text(), "0");
    EXPECT_EQ(h.sha256_text(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    h.feed(std::string_view("abc"));
    EXPECT_EQ(h.crc_text(), "352441c2");
    EXPECT_EQ(h.crc_text(), "352441c2");  // reading the texts leaves the state alone
    EXPECT_EQ(h.bytes(), 3u);

    TempDir tmp;
    const std::string data = sample(200'000);
    write_file(tmp / "p", data);
    const FileHasher existing = PartFile::read_existing(tmp / "p");
    EXPECT_EQ(existing.bytes(), data.size());
    EXPECT_EQ(existing.crc_text(), crc_of(data));
    EXPECT_EQ(existing.sha256_text(), sha_of(data));
    EXPECT_FALSE(existing.resumed());
    EXPECT_EQ(PartFile::read_existing(tmp / "missing").bytes(), 0u);
    EXPECT_EQ(PartFile::read_existing(tmp.path()).bytes(), 0u);  // a folder cannot be read
}

// Whole aligned blocks bypass the page cache; the first write that is not one
// (the end of a file) and everything after it goes through it; every byte
// lands where it belongs either way.
TEST(PartFileTest, DirectWritesKeepEveryByte) {
    TempDir tmp;
    constexpr std::size_t kBlock = PartFile::kBlock;
    const std::string data = sample(5 * kBlock + 100);
    auto* aligned = static_cast<char*>(std::aligned_alloc(kBlock, 3 * kBlock));
    ASSERT_NE(aligned, nullptr);
    const auto piece = [&](std::size_t from, std::size_t size) {
        std::memcpy(aligned, data.data() + from, size);
        return std::string_view(aligned, size);
    };

    auto file = PartFile::create_or_truncate(tmp / "p").value();
    file.write_directly_from(0);
    const bool direct = file.writes_directly();
    ASSERT_TRUE(file.write(piece(0, 2 * kBlock)));
    EXPECT_EQ(file.writes_directly(), direct);
    ASSERT_TRUE(file.write(piece(2 * kBlock, kBlock + 100)));  // not whole blocks
    EXPECT_FALSE(file.writes_directly());
    ASSERT_TRUE(file.write(piece(3 * kBlock + 100, 2 * kBlock)));
    EXPECT_FALSE(file.writes_directly());
    ASSERT_TRUE(file.close(false));
    std::free(aligned);
    EXPECT_EQ(read_file(tmp / "p"), data);

    // Appending from a length that is not whole blocks never goes direct.
    auto appended = PartFile::open_append(tmp / "p").value();
    appended.write_directly_from(data.size());
    EXPECT_FALSE(appended.writes_directly());
    ASSERT_TRUE(appended.write("tail"));
    ASSERT_TRUE(appended.close(false));
    EXPECT_EQ(read_file(tmp / "p"), data + "tail");
    if (!direct) GTEST_SKIP() << "this file system refuses direct writes: only their fallback ran";
}

// A partial file holding the first 1,000 bytes of a 5,000-byte file, and the
// first answer of the server to its resume request.
TEST_F(Download, ResumeAnswers) {
    const std::string full = sample(5000);
    const std::string tail = full.substr(1000);
    struct Case {
        const char* name;
        Reply first;
        bool restarts;  // the next request starts from zero after one pause
    } cases[] = {
        {"206 at the offset appends",
         with_header(Reply::with_status(206, tail), "Content-Range", "bytes 1000-4999/5000"),
         false},
        {"200 truncates", Reply::ok(full), false},
        {"206 at a wrong start",
         with_header(Reply::with_status(206, full.substr(999)), "Content-Range",
                     "bytes 999-4999/5000"),
         true},
        {"206 with a capital B",
         with_header(Reply::with_status(206, tail), "Content-Range", "Bytes 1000-4999/5000"), true},
        {"206 with an unsatisfied range form",
         with_header(Reply::with_status(206, tail), "Content-Range", "bytes */5000"), true},
        {"206 without Content-Range", Reply::with_status(206, tail), true},
        {"416", Reply::with_status(416), true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/r" + std::to_string(n++);
        write_file(part, full.substr(0, 1000));
        server.script(path, {c.first, Reply::ok(full)});
        pauses.seen.clear();
        progress_bytes = 0;

        auto r = run(path, crc_of(full), sha_of(full));
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(read_file(part), full);
        const auto sent = ranges_sent(path);
        ASSERT_EQ(sent.size(), c.restarts ? 2u : 1u);
        EXPECT_EQ(sent[0], "bytes=1000-");
        if (c.restarts) {
            EXPECT_EQ(sent[1], std::nullopt);
            EXPECT_EQ(pauses.seen, std::vector{300ms});
        } else {
            EXPECT_TRUE(pauses.seen.empty());
        }
        // Each byte of the file is counted once: the 1,000 bytes on disk before
        // the call are not counted, though a restart fetches them again.
        EXPECT_EQ(progress_bytes, tail.size());
    }
}

TEST_F(Download, NoPartialFileSendsNoRangeAnd206IsRefused) {
    const std::string full = sample(3000);
    server.script("/f",
                  {with_header(Reply::with_status(206, full), "Content-Range", "bytes 0-2999/3000"),
                   Reply::ok(full)});
    auto r = run("/f", crc_of(full));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(ranges_sent("/f"),
              (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(pauses.seen, std::vector{300ms});
    EXPECT_EQ(read_file(part), full);
    EXPECT_EQ(progress_bytes, full.size());
    EXPECT_EQ(last_expected_end, full.size());
}

// The partial file is made before the request: one that a killed run left
// empty is written over by the next download, which asks for all of it.
TEST_F(Download, EmptyPartialFileLeftByAKilledRunIsWrittenOver) {
    const std::string full = sample(3000);
    server.always("/k", Reply::ok(full));
    write_file(part, "");
    auto r = run("/k", crc_of(full), sha_of(full));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(ranges_sent("/k"), (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(read_file(part), full);
}

TEST_F(Download, StatusesThatEndAtOnce) {
    for (int status : {404, 403, 304, 410, 600}) {
        SCOPED_TRACE(status);
        const std::string path = "/s" + std::to_string(status);
        server.always(path, Reply::with_status(status));
        auto r = run(path, std::nullopt);
        ASSERT_FALSE(r.ok());
        ASSERT_TRUE(r.error().is<kind::Network>());
        EXPECT_EQ(r.error().get<kind::Network>()->reason,
                  "HTTP " + http::status_text(status) + " em " + server.url(path));
        EXPECT_EQ(server.count(path), 1u);
    }
    EXPECT_TRUE(pauses.seen.empty());
    EXPECT_FALSE(fs::exists(part));
}

TEST_F(Download, RetryableStatusesGiveUpAfterFourAttempts) {
    for (int status : {503, 408, 429, 500, 599, 416}) {
        SCOPED_TRACE(status);
        const std::string path = "/g" + std::to_string(status);
        server.always(path, Reply::with_status(status, "busy"));
        pauses.seen.clear();
        auto r = run(path, std::nullopt);
        ASSERT_FALSE(r.ok());
        ASSERT_TRUE(r.error().is<kind::Network>());
        EXPECT_EQ(
            r.error().get<kind::Network>()->reason,
            "HTTP " + http::status_text(status) + " (desisti depois de 4 tentativas sem avancar)");
        EXPECT_EQ(server.count(path), 4u);
        EXPECT_EQ(pauses.seen, (std::vector{300ms, 900ms, 2700ms}));
    }
}

TEST_F(Download, GiveUpTextForA503) {
    server.always("/busy", Reply::with_status(503));
    auto r = run("/busy", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(
                  "HTTP 503 Service Unavailable (desisti depois de 4 tentativas sem avancar)"),
              std::string::npos)
        << r.error().message();
}

TEST_F(Download, ConnectionThatKeepsDeliveringIsResumedWithoutLimit) {
    const std::string full = sample(8000);
    Reply r = Reply::ok(full);
    r.ranges = true;
    r.drop_after = 1000;
    server.always("/drops", r);
    auto got = run("/drops", crc_of(full), sha_of(full));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(read_file(part), full);
    const auto sent = ranges_sent("/drops");
    ASSERT_EQ(sent.size(), 8u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i],
                  i == 0 ? std::nullopt
                         : std::optional<std::string>("bytes=" + std::to_string(i * 1000) + "-"));
    }
    EXPECT_EQ(pauses.seen, std::vector<std::chrono::milliseconds>(7, 300ms));
    EXPECT_EQ(progress_bytes, full.size());
}

// Failures and progress alternately: an attempt that wrote data sets the count
// of attempts without progress back to 1, so the pauses start again at 300 ms
// and three more failures are allowed before the fourth ends the call.
TEST_F(Download, ProgressInBetweenStartsTheCountAgain) {
    const std::string full = sample(6000);
    Reply cut = Reply::ok(full);
    cut.drop_after = 1000;
    Reply rest = Reply::ok(full);
    rest.ranges = true;
    const Reply busy = Reply::with_status(503);
    struct Case {
        const char* name;
        std::vector<Reply> script;
        bool ok;
        std::vector<std::chrono::milliseconds> pauses;
    } cases[] = {
        {"three failures, data, two failures, the rest",
         {busy, busy, busy, cut, busy, busy, rest},
         true,
         {300ms, 900ms, 2700ms, 300ms, 900ms, 2700ms}},
        {"three failures, data, three failures",
         {busy, busy, busy, cut, busy, busy, busy, rest},
         false,
         {300ms, 900ms, 2700ms, 300ms, 900ms, 2700ms}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/alt" + std::to_string(n++);
        server.script(path, c.script);
        fs::remove(part);
        pauses.seen.clear();
        auto r = run(path, crc_of(full), sha_of(full));
        EXPECT_EQ(pauses.seen, c.pauses);
        const auto sent = ranges_sent(path);
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(read_file(part), full);
            ASSERT_EQ(sent.size(), 7u);
            EXPECT_EQ(sent.back(), "bytes=1000-");
            continue;
        }
        ASSERT_FALSE(r.ok());
        ASSERT_TRUE(r.error().is<kind::Network>());
        EXPECT_EQ(r.error().get<kind::Network>()->reason,
                  "HTTP 503 Service Unavailable (desisti depois de 4 tentativas sem avancar)");
        EXPECT_EQ(sent.size(), 7u);
        EXPECT_EQ(read_file(part), full.substr(0, 1000));
    }
}

TEST_F(Download, ConnectionRefusedGivesUpWithTheClientText) {
    std::string dead;
    {
        TestServer gone;
        dead = gone.url("/x");
    }
    DownloadSpec spec{std::nullopt, std::nullopt, dead, part, "x"};
    Pause pause = [this](std::chrono::milliseconds d) { return record_pause(&pauses, d); };
    auto r = rt::block_on(rt::runtime(), download_file(*client, spec, {}, pause));
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is<kind::Network>());
    EXPECT_EQ(r.error().get<kind::Network>()->reason,
              "error sending request for url (" + dead +
                  ") (desisti depois de 4 tentativas sem avancar)");
}

TEST_F(Download, Checks) {
    // A body whose CRC text has letters, so that letter case can be tried.
    const std::string body = with_crc(sample(3996), 0xabcdef12);
    ASSERT_EQ(crc_of(body), "abcdef12");
    const auto upper_case = [](std::string text) {
        for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    const std::string upper = upper_case(sha_of(body));
    struct Case {
        const char* name;
        std::optional<std::string> crc, sha;
        int want;  // -1 ok, else the UpdateError kind index
    } cases[] = {
        {"both match", crc_of(body), sha_of(body), -1},
        {"upper-case SHA-256 matches", crc_of(body), upper, -1},
        {"no checks", std::nullopt, std::nullopt, -1},
        {"leading zeros count", "0000" + crc_of(body), std::nullopt, 3},
        {"CRC case counts", "0x" + crc_of(body), sha_of(body), 3},
        {"upper-case CRC is a mismatch", upper_case(crc_of(body)), sha_of(body), 3},
        {"both wrong is a CRC mismatch", "1", std::string(64, '0'), 3},
        {"SHA-256 only", crc_of(body), std::string(64, '0'), 6},
        {"short SHA-256", std::nullopt, sha_of(body).substr(1), 6},
    };
    server.always("/c", Reply::ok(body));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(part);
        auto r = run("/c", c.crc, c.sha);
        if (c.want < 0) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(read_file(part), body);
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().index(), static_cast<std::size_t>(c.want)) << r.error().message();
        EXPECT_FALSE(fs::exists(part));  // a file that failed its check is deleted
        if (auto* m = r.error().get<kind::CrcMismatch>()) {
            EXPECT_EQ(m->path, "data/x.dat");
            EXPECT_EQ(m->got, crc_of(body));
            EXPECT_EQ(m->expected, *c.crc);
        }
        if (auto* m = r.error().get<kind::HashMismatch>()) {
            EXPECT_EQ(m->path, "data/x.dat");
        }
    }
    EXPECT_TRUE(pauses.seen.empty());
}

TEST_F(Download, LeadingZerosNeverMatch) {
    const std::string body = with_crc(sample(3000), 6699);
    ASSERT_EQ(crc_of(body), "1a2b");
    Reply ranged = Reply::ok(body);
    ranged.ranges = true;
    server.always("/z", ranged);

    ASSERT_TRUE(run("/z", "1a2b").ok());
    fs::remove(part);
    auto r = run("/z", "00001a2b");
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is<kind::CrcMismatch>());
    EXPECT_EQ(r.error().get<kind::CrcMismatch>()->got, "1a2b");
    EXPECT_EQ(r.error().get<kind::CrcMismatch>()->expected, "00001a2b");
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(server.count("/z"), 2u);

    // A resumed download is fetched once more from zero before the mismatch.
    write_file(part, body.substr(0, 1000));
    auto resumed = run("/z", "00001a2b");
    ASSERT_FALSE(resumed.ok());
    EXPECT_TRUE(resumed.error().is<kind::CrcMismatch>());
    EXPECT_EQ(ranges_sent("/z").back(), std::nullopt);
    EXPECT_EQ(ranges_sent("/z")[2], "bytes=1000-");
    EXPECT_EQ(server.count("/z"), 4u);
}

TEST_F(Download, EmptyBodyHasCrcZero) {
    server.always("/empty", Reply::ok(""));
    ASSERT_TRUE(run("/empty", "0").ok());
    EXPECT_TRUE(fs::exists(part));
    EXPECT_EQ(fs::file_size(part), 0u);
    auto r = run("/empty", "00000000");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().get<kind::CrcMismatch>()->got, "0");
}

TEST_F(Download, ResumedFileThatFailsIsFetchedAgainOnceFromZero) {
    const std::string full = sample(5000);
    Reply ranged = Reply::ok(full);
    ranged.ranges = true;
    server.always("/heal", ranged);
    write_file(part, std::string(1000, 'x'));  // stale bytes from another version
    auto r = run("/heal", crc_of(full));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(read_file(part), full);
    EXPECT_EQ(ranges_sent("/heal"),
              (std::vector<std::optional<std::string>>{"bytes=1000-", std::nullopt}));
    EXPECT_TRUE(pauses.seen.empty());  // the restart does not pause

    // When the whole file is still wrong, the restart happens once only.
    write_file(part, std::string(1000, 'x'));
    auto again = run("/heal", "0000" + crc_of(full));
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().is<kind::CrcMismatch>());
    EXPECT_EQ(server.count("/heal"), 4u);
    EXPECT_FALSE(fs::exists(part));
}

TEST_F(Download, CompletePartialAnswered416IsFetchedAgainAfterOnePause) {
    const std::string full = sample(3000);
    Reply ranged = Reply::ok(full);
    ranged.ranges = true;
    server.always("/done", ranged);
    write_file(part, full);
    auto r = run("/done", crc_of(full));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(ranges_sent("/done"),
              (std::vector<std::optional<std::string>>{"bytes=3000-", std::nullopt}));
    EXPECT_EQ(pauses.seen, std::vector{300ms});
    EXPECT_EQ(read_file(part), full);
}

TEST_F(Download, BaseAddressIsReadTheWayTheHostRuleReadIt) {
    // curl alone would read "127.0.0.1:port\" as a user name and evil.test as
    // the host; the address goes out in its WHATWG form and reaches the server
    // that the host rule judged.
    const std::string body = "judged";
    server.always("/@evil.test/x.dat", Reply::ok(body));
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "\\@evil.test/";
    Manifest m;
    m.url = base;
    DownloadSpec spec{crc_of(body), std::nullopt, download_url(m, "x.dat", "", false), part, "x"};
    auto r = rt::block_on(rt::runtime(), download_file(*client, spec, {}, default_pause()));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(read_file(part), body);

    spec.url = "http://a{b}.localhost/x.dat";
    auto refused = rt::block_on(rt::runtime(), download_file(*client, spec, {}, default_pause()));
    ASSERT_FALSE(refused.ok());
    ASSERT_TRUE(refused.error().is<kind::HostNotAllowed>());
    EXPECT_EQ(refused.error().get<kind::HostNotAllowed>()->address, spec.url);
}

TEST_F(Download, UnwritablePartialFileIsADiskError) {
    server.always("/w", Reply::ok("data"));
    fs::create_directories(part);  // a folder where the file should go
    auto r = run("/w", std::nullopt);
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is<kind::Disk>()) << r.error().message();
    EXPECT_EQ(r.error().get<kind::Disk>()->path, part.string());
}

}  // namespace
}  // namespace talmor::updater
