/*
 * Tests the update-check commands from end to end. It checks the exact JSON of check_result_json
 * and the byte order of all_manifest_paths. It also runs check_updates, repair_files,
 * apply_updates and both launcher-update commands through route_command, against a signed manifest
 * served on loopback. The CheckCommands fixture points the launcher at its own server and game
 * folder through environment variables. It collects each answer from a callback that can run on
 * another thread, using a mutex and a condition variable. Events are read back from the
 * RecordingApp handed to each call.
 */
#include "app/commands_check.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/router.h"
#include "base/hash.h"
#include "base/json_writer.h"
#include "base/runtime.h"
#include "support/content.h"
#include "support/demo_manifest.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "talmor/config.h"
#include "updater/manifest.h"

namespace talmor {
namespace {

using talmor::testing::crc_of;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::RecordingApp;
using testing::Reply;
using testing::TempDir;
using testing::TestServer;
using testing::write_file;

// Item fields left unset come out as null, and featured comes out as false. Quotes and control
// characters are escaped, but non-ASCII bytes pass through as they are.
TEST(CheckResultJson, ByteForByte) {
    updater::Manifest m;
    m.version = "2.0 \"beta\"";
    updater::NewsItem full;
    full.date = "04/11/2026";
    full.title = "Patch\n1";
    full.url = "https://talmor.games/n/1";
    full.tag = "patch";
    full.summary = "S\xc3\xa9";
    full.image = "i.png";
    full.featured = true;
    updater::NewsItem bare;
    bare.date = "d";
    bare.title = "t";
    m.news = {full, bare};
    m.notice = updater::Notice{"warning", "", "Manutencao\t22h"};

    // The result holds the files to fetch and a count of deletions: total_files is the list's
    // length, and total_deletions is the count.
    CheckResult r{{"B.dat", "b.dat"}, 2};
    EXPECT_EQ(
        check_result_json(r, m),
        R"({"up_to_date":false,"files":["B.dat","b.dat"],"total_files":2,)"
        R"("total_deletions":2,"version":"2.0 \"beta\"","news":[)"
        R"({"date":"04/11/2026","title":"Patch\n1","url":"https://talmor.games/n/1",)"
        R"("tag":"patch","summary":"S)"
        "\xc3\xa9"
        R"(","image":"i.png","featured":true},)"
        R"({"date":"d","title":"t","url":null,"tag":null,"summary":null,"image":null,)"
        R"("featured":false}],"notice":{"level":"warning","title":"","text":"Manutencao\t22h"}})");

    updater::Manifest empty;
    EXPECT_EQ(check_result_json(CheckResult{}, empty),
              R"({"up_to_date":true,"files":[],"total_files":0,"total_deletions":0,)"
              R"("version":"","news":[],"notice":null})");
    // One deletion with no files still makes up_to_date false, so up_to_date needs both the list
    // and the count to be empty.
    EXPECT_EQ(check_result_json(CheckResult{{}, 1}, empty),
              R"({"up_to_date":false,"files":[],"total_files":0,"total_deletions":1,)"
              R"("version":"","news":[],"notice":null})");
}

// Paths are sorted by raw bytes, so "B" (0x42) comes before "b" (0x62), and "." (0x2E) before "/"
// (0x2F), which puts data.pak ahead of data/x.
TEST(AllManifestPaths, SortedByBytes) {
    updater::Manifest m;
    for (const char* p : {"data/x", "b.dat", "data.pak", "B.dat"}) m.files.set_crc(p, "0");
    EXPECT_EQ(all_manifest_paths(m),
              (std::vector<std::string>{"B.dat", "b.dat", "data.pak", "data/x"}));
}

// A manifest service on loopback signed with the build's (demo) key, and a game
// folder, both named through the environment as the launcher reads them. The
// commands go through the process-wide manifest cache (60 seconds), which
// serves a manifest only for the address it came from: each test has a server
// of its own.
class CheckCommands : public ::testing::Test {
  protected:
    // The demo key is asserted first because serve signs every manifest with it. The environment
    // variables are set with overwrite on, and TearDown removes them so the next test does not
    // inherit them.
    void SetUp() override {
        ASSERT_TRUE(testing::build_uses_demo_key());
        dir_ = tmp_ / "game";
        fs::create_directories(dir_);
        ::setenv(config::kEnvManifestUrl, server_.url("/manifest").c_str(), 1);
        ::setenv(config::kEnvGameDir, dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv(config::kEnvManifestUrl);
        ::unsetenv(config::kEnvGameDir);
    }

    // Serves a manifest listing `files` (path → content) and `deletes`.
    void serve(const std::vector<std::pair<std::string, std::string>>& files,
               const std::vector<std::string>& deletes = {}, const std::string& extra = {}) {
        const std::string body =
            testing::demo_signed_manifest(server_.url("/files/"), files, deletes, "1.2.3", extra);
        // always answers every request to /manifest with this body, so repeated commands within
        // one test see the same manifest.
        server_.always("/manifest", Reply::ok(body));
    }

    struct Answer {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<CommandAnswer> answers;
    };

    // Returns at once, before any answer comes. The callback pushes under the lock and wakes
    // waiters. Because it captures the shared_ptr, Answer stays alive even if the callback runs
    // after the caller has dropped its handle.
    std::shared_ptr<Answer> call(const std::string& name, const std::string& args = "{}") {
        auto a = std::make_shared<Answer>();
        route_command(CommandCall{name, args,
                                  [a](CommandAnswer answer) {
                                      std::lock_guard lock(a->mu);
                                      a->answers.push_back(std::move(answer));
                                      a->cv.notify_all();
                                  },
                                  app_});
        return a;
    }

    static std::optional<CommandAnswer> wait(Answer& a) {
        std::unique_lock lock(a.mu);
        // Waits up to 60 seconds. nullopt means no answer came, which callers fail through
        // ASSERT_TRUE. Only a copy of the first answer is returned.
        if (!a.cv.wait_for(lock, 60s, [&] { return !a.answers.empty(); })) return std::nullopt;
        return a.answers.front();
    }

    std::optional<CommandAnswer> run(const std::string& name, const std::string& args = "{}") {
        return wait(*call(name, args));
    }

    // Payloads of every check-progress event, in the order the app recorded them.
    std::vector<std::string> progress() const {
        std::vector<std::string> out;
        for (const auto& e : app_->events_named("check-progress")) out.push_back(e.payload);
        return out;
    }

    TestServer server_;
    TempDir tmp_;
    fs::path dir_;
    std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
};

// a.dat matches and is skipped, while data/b.dat differs and c.dat is missing, so those two are
// listed. Of the four names to delete only old.dat counts: config.otml is refused (see the apply
// test below), gone.dat does not exist, and ../x points outside the folder.
TEST_F(CheckCommands, CheckUpdatesComparesTheGameFolder) {
    write_file(dir_ / "a.dat", "alpha");
    write_file(dir_ / "data/b.dat", "changed");
    write_file(dir_ / "old.dat", "retired");
    write_file(dir_ / "config.otml", "player's own");
    serve({{"a.dat", "alpha"}, {"data/b.dat", "beta"}, {"c.dat", "gamma"}},
          {"old.dat", "config.otml", "gone.dat", "../x"},
          R"("news":[{"date":"d","title":"t","featured":true}],)"
          R"("notice":{"level":"info","title":"T","text":"x"})");

    auto answer = run("check_updates");
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->ok()) << answer->error();
    EXPECT_EQ(answer->value(),
              R"({"up_to_date":false,"files":["c.dat","data/b.dat"],"total_files":2,)"
              R"("total_deletions":1,"version":"1.2.3","news":[{"date":"d","title":"t",)"
              R"("url":null,"tag":null,"summary":null,"image":null,"featured":true}],)"
              R"("notice":{"level":"info","title":"T","text":"x"}})");
    // Progress goes out at each hundredth file and at the last one, so three files give a single
    // event, 3 of 3.
    EXPECT_EQ(progress(), std::vector<std::string>{R"({"current":3,"total":3})"});
    // The scan leaves its cache of sizes, modification times and CRCs in the game folder.
    EXPECT_TRUE(fs::exists(dir_ / "launcher-check.json"));
    EXPECT_TRUE(fs::exists(dir_ / "old.dat"));  // counted, not deleted
}

TEST_F(CheckCommands, UpToDateWithoutFilesOrDeletions) {
    serve({});
    auto answer = run("check_updates");
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->ok()) << answer->error();
    EXPECT_EQ(answer->value(),
              R"({"up_to_date":true,"files":[],"total_files":0,"total_deletions":0,)"
              R"("version":"1.2.3","news":[],"notice":null})");
    EXPECT_TRUE(progress().empty());
    // With an empty manifest nothing is scanned, so no progress is sent and no cache file is
    // written.
    EXPECT_FALSE(fs::exists(dir_ / "launcher-check.json"));
}

// repair_files lists every manifest file, sorted, without comparing any of them. It sends no
// events, and leaves both repair.flag and the cache file's content as they were.
TEST_F(CheckCommands, RepairFilesListsEverythingAndReadsNothing) {
    write_file(dir_ / "a.dat", "alpha");
    write_file(dir_ / "b.dat", "beta");
    write_file(dir_ / "repair.flag", "");
    write_file(dir_ / "launcher-check.json", "{}");
    write_file(dir_ / "old.dat", "retired");
    serve({{"b.dat", "beta"}, {"a.dat", "alpha"}, {"C.dat", "gamma"}}, {"old.dat"});

    auto answer = run("repair_files");
    ASSERT_TRUE(answer && answer->ok());
    EXPECT_EQ(answer->value(),
              R"({"up_to_date":false,"files":["C.dat","a.dat","b.dat"],"total_files":3,)"
              R"("total_deletions":1,"version":"1.2.3","news":[],"notice":null})");
    EXPECT_TRUE(app_->events().empty());
    EXPECT_TRUE(fs::exists(dir_ / "repair.flag"));
    EXPECT_EQ(read_file(dir_ / "launcher-check.json"), "{}");
}

// Two concurrent checks over 250 matching files must each get exactly one answer, and the two
// answers must be the same.
TEST_F(CheckCommands, TwoChecksInFlightBothAnswer) {
    for (int i = 0; i < 250; ++i) write_file(dir_ / ("f" + std::to_string(i)), "x");
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 250; ++i) files.emplace_back("f" + std::to_string(i), "x");
    serve(files);

    auto first = call("check_updates");
    auto second = call("check_updates");
    auto a = wait(*first);
    auto b = wait(*second);
    ASSERT_TRUE(a && a->ok());
    ASSERT_TRUE(b && b->ok());
    EXPECT_EQ(a->value(), b->value());
    EXPECT_NE(a->value().find(R"("up_to_date":true)"), std::string::npos);
    // Each scan sends its own 100, 200 and 250.
    auto events = progress();
    // Events from the two scans interleave, so they are sorted before being compared.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"({"current":100,"total":250})", R"({"current":100,"total":250})",
                          R"({"current":200,"total":250})", R"({"current":200,"total":250})",
                          R"({"current":250,"total":250})", R"({"current":250,"total":250})"}));
    {
        // The lock is needed because answers is written from the callback's thread. A size of one
        // shows no callback fired twice.
        std::lock_guard lock(first->mu);
        EXPECT_EQ(first->answers.size(), 1u);
    }
    std::lock_guard lock(second->mu);
    EXPECT_EQ(second->answers.size(), 1u);
}

// A 404 for the manifest fails both commands with a message that contains the status. No event is
// sent before the failure.
TEST_F(CheckCommands, ManifestFailureIsTheAnswer) {
    server_.always("/manifest", Reply::with_status(404));
    for (const char* name : {"check_updates", "repair_files"}) {
        auto answer = run(name);
        ASSERT_TRUE(answer);
        ASSERT_FALSE(answer->ok());
        EXPECT_NE(answer->error().find("404"), std::string::npos) << answer->error();
    }
    EXPECT_TRUE(app_->events().empty());
}

// The process's blocking pool, once stopped, stays stopped: this runs in a
// process of its own (the test again, up to the statement), which writes the
// answer and ends with 0 when it is the expected one.
TEST_F(CheckCommands, ScanThatCannotRunIsReported) {
    // stop_blocking runs only in the child, so the parent's pool stays usable for the other tests.
    // The child prints its answer to stderr, where EXPECT_EXIT matches it, and std::_Exit ends the
    // child without running destructors or exit handlers.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string expected =
        "a verificacao nao terminou: task was cancelled: the runtime is shutting down";
    EXPECT_EXIT(
        {
            write_file(dir_ / "a.dat", "alpha");
            serve({{"a.dat", "alpha"}});
            rt::runtime().stop_blocking();
            auto answer = run("check_updates");
            const std::string got = !answer        ? "(no answer)"
                                    : answer->ok() ? "ok " + answer->value()
                                                   : answer->error();
            std::fprintf(stderr, "answer: %s\n", got.c_str());
            std::fflush(stderr);
            std::_Exit(got == expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "answer: " + expected);
}

// Downloads the listed files from the served paths and then carries out the deletions. The answer
// is null on success, and the removed and refused names arrive in a single files-deleted event.
// config.otml is refused, so the player's own content stays.
TEST_F(CheckCommands, ApplyUpdatesInstallsAndDeletesThroughTheRouter) {
    write_file(dir_ / "old.dat", "retired");
    write_file(dir_ / "config.otml", "player's own");
    serve({{"a.dat", "alpha"}, {"data/b.dat", "beta"}}, {"old.dat", "config.otml"});
    server_.always("/files/a.dat", Reply::ok("alpha"));
    server_.always("/files/data/b.dat", Reply::ok("beta"));

    auto answer = run("apply_updates", R"({"files":["a.dat","data/b.dat"]})");
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->ok()) << answer->error();
    EXPECT_EQ(answer->value(), "null");
    EXPECT_EQ(read_file(dir_ / "a.dat"), "alpha");
    EXPECT_EQ(read_file(dir_ / "data/b.dat"), "beta");
    EXPECT_FALSE(fs::exists(dir_ / "old.dat"));
    EXPECT_EQ(read_file(dir_ / "config.otml"), "player's own");
    EXPECT_FALSE(app_->events_named("update-progress").empty());
    const auto deleted = app_->events_named("files-deleted");
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].payload, R"({"refused":["config.otml"],"removed":["old.dat"]})");
}

TEST_F(CheckCommands, ApplyUpdatesAnswersTheFailureMessage) {
    serve({{"a.dat", "alpha"}});
    // The served bytes do not match the manifest's CRC, so the error gives both CRCs and no a.dat
    // is left in the folder.
    server_.always("/files/a.dat", Reply::ok("tampered"));
    auto answer = run("apply_updates", R"({"files":["a.dat"]})");
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error(), "o arquivo 'a.dat' baixou corrompido (CRC " + crc_of("tampered") +
                                   ", esperado " + crc_of("alpha") + ")");
    EXPECT_FALSE(fs::exists(dir_ / "a.dat"));
}

// With no launcher block in the manifest, both launcher commands answer null and ask the app for
// no exit.
TEST_F(CheckCommands, LauncherCommandsWithoutALauncherBlockAnswerNull) {
    serve({});
    for (const char* name : {"check_launcher_update", "apply_launcher_update"}) {
        auto answer = run(name);
        ASSERT_TRUE(answer) << name;
        ASSERT_TRUE(answer->ok()) << name << ": " << answer->error();
        EXPECT_EQ(answer->value(), "null") << name;
    }
    EXPECT_TRUE(app_->exit_requests().empty());
}

}  // namespace
}  // namespace talmor
