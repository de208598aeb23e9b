// The partial file and the names around it, against the loopback test server:
// a partial name that a listed path takes, links at the launcher's own scratch
// names, the stated size as a bound whatever it is (0 included, and for the gzip
// form), a server that starts every answer from zero, and one path listed many
// times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/content.h"
#include "support/hostile_files.h"
#include "support/mini_json.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "talmor/config.h"
#include "updater/apply.h"
#include "updater/check_cache.h"
#include "updater/download_install.h"
#include "updater/download_part_file.h"
#include "updater/gunzip.h"
#include "updater/scan.h"

namespace talmor::updater {
namespace {

using talmor::testing::crc_of;
using talmor::testing::gzip_encode;
using talmor::testing::read_file;
using talmor::testing::RecordingApp;
using talmor::testing::Reply;
using talmor::testing::sample;
using talmor::testing::sha_of;
using talmor::testing::TempDir;
using talmor::testing::TestServer;
using talmor::testing::write_file;
namespace fs = std::filesystem;

Pause no_pause() {
    return [](std::chrono::milliseconds) -> rt::Task<void> { co_return; };
}

class Game : public ::testing::Test {
  protected:
    TestServer server;
    TempDir tmp;
    fs::path game = tmp / "game";
    fs::path outside = tmp / "outside";
    RecordingApp app;
    Manifest manifest;

    void SetUp() override {
        manifest.url = server.url("/base");
        fs::create_directories(game);
        fs::create_directories(outside);
    }

    // Lists `path` with the checks of `data`, and serves it.
    void add(const std::string& path, const std::string& data, std::string served_as = {}) {
        manifest.files.set_crc(path, crc_of(data));
        manifest.files.set_sha256(path, sha_of(data));
        manifest.files.set_size(path, data.size());
        server.always("/base/" + (served_as.empty() ? path : served_as), Reply::ok(data));
    }

    UpdateResult<void> apply(std::vector<std::string> files) {
        return rt::block_on(rt::runtime(), apply_fetched(app, manifest, game, std::move(files),
                                                         nullptr, no_pause()));
    }

    UpdateResult<void> install(std::string path) {
        std::atomic<std::uint64_t> counter{0};
        auto client = download_client().value();
        return rt::block_on(rt::runtime(),
                            install_one(*client, manifest, game, std::move(path), counter));
    }
};

// "bin/readme." has its partial file at "bin/readme..part", which the manifest
// also lists: the partial file takes a name no listed path takes, in one run and
// when only "bin/readme." changes in a later run.
TEST_F(Game, APartialNameThatAListedPathTakesIsNeverUsed) {
    add("bin/readme.", "readme, first");
    add("bin/readme..part", "a game file named like a partial file");
    ASSERT_TRUE(apply({"bin/readme.", "bin/readme..part"}).ok());
    EXPECT_EQ(read_file(game / "bin/readme."), "readme, first");
    EXPECT_EQ(read_file(game / "bin/readme..part"), "a game file named like a partial file");

    add("bin/readme.", "readme, second");
    auto second = apply({"bin/readme."});
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(read_file(game / "bin/readme."), "readme, second");
    EXPECT_EQ(read_file(game / "bin/readme..part"), "a game file named like a partial file");
    EXPECT_FALSE(fs::exists(game / "bin/readme...part"));

    // Each further taken name pushes the partial name one dot further.
    add("bin/readme...part", "and another");
    ListedPartNames listed(manifest);
    EXPECT_EQ(partial_extra_dots("bin/readme.", ".part", listed), 2u);
    EXPECT_EQ(partial_extra_dots("bin\\readme.", ".part", listed), 2u);
    EXPECT_EQ(partial_extra_dots("bin/readme.", ".gz.part", listed), 0u);
    EXPECT_EQ(partial_extra_dots("bin/other", ".part", listed), 0u);
    EXPECT_EQ(PartFile::name_for(game / "bin/readme.", "bin/readme.", ".part", listed),
              game / "bin/readme....part");
}

// A link at one of the launcher's scratch names, pointing outside the game
// folder: the link is replaced by a file of the launcher's own, and what it
// pointed to stays as it was.
TEST_F(Game, LinksAtScratchNamesAreReplacedNotWrittenThrough) {
    const std::string data = sample(300'000);
    const std::string gz = gzip_encode(data);
    struct Case {
        const char* name;
        std::vector<const char*> links;  // scratch names made links to outside files
    } cases[] = {
        {"plain .part", {"a.dat.part"}},
        {"gzip form", {"a.dat.gz.part", "a.dat.part"}},
        {"check cache", {"launcher-check.json.tmp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(game);
        fs::create_directories(game);
        manifest = Manifest{};
        manifest.url = server.url("/base");
        std::vector<fs::path> victims;
        for (const char* link : c.links) {
            const fs::path victim = outside / (std::string(link) + ".victim");
            write_file(victim, "outside the game folder");
            fs::create_symlink(victim, game / link);
            victims.push_back(victim);
        }
        if (std::string_view(c.name) == "check cache") {
            CheckCache cache;
            cache.emplace("a.dat", CheckCacheEntry{1, 2, "3"});
            EXPECT_TRUE(write_check_cache(game, cache));
            EXPECT_EQ(read_file(game / config::kCheckCacheName), check_cache_json(cache));
            EXPECT_FALSE(fs::is_symlink(game / config::kCheckCacheName));
        } else {
            add("a.dat", data);
            if (std::string_view(c.name) == "gzip form") {
                manifest.layout = "by-crc";
                manifest.gz.emplace("a.dat", GzEntry{gz.size(), crc_of(gz)});
                server.always("/base/f/" + crc_of(data) + "/a.dat.gz", Reply::ok(gz));
            }
            auto r = install("a.dat");
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(read_file(game / "a.dat"), data);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(game / "a.dat")));
        }
        for (const auto& victim : victims) {
            EXPECT_EQ(read_file(victim), "outside the game folder") << victim;
        }
    }
}

// The size the manifest states bounds the file whatever it is, 0 included.
TEST_F(Game, TheStatedSizeBoundsEveryFormOfTheFile) {
    testing::HangGuard guard(std::chrono::seconds(120));  // an unbounded body never ends
    std::string endless_gz = gzip_encode(sample(60'000));
    endless_gz.resize(30'000);  // a gzip start, repeated without end
    const std::string bomb = gzip_encode(std::string(40'000'000, '\0'));
    ASSERT_LT(bomb.size(), gzip_bound(0));  // it passes the transfer's bound
    struct Case {
        const char* name;
        std::uint64_t stated;
        std::optional<std::uint64_t> gz_size;  // the gzip form, with this stated size
        Reply reply;
        std::string gz_crc;  // of the gzip form; empty: of the body
    } cases[] = {
        {"endless body, stated 0", 0, std::nullopt,
         [] {
             Reply r;
             r.endless = true;
             return r;
         }(),
         ""},
        {"endless body, stated 1000", 1000, std::nullopt,
         [] {
             Reply r;
             r.endless = true;
             return r;
         }(),
         ""},
        {"endless gzip form stated 0 bytes", 0, 0,
         [&] {
             Reply r;
             r.endless = true;
             r.body = endless_gz;
             return r;
         }(),
         ""},
        {"endless gzip form stated 10^12 bytes", 1000, 1'000'000'000'000,
         [&] {
             Reply r;
             r.endless = true;
             r.body = endless_gz;
             return r;
         }(),
         ""},
        {"gzip bomb, stated 0", 0, bomb.size(), Reply::ok(bomb), crc_of(bomb)},
        {"gzip bomb, stated 1000", 1000, bomb.size(), Reply::ok(bomb), crc_of(bomb)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(game);
        fs::create_directories(game);
        manifest = Manifest{};
        manifest.url = server.url("/base");
        manifest.files.set_crc("empty.dat", "0");
        manifest.files.set_size("empty.dat", c.stated);
        if (c.gz_size) {
            manifest.layout = "by-crc";
            manifest.gz.emplace("empty.dat",
                                GzEntry{*c.gz_size, c.gz_crc.empty() ? "1" : c.gz_crc});
            server.always("/base/f/0/empty.dat.gz", c.reply);
        } else {
            server.always("/base/empty.dat", c.reply);
        }
        auto r = install("empty.dat");
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(std::holds_alternative<kind::CrcMismatch>(r.error().kind()))
            << r.error().message();
        EXPECT_FALSE(fs::exists(game / "empty.dat"));
        EXPECT_FALSE(fs::exists(game / "empty.dat.part"));
        EXPECT_FALSE(fs::exists(game / "empty.dat.gz.part"));
    }

    // A leftover partial file longer than the stated size is not read back: the
    // download starts afresh.
    fs::remove_all(game);
    fs::create_directories(game);
    manifest = Manifest{};
    manifest.url = server.url("/base");
    add("empty.dat", "");
    write_file(game / "empty.dat.part", "left by an earlier run");
    EXPECT_FALSE(PartFile::worth_reading(game / "empty.dat.part", 0));
    EXPECT_EQ(PartFile::read_existing(game / "empty.dat.part", 0).bytes(), 0u);
    auto r = install("empty.dat");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(read_file(game / "empty.dat"), "");
    EXPECT_EQ(server.requests().back().header("Range"), std::nullopt);

    // Decoding alone: nothing past the stated size reaches the partial file.
    write_file(game / "bomb.gz.part", bomb);
    auto decoded =
        gunzip_part(game / "bomb.gz.part", game / "bomb.part", "0", std::nullopt, "bomb", 0);
    ASSERT_FALSE(decoded.ok());
    EXPECT_TRUE(std::holds_alternative<kind::CrcMismatch>(decoded.error().kind()));
    EXPECT_FALSE(fs::exists(game / "bomb.part"));
}

// The check: a file larger than its stated size (0 included) needs an update by
// its size alone, without being read; the cache that vouches for it is not
// asked.
TEST_F(Game, TheCheckListsAFileLargerThanItsStatedSizeUnread) {
    write_file(game / "empty.dat", "five!");
    {
        const int fd = ::open((game / "sparse.dat").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 20LL << 30), 0);  // 20 GiB, sparse
        ::close(fd);
    }
    struct stat st {};
    ASSERT_EQ(::stat((game / "empty.dat").c_str(), &st), 0);
    const std::uint64_t mtime_ns =
        static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // A cache that says the file holds what the manifest wants.
    CheckCache cache;
    cache.emplace("empty.dat", CheckCacheEntry{5, mtime_ns, "0"});
    write_file(game / config::kCheckCacheName, check_cache_json(cache));

    std::vector<ScanItem> work{{"empty.dat", "0", 0}, {"sparse.dat", "0", 0}};
    const auto listed = scan_files(work, game, app);
    EXPECT_EQ(listed, (std::vector<std::string>{"empty.dat", "sparse.dat"}));
}

// A server that ignores ranges and breaks off after 100,000 bytes each time: the
// file never grows past its first 100,000 bytes, so the download gives up after
// four attempts without growth, and no byte is counted twice.
TEST_F(Game, AServerThatRestartsFromZeroIsGivenUpOn) {
    testing::HangGuard guard(std::chrono::seconds(60));  // without giving up it never ends
    const std::string data = sample(1'000'000);
    add("big.dat", data);
    Reply r = Reply::ok(data);
    r.drop_after = 100'000;
    server.always("/base/big.dat", r);
    auto applied = apply({"big.dat"});
    ASSERT_FALSE(applied.ok());
    const auto* network = std::get_if<kind::Network>(&applied.error().kind());
    ASSERT_NE(network, nullptr) << applied.error().message();
    EXPECT_TRUE(network->reason.ends_with(" (desisti depois de 4 tentativas sem avancar)"))
        << network->reason;
    EXPECT_EQ(server.count("/base/big.dat"), 4u);
    const auto events = app.events_named("update-progress");
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) {
        const auto v = testing::mini_json::parse(e.payload);
        ASSERT_TRUE(v);
        EXPECT_LE(v->find("bytes_done")->number, v->find("bytes_total")->number) << e.payload;
        EXPECT_LE(v->find("bytes_done")->number, 100'000) << e.payload;
    }
}

// One path listed 40 times, in two spellings, is fetched once; every entry
// still counts as finished.
TEST_F(Game, APathListedManyTimesIsFetchedOnce) {
    add("data/a.dat", sample(50'000));
    add("b.dat", "b");
    std::vector<std::string> files;
    for (int i = 0; i < 38; ++i) files.push_back("data/a.dat");
    files.push_back("/data/a.dat");
    files.push_back("data//a.dat");
    files.push_back("b.dat");
    server.always("/base//data/a.dat", Reply::ok(sample(50'000)));
    server.always("/base/data//a.dat", Reply::ok(sample(50'000)));
    auto applied = apply(files);
    ASSERT_TRUE(applied.ok()) << applied.error().message();
    EXPECT_EQ(read_file(game / "data/a.dat"), sample(50'000));
    EXPECT_EQ(server.count("/base/data/a.dat") + server.count("/base//data/a.dat") +
                  server.count("/base/data//a.dat"),
              1u);
    EXPECT_EQ(server.count("/base/b.dat"), 1u);
    std::size_t finished = 0;
    double last_current = 0;
    for (const auto& e : app.events_named("update-progress")) {
        const auto v = testing::mini_json::parse(e.payload);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->find("total")->number, 41);
        if (!v->find("file")->string.empty()) ++finished;
        last_current = v->find("current")->number;
    }
    EXPECT_EQ(finished, 41u);
    EXPECT_EQ(last_current, 41);
}

}  // namespace
}  // namespace talmor::updater
