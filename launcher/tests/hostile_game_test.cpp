// The commands against a hostile manifest, server and disk, driven as the page
// drives them: a manifest signed with the demo key whose paths hold NUL bytes,
// FIFOs, devices and sparse terabytes where game files or the check cache
// should be, two entries sharing a partial file, and bodies that never end.
// Every case must leave the game folder as it was or correct. The commands go
// through the process-wide manifest cache (60 seconds), so each test serves one
// manifest and needs a process of its own, as ctest runs them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/router.h"
#include "support/content.h"
#include "support/demo_manifest.h"
#include "support/hostile_files.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "talmor/config.h"
#include "updater/check_cache.h"
#include "updater/error.h"

namespace talmor {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::crc_of;
using testing::read_file;
using testing::RecordingApp;
using testing::Reply;
using testing::TempDir;
using testing::TestServer;
using testing::write_file;
namespace fs = std::filesystem;

// Every entry under `dir` (links not followed): path → content for regular
// files, a mark for anything else. The check cache is left out.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        if (rel == config::kCheckCacheName) continue;
        if (e.is_symlink()) {
            out[rel] = "<link " + fs::read_symlink(e.path()).string() + ">";
        } else if (e.is_regular_file()) {
            out[rel] = read_file(e.path());
        } else {
            out[rel] = e.is_directory() ? "<dir>" : "<special>";
        }
    }
    return out;
}

class HostileGame : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(testing::build_uses_demo_key());
        ::setenv(config::kEnvManifestUrl, server_.url("/manifest").c_str(), 1);
        use_game_dir(tmp_ / "game");
    }
    void TearDown() override {
        ::unsetenv(config::kEnvManifestUrl);
        ::unsetenv(config::kEnvGameDir);
    }

    void use_game_dir(const fs::path& dir) {
        dir_ = dir;
        fs::create_directories(dir_);
        ::setenv(config::kEnvGameDir, dir_.c_str(), 1);
    }

    void serve(const std::vector<std::pair<std::string, std::string>>& files,
               const std::vector<std::string>& deletes = {}, const std::string& extra = {}) {
        server_.always("/manifest", Reply::ok(testing::demo_signed_manifest(
                                        server_.url("/files/"), files, deletes, "1.2.3", extra)));
    }

    // One command as the page sends it; none when it has not answered in time.
    std::optional<CommandAnswer> run(const std::string& name, const std::string& args = "{}",
                                     std::chrono::seconds limit = 60s) {
        struct Answer {
            std::mutex mu;
            std::condition_variable cv;
            std::optional<CommandAnswer> answer;
        };
        auto a = std::make_shared<Answer>();
        route_command(CommandCall{name, args,
                                  [a](CommandAnswer answer) {
                                      std::lock_guard lock(a->mu);
                                      a->answer = std::move(answer);
                                      a->cv.notify_all();
                                  },
                                  app_});
        std::unique_lock lock(a->mu);
        a->cv.wait_for(lock, limit, [&] { return a->answer.has_value(); });
        return a->answer;
    }

    TestServer server_;
    TempDir tmp_;
    fs::path dir_;
    std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
};

TEST_F(HostileGame, NulInManifestPathsTouchesNothingOutsideTheListedNames) {
    // The system would cut each name at its NUL and act on the player's config,
    // screenshot or a listed game file, or open the game folder's parent.
    write_file(dir_ / "config.otml", "player's config");
    write_file(dir_ / "screenshots/shot.png", "player's screenshot");
    write_file(dir_ / "a.txt", "alpha");
    write_file(dir_ / "b.dat", "beta");
    write_file(tmp_ / "outside.dat", "not the game's");
    const std::vector<std::string> deletes = {
        "config.otml\0"s, "screenshots/shot.png\0.bin"s, "a.txt\0"s, "..\0"s, "b.dat\0/x"s,
    };
    serve({{"a.txt", "alpha"}, {"b.dat", "beta"}, {"a.txt\0-x"s, "other"}, {"..\0"s, "x"}},
          deletes);
    const auto before = snapshot(dir_);

    auto check = run("check_updates");
    ASSERT_TRUE(check);
    ASSERT_TRUE(check->ok()) << check->error();
    // The NUL paths are refused, so skipped: nothing to fetch, nothing to delete.
    EXPECT_EQ(check->value(),
              R"({"up_to_date":true,"files":[],"total_files":0,"total_deletions":0,)"
              R"("version":"1.2.3","news":[],"notice":null})");
    const auto cache = updater::read_check_cache(dir_);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(cache.contains("a.txt"));
    EXPECT_TRUE(cache.contains("b.dat"));

    auto apply = run("apply_updates", R"({"files":[]})");
    ASSERT_TRUE(apply);
    ASSERT_TRUE(apply->ok()) << apply->error();
    const auto deleted = app_->events_named("files-deleted");
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].payload,
              R"({"refused":["config.otml\u0000","screenshots/shot.png\u0000.bin",)"
              R"("a.txt\u0000","b.dat\u0000/x"],"removed":[]})");

    // ("..\0" is also listed as a file, so it was never a retired entry.)

    // A NUL path listed for download is refused before anything is written.
    auto listed = run("apply_updates", R"({"files":["a.txt\u0000-x"]})");
    ASSERT_TRUE(listed);
    ASSERT_FALSE(listed->ok());
    EXPECT_EQ(listed->error(), updater::UpdateError::suspicious_path("a.txt\0-x"s).message());
    EXPECT_EQ(server_.count("/files/a.txt"), 0u);

    EXPECT_EQ(snapshot(dir_), before);
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(tmp_.path())) {
        beside.push_back(e.path().filename().string());
    }
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"game", "outside.dat"}));
    EXPECT_EQ(read_file(tmp_ / "outside.dat"), "not the game's");
}

TEST_F(HostileGame, FifoDeviceAndSparseTerabyteAreAnsweredWithinSeconds) {
    // As the check cache they are an empty cache, replaced after the check; as a
    // game file they are listed, and the download puts the right file there.
    testing::HangGuard guard(300s);
    serve({{"a.dat", "alpha"}, {"x.dat", "wanted"}});
    server_.always("/files/x.dat", Reply::ok("wanted"));
    int row = 0;
    for (const auto kind : testing::kHostileKinds) {
        for (const bool as_cache : {true, false}) {
            const std::string label =
                std::string(name(kind)) + (as_cache ? " as the cache" : " as a game file");
            use_game_dir(tmp_ / ("game" + std::to_string(row++)));
            write_file(dir_ / "a.dat", "alpha");
            if (as_cache) write_file(dir_ / "x.dat", "wanted");
            const fs::path hostile = as_cache ? dir_ / config::kCheckCacheName : dir_ / "x.dat";
            ASSERT_TRUE(testing::make_hostile(hostile, kind)) << label;

            const auto check = run("check_updates", "{}", 20s);
            ASSERT_TRUE(check) << label << ": no answer within 20 s";
            ASSERT_TRUE(check->ok()) << label << ": " << check->error();
            EXPECT_EQ(check->value(),
                      as_cache
                          ? R"({"up_to_date":true,"files":[],"total_files":0,)"
                            R"("total_deletions":0,"version":"1.2.3","news":[],"notice":null})"
                          : R"({"up_to_date":false,"files":["x.dat"],"total_files":1,)"
                            R"("total_deletions":0,"version":"1.2.3","news":[],"notice":null})")
                << label;
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / config::kCheckCacheName)))
                << label;
            if (as_cache) continue;

            const auto apply = run("apply_updates", R"({"files":["x.dat"]})", 20s);
            ASSERT_TRUE(apply) << label << ": no answer within 20 s";
            ASSERT_TRUE(apply->ok()) << label << ": " << apply->error();
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "x.dat"))) << label;
            EXPECT_EQ(read_file(dir_ / "x.dat"), "wanted") << label;
            EXPECT_EQ(read_file(dir_ / "a.dat"), "alpha") << label;
            const auto again = run("check_updates", "{}", 20s);
            ASSERT_TRUE(again && again->ok()) << label;
            EXPECT_NE(again->value().find(R"("up_to_date":true)"), std::string::npos) << label;
        }
    }
}

TEST_F(HostileGame, NamesSharingAPartialFileAreBothPlacedRight) {
    const std::string plain = testing::sample(50'000, 1);
    const std::string dotted = testing::sample(50'000, 2);
    serve({{"bin/readme", plain}, {"bin/readme.", dotted}});
    Reply slow;
    slow.chunk_size = 5000;
    slow.chunk_delay = 20ms;
    slow.body = plain;
    server_.always("/files/bin/readme", slow);
    slow.body = dotted;
    server_.always("/files/bin/readme.", slow);

    const auto check = run("check_updates");
    ASSERT_TRUE(check && check->ok());
    EXPECT_NE(check->value().find(R"("files":["bin/readme","bin/readme."])"), std::string::npos)
        << check->value();
    const auto apply = run("apply_updates", R"({"files":["bin/readme","bin/readme."]})");
    ASSERT_TRUE(apply);
    ASSERT_TRUE(apply->ok()) << apply->error();
    EXPECT_EQ(read_file(dir_ / "bin/readme"), plain);
    EXPECT_EQ(read_file(dir_ / "bin/readme."), dotted);
    EXPECT_EQ(server_.max_in_flight(), 1u);
    EXPECT_EQ(snapshot(dir_).size(), 3u);  // bin, and the two files: no partial file left
    const auto again = run("check_updates");
    ASSERT_TRUE(again && again->ok());
    EXPECT_NE(again->value().find(R"("up_to_date":true)"), std::string::npos) << again->value();
}

TEST_F(HostileGame, EndlessBodiesAndAGzipBombStopAtTheStatedSize) {
    // The disk refuses any file past the stated size, so a download that wrote
    // on would end in a Disk error; stopped in time, each is a failed check that
    // leaves nothing behind, and the player's folder as it was.
    const std::string endless_file = testing::sample(100'000, 1);
    const std::string gz_file = testing::sample(100'000, 2);
    const std::string gz_form = testing::gzip_encode(gz_file);
    const std::string bomb_file = testing::sample(100'000, 3);
    const std::string bomb = testing::gzip_encode(std::string(64u << 20, '\0'));
    ASSERT_LT(bomb.size(), bomb_file.size());
    const std::string extra = R"("layout":"by-crc","gz":{)"
                              R"("gz.dat":{"size":)" +
                              std::to_string(gz_form.size()) + R"(,"crc":")" + crc_of(gz_form) +
                              R"("},"bomb.dat":{"size":)" + std::to_string(bomb.size()) +
                              R"(,"crc":")" + crc_of(bomb) + R"("}})";
    serve({{"endless.dat", endless_file}, {"gz.dat", gz_file}, {"bomb.dat", bomb_file}}, {}, extra);
    Reply endless = Reply::ok(testing::sample(9000, 4));
    endless.endless = true;
    server_.always("/files/f/" + crc_of(endless_file) + "/endless.dat", endless);
    server_.always("/files/f/" + crc_of(gz_file) + "/gz.dat.gz", endless);
    server_.always("/files/f/" + crc_of(bomb_file) + "/bomb.dat.gz", Reply::ok(bomb));
    write_file(dir_ / "config.otml", "player's config");
    const auto before = snapshot(dir_);

    struct Case {
        std::string path;
        std::uint64_t size;  // what the disk lets the partial file reach
        std::string expected_crc;
    } cases[] = {
        {"endless.dat", endless_file.size(), crc_of(endless_file)},
        {"gz.dat", gz_form.size(), crc_of(gz_form)},
        {"bomb.dat", bomb_file.size(), crc_of(bomb_file)},
    };
    testing::HangGuard guard(120s);
    for (const auto& c : cases) {
        for (int run_number = 1; run_number <= 2; ++run_number) {  // the next run alike
            std::optional<CommandAnswer> answer;
            {
                testing::FileSizeCeiling disk(c.size);
                ASSERT_TRUE(disk.active());
                answer = run("apply_updates", R"({"files":[")" + c.path + R"("]})", 30s);
            }
            ASSERT_TRUE(answer) << c.path << ": no answer within 30 s";
            ASSERT_FALSE(answer->ok()) << c.path;
            const std::string& text = answer->error();
            EXPECT_EQ(text.rfind("o arquivo '" + c.path + "' baixou corrompido (CRC ", 0), 0u)
                << c.path << ": " << text;
            EXPECT_TRUE(text.ends_with(", esperado " + c.expected_crc + ")"))
                << c.path << ": " << text;
            EXPECT_EQ(snapshot(dir_), before) << c.path << " (run " << run_number << ")";
        }
    }
}

}  // namespace
}  // namespace talmor
