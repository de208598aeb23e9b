// Applying updates against the loopback test server: download order, the bound
// on downloads in flight, progress events, failures, the presence check and the
// deletion step.
#include "updater/apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/hash.h"
#include "support/content.h"
#include "support/mini_json.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace talmor::updater {
namespace {

using talmor::testing::crc_of;

using namespace std::chrono_literals;
using talmor::testing::read_file;
using talmor::testing::RecordedEvent;
using talmor::testing::RecordingApp;
using talmor::testing::Reply;
using talmor::testing::TempDir;
using talmor::testing::TestServer;
using talmor::testing::write_file;
namespace fs = std::filesystem;
namespace mini_json = talmor::testing::mini_json;

// Repeats name followed by "|" until there are at least n bytes, then cuts to exactly n;
// content("a", 5) is "a|a|a". Files of the same size but different names therefore differ, so
// bytes that end up in the wrong file are caught.
std::string content(std::string_view name, std::size_t n) {
    std::string s;
    while (s.size() < n) s += std::string(name) + "|";
    s.resize(n);
    return s;
}

// Holds the numbers of one "update-progress" payload; an empty file marks a tick, and a named file
// marks a completion.
struct Progress {
    std::uint64_t current, total, bytes_per_sec, bytes_done, bytes_total;
    std::string file;
};

Progress read_progress(const RecordedEvent& e) {
    auto v = mini_json::parse(e.payload);
    EXPECT_TRUE(v.has_value()) << e.payload;
    // JSON numbers are read as doubles and cast, which is exact for the byte counts used here.
    const auto num = [&](const char* k) { return static_cast<std::uint64_t>(v->find(k)->number); };
    return {num("current"),    num("total"),       num("bytes_per_sec"),
            num("bytes_done"), num("bytes_total"), v->find("file")->string};
}

// Collects (tag, message) pairs from the code under test. The lock keeps concurrent sink calls
// from interleaving emplace_back, and since the sink captures this, the LogLines must outlive
// every copy of it.
struct LogLines {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> lines;
    LogLine sink() {
        return [this](std::string_view tag, std::string_view message) {
            std::lock_guard lock(mutex);
            lines.emplace_back(tag, message);
        };
    }
};

// Each test gets its own loopback server, temp dir, recording app, log and manifest, and the
// manifest's base URL points at the server's "/base/".
class Apply : public ::testing::Test {
  protected:
    TestServer server;
    TempDir tmp;
    fs::path game = tmp / "game";
    RecordingApp app;
    LogLines log;
    Manifest manifest;

    void SetUp() override {
        manifest.url = server.url("/base/");
        // Tests write retired files into the game directory before running, so it is created up
        // front.
        fs::create_directories(game);
    }

    // Lists `path` in the manifest and serves `data` for it.
    void serve(const std::string& path, const std::string& data, Reply reply = {}) {
        // The CRC, SHA-256 and size are all recorded from the same bytes, so a served file passes
        // every check. The caller's reply keeps its delays and only its body is replaced.
        manifest.files.set_crc(path, crc_of(data));
        manifest.files.set_sha256(path, to_hex(sha256(as_bytes(data))));
        manifest.files.set_size(path, data.size());
        reply.body = data;
        server.always("/base/" + path, reply);
    }

    // The future lets a test block in run or watch events with wait_for_event while the apply is
    // still running on the runtime.
    std::future<UpdateResult<void>> start(std::vector<std::string> files) {
        return asio::co_spawn(rt::runtime().executor(),
                              apply_fetched(app, manifest, game, std::move(files), log.sink()),
                              asio::use_future);
    }

    UpdateResult<void> run(std::vector<std::string> files) { return start(std::move(files)).get(); }

    // Returns every "update-progress" event in the order it was recorded, ticks and completions
    // alike.
    std::vector<Progress> progress_events() const {
        std::vector<Progress> out;
        for (const auto& e : app.events_named("update-progress")) out.push_back(read_progress(e));
        return out;
    }
};

TEST(ApplyOrder, LargestFirstThenByText) {
    Manifest m;
    for (const auto& [path, size] : {std::pair{"a.dat", 10}, {"b.dat", 30}, {"c.dat", 10}}) {
        m.files.set_size(path, size);
    }
    std::vector<std::string> files = {"d.dat", "c.dat", "a.dat", "b.dat"};
    sort_download_order(files, m);
    EXPECT_EQ(files, (std::vector<std::string>{"b.dat", "a.dat", "c.dat", "d.dat"}));

    // Bytes compare unsigned, a prefix comes first, sizes compare as u64.
    m.files = {};
    // 1<<40 does not fit in 32 bits, so big coming first shows that sizes compare as 64-bit.
    // "\xc3\x84" sorts after "z" because 0xc3 is above 'z' unsigned, and the duplicate "a" is kept
    // twice.
    m.files.set_size("big", 1ull << 40);
    files = {"z", "\xc3\x84", "ab", "a", "big", "a"};
    sort_download_order(files, m);
    EXPECT_EQ(files, (std::vector<std::string>{"big", "a", "a", "ab", "z", "\xc3\x84"}));
}

TEST(ApplyOrder, DownloadSizeUsesTheCompressedFormInByCrc) {
    Manifest m;
    m.files.set_size("a.dat", 1000);
    m.files.set_size("b.dat", 50);
    m.gz.emplace("a.dat", GzEntry{400, "1"});
    // Without a layout the gz entry is ignored. Only with "by-crc" does its 400 replace the size
    // 1000; b.dat has no gz entry and keeps 50, and an unknown path counts 0.
    EXPECT_EQ(download_size(m, "a.dat"), 1000u);
    m.layout = "by-crc";
    EXPECT_EQ(download_size(m, "a.dat"), 400u);
    EXPECT_EQ(download_size(m, "b.dat"), 50u);
    EXPECT_EQ(download_size(m, "unknown"), 0u);
}

TEST(ApplyProgress, SpeedAndPayloads) {
    // An elapsed time under 1 ms counts as 1 ms, so 5000 bytes in 0 or 999999 ns give 5000 * 1000
    // = 5,000,000. 3 bytes in 2 s rounds down to 1, and ~0 in 1 ms stays at the u64 maximum
    // instead of wrapping.
    EXPECT_EQ(bytes_per_sec(5000, 0ns), 5'000'000u);
    EXPECT_EQ(bytes_per_sec(5000, 999'999ns), 5'000'000u);
    EXPECT_EQ(bytes_per_sec(1000, 2s), 500u);
    EXPECT_EQ(bytes_per_sec(0, 1s), 0u);
    EXPECT_EQ(bytes_per_sec(~0ull, 1ms), ~0ull);
    EXPECT_EQ(bytes_per_sec(3, 2s), 1u);

    // The fields are current, total, file, bytes_per_sec, bytes_done and bytes_total, while the
    // JSON puts file third. For FilesDeleted the first list is removed and the second refused, yet
    // the JSON writes refused first.
    UpdateProgress p{3, 10, "dir/\"a\".dat", 77, 500, 900};
    EXPECT_EQ(to_json(p), R"({"current":3,"total":10,"file":"dir/\"a\".dat","bytes_per_sec":77,)"
                          R"("bytes_done":500,"bytes_total":900})");
    FilesDeleted d{{"/old.dat", "x"}, {"config.otml"}};
    EXPECT_EQ(to_json(d), R"({"refused":["config.otml"],"removed":["/old.dat","x"]})");
    EXPECT_EQ(to_json(FilesDeleted{}), R"({"refused":[],"removed":[]})");
}

TEST_F(Apply, DownloadsReportsAndDeletes) {
    // The three files total 10,000 + 30,000 + 20,000 = 60,000 bytes, the figure every event's
    // bytes_total must show.
    serve("a.dat", content("a", 10'000));
    serve("sub/b.dat", content("b", 30'000));
    Reply slow;
    slow.head_delay = 700ms;
    // c.dat's 700 ms head delay makes it finish last and gives periodic ticks time to arrive while
    // it waits.
    serve("c.dat", content("c", 20'000), slow);
    write_file(game / "old/retired.dat", "bye");
    write_file(game / "keep.png", "player's");
    manifest.delete_ = {"old/retired.dat", "keep.png", "never-there.dat"};

    auto r = run({"a.dat", "sub/b.dat", "c.dat"});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(read_file(game / "sub/b.dat"), content("b", 30'000));
    EXPECT_EQ(read_file(game / "c.dat"), content("c", 20'000));

    const auto events = progress_events();
    std::vector<std::string> finished;
    std::uint64_t last_current = 0, last_done = 0;
    for (const auto& e : events) {
        EXPECT_EQ(e.total, 3u);
        EXPECT_EQ(e.bytes_total, 60'000u);
        // Neither the completion count nor the bytes done may ever go down between events.
        EXPECT_GE(e.current, last_current);
        EXPECT_GE(e.bytes_done, last_done);
        last_current = e.current;
        last_done = e.bytes_done;
        if (!e.file.empty()) {
            finished.push_back(e.file);
            // Each completion event's current equals the number of completions seen so far, so it
            // counts finished entries.
            EXPECT_EQ(e.current, finished.size());
        }
    }
    // The first event is the tick due at once; ticks came while c.dat waited;
    // the last event is the last completion.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().file, "");
    EXPECT_EQ(events.front().current, 0u);
    // At least three completions, plus the first tick, plus at least one tick during c.dat's wait.
    EXPECT_GE(events.size(), 3u + 2u);
    EXPECT_EQ(events.back().file, "c.dat");
    EXPECT_EQ(events.back().current, 3u);
    EXPECT_EQ(events.back().bytes_done, 60'000u);
    // a.dat and sub/b.dat can finish in either order, so the names are sorted before comparing.
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, (std::vector<std::string>{"a.dat", "c.dat", "sub/b.dat"}));

    // Deletion: the retired file and its emptied folder go, the player file is
    // refused, the missing entry is in neither list.
    EXPECT_FALSE(fs::exists(game / "old"));
    EXPECT_TRUE(fs::exists(game / "keep.png"));
    const auto deleted = app.events_named("files-deleted");
    ASSERT_EQ(deleted.size(), 1u);
    // never-there.dat appears in neither list, and keep.png is refused even though it exists.
    EXPECT_EQ(deleted[0].payload, R"({"refused":["keep.png"],"removed":["old/retired.dat"]})");
    // A successful run writes nothing to the log.
    EXPECT_TRUE(log.lines.empty());
}

// With no downloads the deletion still runs. Any progress event is a single all-zero tick, and the
// game directory itself is kept.
TEST_F(Apply, EmptyListStillDeletes) {
    write_file(game / "gone.dat", "x");
    manifest.delete_ = {"gone.dat"};
    auto r = run({});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(fs::exists(game / "gone.dat"));
    EXPECT_TRUE(fs::exists(game));
    for (const auto& e : progress_events()) {
        EXPECT_EQ(e.current + e.total + e.bytes_done + e.bytes_total + e.bytes_per_sec, 0u);
        EXPECT_EQ(e.file, "");
    }
    EXPECT_LE(progress_events().size(), 1u);
    ASSERT_EQ(app.events_named("files-deleted").size(), 1u);
    EXPECT_EQ(app.events_named("files-deleted")[0].payload,
              R"({"refused":[],"removed":["gone.dat"]})");
}

// An entry that is absent is neither removed nor refused, and with both lists empty no event is
// sent.
TEST_F(Apply, NothingToDeleteSendsNoEvent) {
    manifest.delete_ = {"absent.dat"};
    ASSERT_TRUE(run({}).ok());
    EXPECT_TRUE(app.events_named("files-deleted").empty());
}

// Ten files of 1000 to 1900 bytes. f7 is given CRC "0" so its "wrong bytes" fail the check at 200
// ms, and f2 answers 404 at 600 ms. The answer is f7's CrcMismatch although f2 comes first in the
// list.
TEST_F(Apply, FirstFailureInOrderOfCompletionIsAnswered) {
    std::vector<std::string> files;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "f" + std::to_string(i) + ".dat";
        files.push_back(name);
        serve(name, content(name, 1000 + 100 * i));
    }
    // f7 fails first (after 200 ms), f2 later (after 600 ms).
    Reply late = Reply::with_status(404);
    late.head_delay = 600ms;
    server.always("/base/f2.dat", late);
    Reply early = Reply::ok("wrong bytes");
    early.head_delay = 200ms;
    manifest.files.set_crc("f7.dat", "0");
    server.always("/base/f7.dat", early);
    write_file(game / "retired.dat", "stays");
    manifest.delete_ = {"retired.dat"};

    auto r = run(files);
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is<kind::CrcMismatch>()) << r.error().message();
    EXPECT_EQ(r.error().get<kind::CrcMismatch>()->path, "f7.dat");
    // Only the answered failure is logged, under "download" and with the same text; f2's later
    // failure adds no line.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, "download");
    EXPECT_EQ(log.lines[0].second, r.error().message());

    std::vector<Progress> completions;
    for (const auto& e : progress_events()) {
        if (!e.file.empty()) completions.push_back(e);
    }
    // 8 = 10 files minus the two that failed; the other downloads kept running after f7 failed.
    ASSERT_EQ(completions.size(), 8u);
    EXPECT_EQ(completions.back().current, 8u);
    EXPECT_EQ(completions.back().total, 10u);
    // Under always, f2's 404 would repeat on every request, so a count of 1 also shows that the
    // 404 was not retried.
    EXPECT_EQ(server.count("/base/f2.dat"), 1u);  // every download was attempted
    // Any failure skips the deletion step, so retired.dat stays.
    EXPECT_TRUE(app.events_named("files-deleted").empty());
    EXPECT_TRUE(fs::exists(game / "retired.dat"));
}

TEST_F(Apply, NeverMoreThanTheLimitInFlight) {
    struct Case {
        std::optional<std::string> layout;
        std::size_t files, limit;
    } cases[] = {{std::nullopt, 30, 24}, {"by-crc", 140, 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        TestServer fresh;
        Manifest m;
        m.url = fresh.url("/b/");
        m.layout = c.layout;
        std::vector<std::string> files;
        // The first `limit` entries of the download order (the largest) hold
        // their answers until `limit` requests are in flight together, however
        // slowly the client gets there; the rest answer at once.
        for (std::size_t i = 0; i < c.files; ++i) {
            const std::string name = "n" + std::to_string(i);
            const std::string data = content(name, 100);
            files.push_back(name);
            m.files.set_crc(name, crc_of(data));
            // Size 1000 against 100 puts the held files first in the download order, so they are
            // the first ones started. A client running fewer than limit at once would never
            // release them, and one running more would push max_in_flight past limit.
            m.files.set_size(name, i < c.limit ? 1000 : 100);
            Reply r = Reply::ok(data);
            if (i < c.limit) r.held_until_in_flight = c.limit;
            // Under "by-crc" a file is fetched from f/<crc>/<name> below the base URL.
            fresh.always(c.layout ? "/b/f/" + crc_of(data) + "/" + name : "/b/" + name, r);
        }
        auto r = asio::co_spawn(rt::runtime().executor(),
                                apply_fetched(app, m, game, files, log.sink()), asio::use_future)
                     .get();
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(fresh.max_in_flight(), c.limit);
        // Every file is requested exactly once.
        EXPECT_EQ(fresh.requests().size(), c.files);
    }
}

// other.dat is slowed by a 300 ms head and 1000-byte chunks 5 ms apart, so it is still in flight
// while the forms of a/b.dat are handled.
TEST_F(Apply, EntriesNamingOneFileRunOneAfterTheOther) {
    const std::string data = content("same", 20'000);
    Reply slow;
    slow.head_delay = 300ms;
    slow.chunk_size = 1000;
    slow.chunk_delay = 5ms;
    serve("other.dat", content("o", 10), slow);
    // Each form of a/b.dat answers once other.dat is asked for, so the two are
    // in flight together however slowly the client gets to other.dat.
    slow.held_until = "/base/other.dat";
    serve("a/b.dat", data, slow);
    slow.body = data;
    server.always("/base//a/b.dat", slow);
    server.always("/base/a//b.dat", slow);
    auto r = run({"a/b.dat", "/a/b.dat", "a//b.dat", "other.dat"});
    // "/a/b.dat" and "a//b.dat" join to the file of a/b.dat: it is fetched
    // once, and each of the three entries completes with it.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(read_file(game / "a/b.dat"), data);
    std::size_t completions = 0;
    for (const auto& e : progress_events()) completions += !e.file.empty();
    EXPECT_EQ(completions, 4u);
    EXPECT_EQ(server.count("/base/a/b.dat") + server.count("/base//a/b.dat") +
                  server.count("/base/a//b.dat"),
              1u);
    // If two forms of a/b.dat ran together, three requests would be in flight, since each held
    // form waits for other.dat.
    EXPECT_EQ(server.max_in_flight(), 2u);  // one of a/b.dat's forms, and other.dat
}

TEST_F(Apply, EntriesSharingAPartialFileRunOneAfterTheOther) {
    // "bin/readme" and "bin/readme." both write "bin/readme..part" (and
    // "bin/readme..gz.part"): at the same time, bytes of one would be moved over
    // the other.
    Reply slow;
    slow.head_delay = 200ms;
    slow.chunk_size = 1000;
    slow.chunk_delay = 5ms;
    const std::string plain = content("plain", 20'000);
    const std::string dotted = content("dotted", 20'000);
    serve("bin/readme", plain, slow);
    serve("bin/readme.", dotted, slow);
    serve("bin/other", content("other", 10), slow);
    // Each readme has its own content, so reading them back proves neither partial file overwrote
    // the other.
    auto r = run({"bin/readme", "bin/readme.", "bin/other"});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(read_file(game / "bin/readme"), plain);
    EXPECT_EQ(read_file(game / "bin/readme."), dotted);
    // No partial file is left behind after the move into place.
    EXPECT_FALSE(fs::exists(game / "bin/readme..part"));
    EXPECT_EQ(server.count("/base/bin/readme"), 1u);
    EXPECT_EQ(server.count("/base/bin/readme."), 1u);
    EXPECT_EQ(server.max_in_flight(), 2u);  // one of the readmes, and bin/other
    std::size_t completions = 0;
    for (const auto& e : progress_events()) completions += !e.file.empty();
    EXPECT_EQ(completions, 3u);
}

TEST_F(Apply, ListedFileRemovedAfterItsDownloadIsReported) {
    serve("early.dat", content("e", 100));
    Reply slow;
    slow.head_delay = 800ms;
    serve("slow.dat", content("s", 50), slow);
    write_file(game / "retired.dat", "stays");
    manifest.delete_ = {"retired.dat"};

    auto pending = start({"slow.dat", "early.dat"});
    auto done = app.wait_for_event("update-progress", 5s);
    ASSERT_TRUE(done.has_value());
    // Ticks have an empty file, so each round asks for one more event until an event names a
    // finished file.
    for (int i = 1; read_progress(*done).file.empty(); ++i) {
        done = app.wait_for_event("update-progress", 5s, static_cast<std::size_t>(i + 1));
        ASSERT_TRUE(done.has_value());
    }
    ASSERT_EQ(read_progress(*done).file, "early.dat");
    fs::remove(game / "early.dat");  // another program takes it away

    auto r = pending.get();
    ASSERT_FALSE(r.ok());
    // The missing file is answered as RemovedByAntivirus labelled with its entry. The deletion
    // step is skipped, and the failure is the single logged line.
    ASSERT_TRUE(r.error().is<kind::RemovedByAntivirus>()) << r.error().message();
    EXPECT_EQ(r.error().get<kind::RemovedByAntivirus>()->label, "early.dat");
    EXPECT_TRUE(fs::exists(game / "retired.dat"));
    ASSERT_EQ(log.lines.size(), 1u);
}

// Holds a retry back until `go` is set (10 s at most).
rt::Task<void> hold_until(std::shared_ptr<const std::atomic<bool>> go) {
    for (int i = 0; i < 1000 && !go->load(); ++i) co_await rt::sleep(10ms);
}

// The last argument of apply_fetched replaces the pause between retries. held.dat answers 503 and
// then its retry waits in hold_until, so the run cannot finish before the change is made.
TEST_F(Apply, ListedFileThatIsNoLongerARegularFileIsReported) {
    // After its download, "x/b.dat" becomes something else while another
    // download holds the answer back; the check of every listed file comes
    // to it after "x/a.dat", in the same folder, and follows links as stat does.
    struct Case {
        const char* what;
        void (*change)(const fs::path& b);
        bool ok;
    };
    const Case cases[] = {
        {"removed", [](const fs::path& b) { fs::remove(b); }, false},
        {"a folder",
         [](const fs::path& b) {
             fs::remove(b);
             fs::create_directory(b);
         },
         false},
        {"a link to nothing",
         [](const fs::path& b) {
             fs::remove(b);
             fs::create_symlink("gone.dat", b);
         },
         false},
        {"a link to a file",
         [](const fs::path& b) {
             fs::remove(b);
             fs::create_symlink("a.dat", b);
         },
         true},
        {"left as it is", [](const fs::path&) {}, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        // Each case works in its own folder: the manifest keeps earlier cases' entries, but only
        // the current folder's three files are passed in.
        const std::string dir = "case" + std::to_string(i) + "/";
        // The held file answers 503 first; its retry waits for the change.
        manifest.files.set_crc(dir + "held.dat", crc_of("held"));
        manifest.files.set_size(dir + "held.dat", 4);
        server.script("/base/" + dir + "held.dat", {Reply::with_status(503), Reply::ok("held")});
        serve(dir + "x/a.dat", content("a", 100));
        serve(dir + "x/b.dat", content("b", 100));
        const auto go = std::make_shared<std::atomic<bool>>(false);
        RecordingApp events;
        auto pending = asio::co_spawn(
            rt::runtime().executor(),
            apply_fetched(events, manifest, game,
                          {dir + "held.dat", dir + "x/a.dat", dir + "x/b.dat"}, log.sink(),
                          [go](std::chrono::milliseconds) { return hold_until(go); }),
            asio::use_future);
        std::size_t placed = 0;
        // n is the event count to wait for and placed counts completions; the change happens once
        // both x/a.dat and x/b.dat are in place.
        for (std::size_t n = 1; placed < 2; ++n) {
            const auto e = events.wait_for_event("update-progress", 5s, n);
            ASSERT_TRUE(e.has_value()) << n;
            placed += !read_progress(*e).file.empty();
        }
        // A link to "a.dat" resolves relative to x/ and reaches a regular file, so that case
        // passes; a link to nothing fails like a removed file.
        c.change(game / dir / "x/b.dat");
        *go = true;
        const auto r = pending.get();
        if (c.ok) {
            EXPECT_TRUE(r.ok()) << r.error().message();
        } else {
            ASSERT_FALSE(r.ok());
            ASSERT_TRUE(r.error().is<kind::RemovedByAntivirus>()) << r.error().message();
            EXPECT_EQ(r.error().get<kind::RemovedByAntivirus>()->label, dir + "x/b.dat");
        }
    }
}

// A host containing braces is refused before any request, and the error carries the full address,
// base URL plus path.
TEST_F(Apply, HostTheClientWouldReadDifferentlyIsRefused) {
    manifest.url = "http://a{b}.localhost/";
    manifest.files.set_crc("a.dat", "0");
    auto r = run({"a.dat"});
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is<kind::HostNotAllowed>());
    EXPECT_EQ(r.error().get<kind::HostNotAllowed>()->address, "http://a{b}.localhost/a.dat");
}

TEST(DeleteRetired, Rules) {
    TempDir tmp;
    const fs::path game = tmp / "game";
    write_file(game / "a/b/c.dat", "x");
    write_file(game / "a/other.dat", "x");
    write_file(game / "config.otml", "x");
    write_file(game / "readonly.dat", "x");
    ::chmod((game / "readonly.dat").c_str(), 0444);
    write_file(tmp / "outside.dat", "x");
    fs::create_directories(game / "folder");
    write_file(game / "only/deep/one.dat", "x");

    Manifest m;
    m.delete_ = {"a/b/c.dat",   "config.otml",    "minimap.otmm", "../outside.dat",   "folder",
                 "missing.dat", "\\readonly.dat", "SHOT.PNG",     "only/deep/one.dat"};
    // Both lists keep the order of the entries. "\\readonly.dat" joins to readonly.dat, and its
    // 0444 mode does not stop the removal. "missing.dat" and the "folder" entry appear in neither
    // list, and the folder stays.
    const FilesDeleted d = delete_retired(m, game);
    EXPECT_EQ(d.removed,
              (std::vector<std::string>{"a/b/c.dat", "\\readonly.dat", "only/deep/one.dat"}));
    EXPECT_EQ(d.refused, (std::vector<std::string>{"config.otml", "minimap.otmm", "../outside.dat",
                                                   "SHOT.PNG"}));
    // Emptied parents are removed (a/b, only/deep, only) up to the game directory, while a stays
    // because it still holds other.dat.
    EXPECT_FALSE(fs::exists(game / "a/b"));
    EXPECT_TRUE(fs::exists(game / "a/other.dat"));
    EXPECT_TRUE(fs::exists(game / "config.otml"));
    EXPECT_TRUE(fs::exists(tmp / "outside.dat"));
    EXPECT_TRUE(fs::is_directory(game / "folder"));
    EXPECT_FALSE(fs::exists(game / "only"));
    EXPECT_TRUE(fs::exists(game));

    // The game directory itself stays even when the deletion empties it.
    TempDir other;
    const fs::path lone = other / "g";
    write_file(lone / "last.dat", "x");
    Manifest one;
    one.delete_ = {"last.dat"};
    // The trailing separator in lone / "" still names the game directory, and it is kept even when
    // emptied.
    EXPECT_EQ(delete_retired(one, lone / "").removed, std::vector<std::string>{"last.dat"});
    EXPECT_TRUE(fs::is_directory(lone));
    // An empty manifest gives an empty result.
    EXPECT_TRUE(delete_retired(Manifest{}, lone).empty());
}

// A delete entry that names a file of the signed list under another spelling
// joins to that file: it is refused and the file stays, and the check does not
// count it. Entries that join elsewhere are deleted as before.
TEST(DeleteRetired, ListedFilesSpeltAnotherWayStay) {
    struct Case {
        const char* listed;  // as the signed list writes it
        const char* on_disk;
        const char* entry;
        bool refused;
    } cases[] = {
        {"otclient.exe", "otclient.exe", "/otclient.exe", true},
        {"otclient.exe", "otclient.exe", "\\otclient.exe", true},
        {"otclient.exe", "otclient.exe", "./otclient.exe", true},
        {"otclient.exe", "otclient.exe", "//\\otclient.exe", true},
        {"data/things.dat", "data/things.dat", "\\data\\things.dat", true},
        {"data/things.dat", "data/things.dat", "data//things.dat", true},
        {"data/things.dat", "data/things.dat", "data/./things.dat", true},
        {"data/things.dat", "data/things.dat", "data\\.\\things.dat", true},
        // The list's own spelling is one of many too.
        {"\\data\\things.dat", "data/things.dat", "data/things.dat", true},
        {"data//things.dat", "data/things.dat", "/data/things.dat", true},
        // Other files: names differ in case or in a component.
        {"Data/Things.dat", "data/things.dat", "data/things.dat", false},
        {"data/things.dat", "data/things.dat.old", "/data/things.dat.old", false},
        {"data/things.dat", "data/x/things.dat", "\\data\\x\\things.dat", false},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const fs::path game = tmp / "game";
        write_file(game / c.on_disk, "kept");
        Manifest m;
        m.files.set_crc(c.listed, "0");
        m.delete_ = {c.entry};
        // The candidates are taken before deletion, while the files are still on disk, so they
        // show what the check would count.
        const std::vector<std::string> counted = retired_candidates(m, game);
        const FilesDeleted d = delete_retired(m, game);
        const std::vector<std::string> entry{c.entry};
        if (c.refused) {
            EXPECT_EQ(d.refused, entry) << c.entry;
            EXPECT_TRUE(d.removed.empty()) << c.entry;
            EXPECT_TRUE(counted.empty()) << c.entry;
            EXPECT_EQ(read_file(game / c.on_disk), "kept") << c.entry;
        } else {
            EXPECT_EQ(d.removed, entry) << c.entry;
            EXPECT_EQ(counted, entry) << c.entry;
            EXPECT_FALSE(fs::exists(game / c.on_disk)) << c.entry;
        }
    }
}

// A failed fetch is returned unchanged, and nothing is logged or sent as an event, because logging
// and events start only once a manifest is in hand.
TEST(ApplyCommand, FetchFailureIsAnsweredWithoutLogging) {
    auto app = std::make_shared<RecordingApp>();
    LogLines log;
    ApplyEnv env;
    env.fetch = []() -> rt::Task<UpdateResult<SharedManifest>> {
        co_return err(UpdateError::signature_rejected("assinatura nao confere"));
    };
    env.log = log.sink();
    auto r = rt::block_on(rt::runtime(), apply_updates(app, {"a.dat"}, env));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<kind::SignatureRejected>());
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(app->events().empty());
}

TEST(ApplyCommand, RunsOnTheFetchedManifestInTheGameDirectory) {
    TestServer server;
    TempDir tmp;
    auto m = std::make_shared<Manifest>();
    m->url = server.url("/");
    m->files.set_crc("x.dat", crc_of("payload"));
    server.always("/x.dat", Reply::ok("payload"));
    auto app = std::make_shared<RecordingApp>();
    ApplyEnv env;
    // The test never creates tmp/g, yet the file lands there, so the run uses the directory given
    // by game_dir and creates it as needed.
    env.fetch = [m]() -> rt::Task<UpdateResult<SharedManifest>> { co_return SharedManifest(m); };
    env.game_dir = [&] { return tmp / "g"; };
    auto r = rt::block_on(rt::runtime(), apply_updates(app, {"x.dat"}, env));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(read_file(tmp / "g/x.dat"), "payload");
}

}  // namespace
}  // namespace talmor::updater
