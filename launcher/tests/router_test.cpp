/*
 * Checks how route_command dispatches a CommandCall by name. Unknown names get an error that
 * quotes the name byte for byte, the quick commands answer on the calling thread before
 * route_command returns, and the others answer once, later, from another thread. The helpers route
 * and route_async record the answer callback's calls in a shared_ptr that the callback also holds,
 * so the record outlives route_command. The game-folder tests point TALMOR_GAME_DIR at a temporary
 * folder through GameDirEnv, which must live for the whole test because its destructor unsets the
 * variable.
 */
#include "app/router.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/commands.h"
#include "support/fake_client.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace talmor {
namespace {

using testing::TempDir;
using testing::TestServer;
using testing::write_file;

// AppHandle that drops every event and every exit request, so routed commands have an app to talk
// to without side effects.
class NullApp : public AppHandle {
  public:
    void emit(std::string_view, std::string) override {}
    void request_exit(int) override {}
};

// Record of what the answer callback did: calls counts invocations so that a missing or doubled
// answer shows up, and answer keeps the last one given.
struct Answered {
    int calls = 0;
    std::optional<CommandAnswer> answer;
};

// Routes one call and returns what it answered before route_command returned.
Answered route(std::string name, std::string args = "{}") {
    // Shared because the callback keeps its own copy. Returning *seen copies the state as it stood
    // when route_command returned, so an answer that a task sends later is not in it.
    auto seen = std::make_shared<Answered>();
    route_command(CommandCall{std::move(name), std::move(args),
                              [seen](CommandAnswer a) {
                                  ++seen->calls;
                                  seen->answer = std::move(a);
                              },
                              std::make_shared<NullApp>()});
    return *seen;
}

// Sets TALMOR_GAME_DIR for its lifetime, overwriting any value already there, and unsets it on
// destruction instead of restoring an earlier value.
class GameDirEnv {
  public:
    explicit GameDirEnv(const std::filesystem::path& dir) {
        ::setenv("TALMOR_GAME_DIR", dir.c_str(), 1);
    }
    ~GameDirEnv() { ::unsetenv("TALMOR_GAME_DIR"); }
};

TEST(Router, UnknownNamesAreNotFoundWithTheNameAsSent) {
    // Changes of case, surrounding spaces, an empty name and near misses of real names are all
    // expected to miss, with each name echoed exactly as sent.
    for (const char* name : {"Play", "PLAY", "play ", " play", "", "games_installed",
                             "check_update", "check_updatesx", "register_URL", "launcher_versio"}) {
        auto a = route(name);
        ASSERT_EQ(a.calls, 1) << name;
        ASSERT_FALSE(a.answer->ok()) << name;
        EXPECT_EQ(a.answer->error(), std::string("Command ") + name + " not found");
    }
}

TEST(Router, NameWithEmbeddedNulIsNotACommand) {
    // The length-taking std::string constructor keeps the NUL, so the name has five bytes and must
    // not match play. The error echoes all 23 bytes: 8 for "Command ", 4 for the name, 1 for the
    // NUL and 10 for " not found".
    auto a = route(std::string("play\0", 5));
    ASSERT_EQ(a.calls, 1);
    ASSERT_FALSE(a.answer->ok());
    EXPECT_EQ(a.answer->error(), std::string("Command play\0 not found", 23));
}

TEST(Router, ImmediateAnswers) {
    auto version = route("launcher_version");
    ASSERT_EQ(version.calls, 1);
    ASSERT_TRUE(version.answer->ok());
    EXPECT_EQ(version.answer->value(), "\"0.2.25\"");

    auto url = route("register_url");
    ASSERT_EQ(url.calls, 1);
    ASSERT_TRUE(url.answer->ok());
    EXPECT_EQ(url.answer->value(), "\"https://talmor.games/account/create\"");
}

TEST(Router, ExtraArgumentsAreIgnored) {
    // Arguments the command never reads, even text that is not JSON, leave its answer unchanged.
    for (const char* args : {"{}", "{\"x\":1,\"files\":[\"a\"]}", "not json at all"}) {
        auto a = route("launcher_version", args);
        ASSERT_EQ(a.calls, 1);
        ASSERT_TRUE(a.answer->ok()) << args;
        EXPECT_EQ(a.answer->value(), "\"0.2.25\"");
    }
}

// Routes one call and waits for its answer, which may come from another thread.
struct Waited {
    // Unlike Answered, the callback may run on a runtime thread, so mu guards the fields and cv
    // wakes the waiting test.
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    std::optional<CommandAnswer> answer;
};

// Returns the shared record itself, not a copy, so the caller can wait on it after route_command
// returns.
std::shared_ptr<Waited> route_async(std::string name, std::string args = "{}") {
    auto seen = std::make_shared<Waited>();
    route_command(CommandCall{std::move(name), std::move(args),
                              [seen](CommandAnswer a) {
                                  std::lock_guard lock(seen->mu);
                                  ++seen->calls;
                                  seen->answer = std::move(a);
                                  seen->cv.notify_all();
                              },
                              std::make_shared<NullApp>()});
    return seen;
}

bool wait_answered(Waited& w) {
    std::unique_lock lock(w.mu);
    // The predicate form covers spurious wakeups and an answer that arrived before the wait began.
    // A false result after 30 seconds means no answer came.
    return w.cv.wait_for(lock, std::chrono::seconds(30), [&] { return w.calls > 0; });
}

TEST(Router, PlayRunsAsATaskAndAnswersItsText) {
    TempDir tmp;
    GameDirEnv env(tmp.path());
    auto w = route_async("play");
    ASSERT_TRUE(wait_answered(*w));
    // The short pause gives a second, unwanted answer time to arrive before calls is checked to be
    // exactly one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(w->mu);
    EXPECT_EQ(w->calls, 1);
    // The empty temporary folder has no client executable, so play fails with a message that names
    // the folder taken from TALMOR_GAME_DIR.
    ASSERT_FALSE(w->answer->ok());
    EXPECT_EQ(w->answer->error(), "Nao encontrei o otclient.exe em " + tmp.path().string() +
                                      ". Use o Reparar antes de jogar.");
}

TEST(Router, ApplyUpdatesReadsItsFilesArgumentFirst) {
    // The error names the argument and the command before the parser's own message. A missing key
    // and a string where a sequence is expected are both reported this way.
    const std::string prefix = "invalid args `files` for command `apply_updates`: ";
    struct Case {
        const char* args;
        std::string text;
    } cases[] = {
        {"{}", prefix + "command apply_updates missing required key files"},
        {R"({"files":"a.dat"})", prefix + "invalid type: string \"a.dat\", expected a sequence"},
    };
    for (const auto& c : cases) {
        auto w = route_async("apply_updates", c.args);
        ASSERT_TRUE(wait_answered(*w)) << c.args;
        std::lock_guard lock(w->mu);
        EXPECT_EQ(w->calls, 1);
        ASSERT_FALSE(w->answer->ok());
        EXPECT_EQ(w->answer->error(), c.text);
    }
}

// The three quick commands answer on the calling thread before route_command
// returns; the six others, and any command run as a task, answer later from a
// thread of the async runtime.
TEST(Router, QuickCommandsAnswerHereTheOthersFromTheRuntime) {
    for (const char* name : {"register_url", "launcher_version", "game_installed"}) {
        ASSERT_NE(find_command(name), nullptr) << name;
        EXPECT_EQ(find_command(name)->reply, Reply::at_once) << name;
    }
    for (const char* name : {"check_launcher_update", "apply_launcher_update", "check_updates",
                             "repair_files", "apply_updates", "play"}) {
        ASSERT_NE(find_command(name), nullptr) << name;
        EXPECT_EQ(find_command(name)->reply, Reply::by_task) << name;
    }

    // Every task ends quickly: the manifest address answers 404, the game
    // folder is empty and apply_updates gets no files argument.
    TestServer server;
    TempDir tmp;
    GameDirEnv env(tmp.path());
    testing::ScopedEnv manifest_url("TALMOR_MANIFEST_URL", server.url("/manifest"));
    // Walks every registered command, so each one must end quickly under these conditions or this
    // loop waits its full 30 seconds.
    for (const Command& c : commands()) {
        SCOPED_TRACE(std::string(c.name));
        struct Seen {
            std::mutex mu;
            std::condition_variable cv;
            int calls = 0;
            std::thread::id thread;
        };
        auto seen = std::make_shared<Seen>();
        route_command(CommandCall{std::string(c.name), "{}",
                                  [seen](CommandAnswer) {
                                      std::lock_guard lock(seen->mu);
                                      ++seen->calls;
                                      seen->thread = std::this_thread::get_id();
                                      seen->cv.notify_all();
                                  },
                                  std::make_shared<NullApp>()});
        // The lock is taken after route_command returns. For at_once commands the callback has
        // already run, so calls is read without waiting.
        std::unique_lock lock(seen->mu);
        if (c.reply == Reply::at_once) {
            ASSERT_EQ(seen->calls, 1) << "answered before route_command returned";
            EXPECT_EQ(seen->thread, std::this_thread::get_id());
        } else {
            ASSERT_TRUE(
                seen->cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen->calls > 0; }));
            // An answer from a task must come from a runtime thread, never from the test's own
            // thread.
            EXPECT_NE(seen->thread, std::this_thread::get_id());
        }
    }
}

TEST(Router, GameInstalledLooksAtTheClientExecutable) {
    TempDir tmp;
    const auto dir = tmp / "game";
    GameDirEnv env(dir);

    // Each step below changes what sits at otclient.exe and routes again. The expected answers
    // show that only a regular file counts, reached directly or through a symlink, and that an
    // empty one counts too.
    auto expect = [](const char* want, const char* what) {
        auto a = route("game_installed");
        ASSERT_EQ(a.calls, 1) << what;
        ASSERT_TRUE(a.answer->ok()) << what;
        EXPECT_EQ(a.answer->value(), want) << what;
    };

    expect("false", "missing game directory");
    std::filesystem::create_directories(dir / "otclient.exe");
    expect("false", "folder named otclient.exe");
    std::filesystem::remove(dir / "otclient.exe");
    // The link's target does not exist yet, so following it finds nothing.
    std::filesystem::create_symlink(dir / "nowhere", dir / "otclient.exe");
    expect("false", "dangling link");
    write_file(dir / "nowhere", "binary");
    expect("true", "link to a regular file");
    std::filesystem::remove(dir / "otclient.exe");
    write_file(dir / "otclient.exe", "");
    expect("true", "empty regular file");
    std::filesystem::remove(dir / "otclient.exe");
    // Once the file is removed the answer turns back to false, so the file is checked again on
    // every call.
    expect("false", "looked at again, not cached");
}

TEST(Router, GameInstalledWithEmptyGameDirUsesTheCurrentDirectory) {
    TempDir tmp;
    // An empty TALMOR_GAME_DIR resolves against the working directory. The old working directory
    // is restored before the expectations, so a failure cannot leave the process inside the
    // temporary folder.
    GameDirEnv env("");
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(tmp.path());
    auto before = route("game_installed");
    write_file(tmp / "otclient.exe", "x");
    auto after = route("game_installed");
    std::filesystem::current_path(old);
    EXPECT_EQ(before.answer->value(), "false");
    EXPECT_EQ(after.answer->value(), "true");
}

}  // namespace
}  // namespace talmor
