// One writer per game folder: two launchers (two processes, or two calls in one
// process) updating one folder against one slowly served file, and the check's
// cache write while another writer holds the folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/content.h"
#include "support/demo_manifest.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "talmor/config.h"
#include "updater/apply.h"
#include "updater/check_cache.h"
#include "updater/game_folder_lock.h"

namespace talmor::updater {
namespace {

using talmor::testing::crc_of;
using talmor::testing::read_file;
using talmor::testing::RecordingApp;
using talmor::testing::Reply;
using talmor::testing::sample;
using talmor::testing::sha_of;
using talmor::testing::TempDir;
using talmor::testing::TestServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kFileSize = 6'000'000;

// One file served slowly (about a second), with ranges.
Reply slow_with_ranges(const std::string& data) {
    Reply r = Reply::ok(data);
    r.ranges = true;
    r.chunk_size = 65'536;
    r.chunk_delay = 10ms;
    return r;
}

// Two apply calls at once in one process: the second waits for the first, then
// finds the file in place and fetches nothing.
TEST(GameFolderLock, TwoCallsInOneProcessTakeTurns) {
    TestServer server;
    TempDir tmp;
    const fs::path game = tmp / "game";
    const std::string data = sample(kFileSize);
    Manifest manifest;
    manifest.url = server.url("/files");
    manifest.files.set_crc("big.dat", crc_of(data));
    manifest.files.set_sha256("big.dat", sha_of(data));
    manifest.files.set_size("big.dat", data.size());
    server.always("/files/big.dat", slow_with_ranges(data));

    struct Call {
        RecordingApp app;
        std::mutex mutex;
        std::vector<std::string> log;
        std::future<UpdateResult<void>> result;
    } first, second;
    const auto start = [&](Call& call) {
        call.result = std::async(std::launch::async, [&] {
            LogLine log = [&call](std::string_view tag, std::string_view message) {
                std::lock_guard lock(call.mutex);
                call.log.push_back(std::string(tag) + ": " + std::string(message));
            };
            return rt::block_on(rt::runtime(),
                                apply_fetched(call.app, manifest, game, {"big.dat"}, log));
        });
    };
    start(first);
    ASSERT_TRUE(server.wait_for_requests("/files/big.dat", 1, 30s));
    start(second);
    const auto r1 = first.result.get();
    const auto r2 = second.result.get();
    ASSERT_TRUE(r1.ok()) << r1.error().message();
    ASSERT_TRUE(r2.ok()) << r2.error().message();
    EXPECT_EQ(read_file(game / "big.dat"), data);
    EXPECT_EQ(server.count("/files/big.dat"), 1u);
    EXPECT_TRUE(first.log.empty());
    EXPECT_EQ(second.log, std::vector<std::string>{"download: " + std::string(kWaitingForFolder)});
    // The second call's file counts as done, though it fetched nothing.
    const auto done = second.app.events_named("update-progress");
    ASSERT_FALSE(done.empty());
    EXPECT_NE(done.back().payload.find("\"file\":\"big.dat\""), std::string::npos)
        << done.back().payload;
    EXPECT_NE(done.back().payload.find("\"bytes_done\":6000000,\"bytes_total\":6000000"),
              std::string::npos)
        << done.back().payload;
}

// The last line `invoke` printed, and its exit status.
struct Ran {
    std::string last_line;
    int status = -1;
};

Ran finish(FILE* p) {
    testing::CommandRun run = testing::finish_command(p);
    std::string& out = run.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return {out.substr(out.rfind('\n') + 1), run.status};
}

// Two launcher processes on one game folder, the second started while the
// first downloads: the second waits, then finds the file in place. Both answer
// null, and the placed file is always the served one.
TEST(GameFolderLock, TwoProcessesOnOneFolderTakeTurns) {
    ASSERT_TRUE(testing::build_uses_demo_key());
    TestServer server;
    TempDir tmp;
    const std::string data = sample(kFileSize);
    server.always("/manifest", Reply::ok(testing::demo_signed_manifest(server.url("/files/"),
                                                                       {{"big.dat", data}})));
    server.always("/files/big.dat", slow_with_ranges(data));
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path game = tmp / ("game" + std::to_string(round));
        const std::string cmd = "env " + std::string(config::kEnvManifestUrl) + "='" +
                                server.url("/manifest") + "' " + config::kEnvGameDir + "='" +
                                game.string() + "' " + TALMOR_BINARY_DIR +
                                "/invoke apply_updates '{\"files\":[\"big.dat\"]}' 2>/dev/null";
        const std::size_t before = server.count("/files/big.dat");
        FILE* first = ::popen(cmd.c_str(), "r");
        ASSERT_NE(first, nullptr);
        const bool started = server.wait_for_requests("/files/big.dat", before + 1, 60s);
        FILE* second = ::popen(cmd.c_str(), "r");
        ASSERT_NE(second, nullptr);
        const Ran a = finish(first);
        const Ran b = finish(second);
        ASSERT_TRUE(started);
        EXPECT_EQ(a.last_line, "ok null");
        EXPECT_EQ(b.last_line, "ok null");
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(b.status, 0);
        EXPECT_TRUE(read_file(game / "big.dat") == data) << "a wrong file was placed";
    }
}

// The check's cache is written only when the game folder is free: while another
// writer holds it, nothing is written (the check does not wait for it).
TEST(GameFolderLock, TheCheckCacheIsNotWrittenWhileTheFolderIsHeld) {
    TempDir tmp;
    CheckCache cache;
    cache.emplace("a.dat", CheckCacheEntry{1, 2, "3"});
    {
        auto held = GameFolderLock::try_take(tmp.path());
        ASSERT_TRUE(held.ok());
        ASSERT_TRUE(held->has_value());
        EXPECT_FALSE(GameFolderLock::try_take(tmp.path())->has_value());
        EXPECT_FALSE(write_check_cache(tmp.path(), cache));
        EXPECT_FALSE(fs::exists(tmp / config::kCheckCacheName));
        EXPECT_FALSE(fs::exists(tmp / "launcher-check.json.tmp"));
    }
    EXPECT_TRUE(write_check_cache(tmp.path(), cache));
    EXPECT_EQ(read_file(tmp / config::kCheckCacheName), check_cache_json(cache));
}

}  // namespace
}  // namespace talmor::updater
