// Applying updates under fire: a thousand downloads reporting progress to a page
// that is gone, and a game folder on a read-only mount, checked and applied
// through the real commands against the loopback test server.
#include <sodium.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/router.h"
#include "base/hash.h"
#include "base/json_writer.h"
#include "base/runtime.h"
#include "shell/app_state.h"
#include "support/content.h"
#include "support/demo_manifest.h"
#include "support/mini_json.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "talmor/config.h"
#include "updater/apply.h"
#include "updater/manifest.h"

namespace talmor {
namespace {

using talmor::testing::crc_of;
using talmor::testing::sha_of;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::Reply;
using testing::TempDir;
using testing::TestServer;
using testing::write_file;

// The window after the player closed it: every event goes nowhere. It counts what
// it is handed and checks that each payload is still well formed.
class ClosedPage : public AppHandle {
  public:
    // Only update-progress events are looked at. Each is counted and then parsed; a payload that
    // fails to parse or lacks current or file counts as malformed and goes no further. A non-empty
    // file marks a finished file.
    void emit(std::string_view name, std::string payload_json) override {
        if (name != "update-progress") return;
        ++progress_;
        const auto v = testing::mini_json::parse(payload_json);
        if (!v || !v->find("current") || !v->find("file")) {
            ++malformed_;
            return;
        }
        if (!v->find("file")->string.empty()) ++finished_;
        // The compare-exchange loop raises max_current_ to current without a lock. On failure it
        // reloads seen with the stored value and retries only while current is still larger, so
        // concurrent emit calls never lower the maximum.
        const auto current = static_cast<std::uint64_t>(v->find("current")->number);
        std::uint64_t seen = max_current_.load();
        while (current > seen && !max_current_.compare_exchange_weak(seen, current)) {
        }
    }
    void request_exit(int) override {}

    // Atomic so that emit calls running at the same time can count without a lock; the test reads
    // them only after apply returns.
    std::atomic<std::uint64_t> progress_{0};
    std::atomic<std::uint64_t> finished_{0};
    std::atomic<std::uint64_t> malformed_{0};
    std::atomic<std::uint64_t> max_current_{0};
};

// A log callback that drops every line, for tests that only look at results.
updater::LogLine ignore_log() {
    return [](std::string_view, std::string_view) {};
}

// Runs apply_fetched as a coroutine on the shared runtime's executor and blocks the calling thread
// on its future until the whole apply ends, returning its result.
updater::UpdateResult<void> apply(AppHandle& app, const updater::Manifest& manifest,
                                  const fs::path& game, std::vector<std::string> files,
                                  updater::LogLine log) {
    return asio::co_spawn(
               rt::runtime().executor(),
               updater::apply_fetched(app, manifest, game, std::move(files), std::move(log)),
               asio::use_future)
        .get();
}

// A manifest of `count` small files served by `server`.
updater::Manifest many_files(TestServer& server, std::size_t count,
                             std::vector<std::string>& files) {
    // Files spread over ten folders, d0 to d9, and each body grows by i % 97 bytes so sizes
    // differ: i = 12 gives "d2/f12.dat" holding "content of d2/f12.dat" plus twelve 'x'. The
    // server answers every request for each path, and files receives the paths in order.
    updater::Manifest manifest;
    manifest.url = server.url("/base/");
    for (std::size_t i = 0; i < count; ++i) {
        const std::string path = "d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".dat";
        const std::string data = "content of " + path + std::string(i % 97, 'x');
        manifest.files.set_crc(path, crc_of(data));
        manifest.files.set_sha256(path, sha_of(data));
        manifest.files.set_size(path, data.size());
        server.always("/base/" + path, Reply::ok(data));
        files.push_back(path);
    }
    return manifest;
}

TEST(FaultApply, ThousandDownloadsReportToAClosedPage) {
    constexpr std::size_t kFiles = 1000;
    TestServer server;
    TempDir tmp;
    const fs::path game = tmp / "game";
    fs::create_directories(game);
    std::vector<std::string> files;
    updater::Manifest manifest = many_files(server, kFiles, files);

    ClosedPage page;
    auto r = apply(page, manifest, game, files, ignore_log());
    ASSERT_TRUE(r) << r.error().message();
    // Every file yields exactly one event naming it, other progress events may come in between,
    // and the highest current reached equals the file count, 1000.
    EXPECT_EQ(page.finished_.load(), kFiles);
    EXPECT_GE(page.progress_.load(), kFiles);
    EXPECT_EQ(page.malformed_.load(), 0u);
    EXPECT_EQ(page.max_current_.load(), kFiles);
    // Each written file must match the CRC the manifest recorded for its path.
    for (const auto& path : files) {
        ASSERT_EQ(crc_of(read_file(game / path)), manifest.crc_by_path[path]) << path;
    }
}

// The window shell's own handle once its window is gone: the application still
// runs (events are carried to the main loop, which finds no page) or has ended
// (events are dropped at once). The main loop is turned here while the
// downloads run.
TEST(FaultApply, ShellHandleWithoutAPageTakesAThousandDownloads) {
    // Each setting of core->running gets a fresh server, folder and manifest, so one pass leaves
    // nothing behind for the other.
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running ? "application running" : "application ended");
        TestServer server;
        TempDir tmp;
        const fs::path game = tmp / "game";
        fs::create_directories(game);
        std::vector<std::string> files;
        const updater::Manifest manifest = many_files(server, 1000, files);

        auto core = std::make_shared<shell::Core>();
        core->running = running;
        const std::shared_ptr<AppHandle> handle = shell::make_app_handle(core);
        auto done = asio::co_spawn(
            rt::runtime().executor(),
            updater::apply_fetched(*handle, manifest, game, files, ignore_log()), asio::use_future);
        // Polls the future every millisecond and, between polls, drains the default GLib context
        // without blocking (FALSE). Events queued for the main loop are dispatched while the
        // downloads still run instead of piling up.
        while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
        }
        // One last drain after the future is ready handles events queued by the final downloads;
        // the check below then requires the context to be empty.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        auto r = done.get();
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_FALSE(g_main_context_pending(nullptr));
        for (const auto& path : files) {
            ASSERT_EQ(crc_of(read_file(game / path)), manifest.crc_by_path.at(path)) << path;
        }
    }
}

// The game folder on a tmpfs of its own, made read-only after it is filled.
class ReadOnlyGame : public ::testing::Test {
  protected:
    // The folder is created before any skip. mounted_ is set only once the 4 MiB tmpfs is in
    // place, so TearDown unmounts nothing it did not mount. The two environment variables point
    // the routed commands at this test's server and folder; the demo key must be the build's key
    // because serve signs with it.
    void SetUp() override {
        dir_ = tmp_ / "game";
        fs::create_directories(dir_);
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a read-only folder";
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=4m") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        }
        mounted_ = true;

        ASSERT_TRUE(testing::build_uses_demo_key());
        ::setenv(config::kEnvManifestUrl, server_.url("/manifest").c_str(), 1);
        ::setenv(config::kEnvGameDir, dir_.c_str(), 1);
    }
    // Unsets the variables so later tests do not inherit them; MNT_DETACH lets the unmount go
    // through even if something still holds the folder.
    void TearDown() override {
        ::unsetenv(config::kEnvManifestUrl);
        ::unsetenv(config::kEnvGameDir);
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }

    // Remounts the same tmpfs read-only, keeping the files already written into it.
    bool make_read_only() {
        return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

    // Serves the files and a manifest listing them, signed with the build's key;
    // answers the body.
    std::string serve(const std::vector<std::pair<std::string, std::string>>& files) {
        for (const auto& [path, content] : files)
            server_.always("/files/" + path, Reply::ok(content));
        std::string body = testing::demo_signed_manifest(server_.url("/files/"), files, {}, "1.0");
        server_.always("/manifest", Reply::ok(body));
        return body;
    }

    // Routes the named command with an empty JSON object and waits up to 60 seconds for its
    // answer, returning nullopt if none came. The box is shared with the callback, so an answer
    // arriving after the wait gave up still writes into live memory.
    std::optional<CommandAnswer> run(const std::string& name) {
        struct Box {
            std::mutex mu;
            std::condition_variable cv;
            std::optional<CommandAnswer> answer;
        };
        auto box = std::make_shared<Box>();
        route_command(CommandCall{name, "{}",
                                  [box](CommandAnswer a) {
                                      std::lock_guard lock(box->mu);
                                      box->answer = std::move(a);
                                      box->cv.notify_all();
                                  },
                                  app_});
        std::unique_lock lock(box->mu);
        box->cv.wait_for(lock, 60s, [&] { return box->answer.has_value(); });
        return box->answer;
    }

    TestServer server_;
    TempDir tmp_;
    fs::path dir_;
    bool mounted_ = false;
    std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
};

TEST_F(ReadOnlyGame, CheckAnswersAndApplyFailsClearlyLosingNothing) {
    // a.dat already matches the served file, data/b.dat differs and c.dat is missing, so only the
    // last two need an update. repair.flag is not in the manifest and must survive.
    write_file(dir_ / "a.dat", "alpha");
    write_file(dir_ / "data/b.dat", "the old beta");
    write_file(dir_ / "repair.flag", "");
    const std::string body =
        serve({{"a.dat", "alpha"}, {"data/b.dat", "beta"}, {"c.dat", "gamma"}});
    ASSERT_TRUE(make_read_only()) << std::strerror(errno);

    // The check reads what is there; the cache it cannot write only costs time.
    auto answer = run("check_updates");
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->ok()) << answer->error();
    const auto result = testing::mini_json::parse(answer->value());
    ASSERT_TRUE(result) << answer->value();
    std::vector<std::string> listed;
    for (const auto& f : result->find("files")->array) listed.push_back(f.string);
    // The expected list holds exactly the changed and the missing file, with c.dat first.
    EXPECT_EQ(listed, (std::vector<std::string>{"c.dat", "data/b.dat"}));
    EXPECT_FALSE(fs::exists(dir_ / "launcher-check.json"));

    // Applying cannot write a byte: a Disk error that names the file and the
    // system's reason; every file stays as it was.
    auto manifest = updater::parse_manifest(body, true);
    ASSERT_TRUE(manifest) << manifest.error().message();
    std::mutex log_mutex;
    std::vector<std::string> logged;
    // The log callback appends under log_mutex, keeping logged intact if lines come from more than
    // one thread at once.
    auto r =
        apply(*app_, *manifest, dir_, listed, [&](std::string_view tag, std::string_view message) {
            std::lock_guard lock(log_mutex);
            logged.push_back(std::string(tag) + ": " + std::string(message));
        });
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<updater::kind::Disk>()) << r.error().message();
    // EROFS is errno 30 on Linux, hence "(os error 30)". Either changed file may be the one named,
    // since the test does not fix which write fails first.
    EXPECT_EQ(r.error().get<updater::kind::Disk>()->error.code, EROFS);
    const std::string message = r.error().message();
    EXPECT_NE(message.find("(os error 30)"), std::string::npos) << message;
    EXPECT_TRUE(message.find("c.dat") != std::string::npos ||
                message.find("b.dat") != std::string::npos)
        << message;
    ASSERT_FALSE(logged.empty());
    // Nothing was lost: the old contents remain, the missing file was not created and the extra
    // flag file is still there.
    EXPECT_EQ(read_file(dir_ / "a.dat"), "alpha");
    EXPECT_EQ(read_file(dir_ / "data/b.dat"), "the old beta");
    EXPECT_FALSE(fs::exists(dir_ / "c.dat"));
    EXPECT_TRUE(fs::exists(dir_ / "repair.flag"));
}

}  // namespace
}  // namespace talmor
