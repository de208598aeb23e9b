/*
 * Drives updater::play end to end on a real runtime. Each test checks what play returns, what it
 * logs under "jogar", which events it emits and when it asks the app to exit. A missing client or
 * a failed start must give a player message, log it once and emit nothing. A started client must
 * get "game-ready" once its window is visible, or once kGameWindowWait has passed, followed by
 * exit code 0. TimedApp stamps each call, run_play runs one play to its end, and FastClock and
 * CountedSearch are injected through PlayEnv.
 */
#include "updater/play.h"

#include <gtest/gtest.h>

// After gtest: Xlib defines macros (None, Bool) that gtest uses as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/os.h"
#include "base/runtime.h"
#include "support/fake_client.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "support/xvfb_server.h"

namespace talmor {
namespace {

using namespace updater;

using namespace std::chrono_literals;
using rt::Clock;
using testing::ClientGuard;
using testing::ScopedEnv;
using testing::TempDir;
using testing::XvfbServer;
namespace fs = std::filesystem;

// Expected when the client is missing although the check cache lists it under that exact name.
const std::string kRemoved =
    "O antivírus removeu um arquivo do jogo (otclient.exe). Libere a pasta do Talmor no "
    "antivírus e clique em Reparar.";
// Expected when starting the client fails with permission denied; the system text goes only to the
// log.
const std::string kBlocked =
    "O Windows bloqueou um arquivo do jogo (otclient.exe). Feche o jogo, se estiver aberto. Se "
    "não estiver, libere a pasta do Talmor no antivírus e clique em Reparar.";

// The recording app, with the moment of each call on the monotonic clock.
class TimedApp : public testing::RecordingApp {
  public:
    // The time is taken under the lock before forwarding, so it marks the call itself. The lock is
    // needed because play calls in from runtime threads while the test reads.
    void emit(std::string_view name, std::string payload_json) override {
        {
            std::lock_guard lock(m_);
            emitted_at_.push_back(Clock::now());
        }
        RecordingApp::emit(name, std::move(payload_json));
    }
    void request_exit(int code) override {
        {
            std::lock_guard lock(m_);
            exit_at_.push_back(Clock::now());
        }
        RecordingApp::request_exit(code);
    }
    std::vector<Clock::time_point> emitted_at() const {
        std::lock_guard lock(m_);
        return emitted_at_;
    }
    std::vector<Clock::time_point> exit_at() const {
        std::lock_guard lock(m_);
        return exit_at_;
    }

  private:
    mutable std::mutex m_;
    std::vector<Clock::time_point> emitted_at_;
    std::vector<Clock::time_point> exit_at_;
};

struct Outcome {
    Result<void, std::string> result;
    Clock::time_point started;
    Clock::time_point answered;
};

// Runs one play on a fresh runtime and blocks for its result. started is taken before the spawn
// and answered after the result is in, so both bracket every call play makes.
Outcome run_play(std::shared_ptr<AppHandle> app, PlayEnv options = {}) {
    rt::Runtime runtime(2, 2);
    const auto started = Clock::now();
    auto fut = asio::co_spawn(runtime.executor(), play(std::move(app), std::move(options)),
                              asio::use_future);
    // Sixty seconds is well above the compressed 90-second wait; past it the test program is
    // aborted instead of left waiting.
    if (fut.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "play did not end";
        std::abort();
    }
    auto result = fut.get();
    return {std::move(result), started, Clock::now()};
}

// A clock on which time runs `factor` times faster than on the real one, so a
// test sees the whole 90-second wait in a few seconds.
struct FastClock {
    Clock::time_point origin = Clock::now();
    int factor;
    // Scales the real time elapsed since origin: with factor 30, three real seconds after origin
    // it reads origin plus 90 seconds.
    Clock::time_point operator()() const { return origin + (Clock::now() - origin) * factor; }
};

// Window searches as play makes them, with what each one answered.
struct CountedSearch {
    // The counters sit behind shared pointers so that the copy stored in PlayEnv and the test's
    // own object update and read the same numbers.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> hits = std::make_shared<std::atomic<int>>(0);
    bool operator()(std::uint32_t pid) const {
        ++*calls;
        const bool shown = PlayEnv::game_window_shown(pid);
        if (shown) ++*hits;
        return shown;
    }
};

// How often `message` was logged under "jogar" in the log beside the test program
// (this file is shared with the other tests running at the same time).
int log_count(const std::string& message) {
    const fs::path folder = current_exe()->parent_path();
    const std::string needle = "  jogar: " + message + "\n";
    int count = 0;
    // The rotated file is read as well, so entries moved there by rotation still count, and a file
    // that cannot be opened adds nothing. Callers compare counts before and after because other
    // tests write to the same log.
    for (const char* name : {"launcher.log.1", "launcher.log"}) {
        std::ifstream f(folder / name, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        const std::string text = ss.str();
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
            ++count;
        }
    }
    return count;
}

// The antivirus message is chosen only when launcher-check.json parses and lists exactly
// "otclient.exe". Other spellings, a damaged entry or no cache give the repair message, and a
// folder with the client's name counts as missing.
TEST(PlayMissingClient, MessageChosenByTheCheckCacheAndLoggedOnce) {
    struct Case {
        const char* name;
        bool folder_named_like_the_client;
        const char* cache;  // nullptr: no cache file
        bool removed;       // the antivirus message, else the repair message
    } cases[] = {
        {"nothing there", false, nullptr, false},
        {"listed in the cache", false, R"({"otclient.exe":[10,20,"ab"]})", true},
        {"listed under another form", false,
         R"({"/otclient.exe":[10,20,"ab"],"OTCLIENT.EXE":[1,2,"c"]})", false},
        {"damaged cache", false, R"({"otclient.exe":[10,20]})", false},
        {"a folder of that name", true, nullptr, false},
        {"a folder of that name, listed", true, R"({"otclient.exe":[10,20,"ab"]})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path game = dir / "jogo";
        fs::create_directories(game);
        if (c.folder_named_like_the_client) fs::create_directories(game / "otclient.exe");
        if (c.cache) testing::write_file(game / "launcher-check.json", c.cache);
        ScopedEnv game_dir("TALMOR_GAME_DIR", game.string());

        const std::string expected = c.removed
                                         ? kRemoved
                                         : "Nao encontrei o otclient.exe em " + game.string() +
                                               ". Use o Reparar antes de jogar.";
        const int logged_before = log_count(expected);
        auto app = std::make_shared<TimedApp>();
        const Outcome out = run_play(app);
        ASSERT_FALSE(out.result.ok());
        EXPECT_EQ(out.result.error(), expected);
        // Exactly one new log line per case, and neither an event nor an exit request.
        EXPECT_EQ(log_count(expected) - logged_before, 1);
        EXPECT_TRUE(app->events().empty());
        EXPECT_TRUE(app->exit_requests().empty());
    }
}

// A symlink whose target does not exist is treated like no client at all.
TEST(PlayMissingClient, DanglingLinkCountsAsMissing) {
    TempDir dir;
    fs::create_symlink(dir / "nowhere", dir / "otclient.exe");
    ScopedEnv game_dir("TALMOR_GAME_DIR", dir.path().string());
    const Outcome out = run_play(std::make_shared<TimedApp>());
    ASSERT_FALSE(out.result.ok());
    EXPECT_EQ(out.result.error(), "Nao encontrei o otclient.exe em " + dir.path().string() +
                                      ". Use o Reparar antes de jogar.");
}

// The player sees only the message; the log gets the message followed by the system text in
// parentheses. For a file that is not a program, the message itself already embeds that text.
TEST(PlayStartFailure, MessageForThePlayerSystemTextInTheLog) {
    struct Case {
        const char* name;
        std::string content;
        fs::perms mode;
        std::string message;
        std::string os_text;
    } cases[] = {
        // Even root cannot run a file without any execute bit.
        {"not executable", "#!/bin/sh\nexit 0\n", fs::perms(0644), kBlocked,
         "Permission denied (os error 13)"},
        {"not a program", std::string(64, '\x01'), fs::perms(0755),
         "Nao consegui abrir o jogo: Exec format error (os error 8)",
         "Exec format error (os error 8)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        testing::write_file(dir / "otclient.exe", c.content);
        fs::permissions(dir / "otclient.exe", c.mode);
        ScopedEnv game_dir("TALMOR_GAME_DIR", dir.path().string());

        // E.g. for the first case: kBlocked + " (Permission denied (os error 13))".
        const std::string logged = c.message + " (" + c.os_text + ")";
        const int logged_before = log_count(logged);
        auto app = std::make_shared<TimedApp>();
        const Outcome out = run_play(app);
        ASSERT_FALSE(out.result.ok());
        EXPECT_EQ(out.result.error(), c.message);
        EXPECT_EQ(log_count(logged) - logged_before, 1);
        EXPECT_TRUE(app->events().empty());
        EXPECT_TRUE(app->exit_requests().empty());
    }
}

class PlayWithDisplay : public ::testing::Test {
  protected:
    // Fails every test of the fixture early when the Xvfb server did not start.
    void SetUp() override { ASSERT_TRUE(xvfb_.ok()) << xvfb_.error(); }
    XvfbServer xvfb_;
    // Declared after xvfb_ so that the server exists when its display name is read; members are
    // built in declaration order.
    ScopedEnv display_{"DISPLAY", xvfb_.display()};
    // Keeps the fake client alive for a minute so the test, not the client, decides when it ends.
    ScopedEnv lifetime_{"TALMOR_FAKE_CLIENT_LIFETIME_MS", "60000"};

    void ready_once_the_window_shows_then_exit(const char* net_wm_pid);
};

TEST_F(PlayWithDisplay, ReadyOnceTheWindowShowsThenExit) {
    // The X server names the process that made the window, so a client that
    // never sets _NET_WM_PID is seen as soon as one that does.
    for (const char* net_wm_pid : {"1", "0"}) {
        SCOPED_TRACE(std::string("_NET_WM_PID set: ") + net_wm_pid);
        ready_once_the_window_shows_then_exit(net_wm_pid);
    }
}

void PlayWithDisplay::ready_once_the_window_shows_then_exit(const char* net_wm_pid) {
    TempDir dir;
    testing::install_fake_client(dir.path());
    ScopedEnv game_dir("TALMOR_GAME_DIR", dir.path().string());
    ScopedEnv record("TALMOR_FAKE_CLIENT_RECORD", (dir / "record").string());
    // The 1000 here pairs with the 1 s lower bound on ready_at below.
    ScopedEnv window("TALMOR_FAKE_CLIENT_WINDOW", "1000");
    ScopedEnv pid_property("TALMOR_FAKE_CLIENT_NET_WM_PID", net_wm_pid);

    auto app = std::make_shared<TimedApp>();
    const Outcome out = run_play(app);
    // The client records its pid and the moment its window showed; the guard then ends the client
    // when the function returns.
    const auto rec = testing::wait_for_record(dir / "record", "window", 10s);
    ASSERT_TRUE(rec.has_value());
    ClientGuard guard(std::stoi(rec->get("pid")));

    ASSERT_TRUE(out.result.ok()) << out.result.error();
    const auto ready = app->events();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].name, "game-ready");
    EXPECT_EQ(ready[0].payload, "null");
    ASSERT_EQ(app->exit_requests(), std::vector<int>{0});

    // window_ns is read as nanoseconds on the same monotonic clock, so it compares directly with
    // the app's stamps.
    const Clock::time_point shown{std::chrono::nanoseconds(std::stoll(rec->get("window_ns")))};
    const auto ready_at = app->emitted_at().at(0);
    const auto exit_at = app->exit_at().at(0);
    EXPECT_GE(ready_at - out.started, 1s);  // not before the client's window
    // Searches run every 200 ms; the bound leaves room for a loaded machine.
    EXPECT_LT(ready_at - shown, 1500ms);
    // play waits between announcing the game and requesting exit; that gap is checked from both
    // sides.
    EXPECT_GE(exit_at - ready_at, 350ms);
    EXPECT_LT(exit_at - ready_at, 1500ms);
    EXPECT_GE(out.answered, exit_at);  // the answer comes after the exit request
}

// The client must start in the game folder, resolved against the launcher's current folder at the
// time of the call. It gets no arguments and TALMOR_LAUNCHER set to "1" exactly once, whatever the
// launcher's own value.
TEST_F(PlayWithDisplay, ClientStartsInTheGameFolderWithTheVariable) {
    TempDir dir;
    ScopedEnv window("TALMOR_FAKE_CLIENT_WINDOW", "0");
    ScopedEnv launcher("TALMOR_LAUNCHER", "outro");  // replaced for the client
    const fs::path before = fs::current_path();
    struct Case {
        const char* name;
        fs::path game;             // where the client lives
        std::string game_dir_env;  // what TALMOR_GAME_DIR says
        fs::path cwd;              // the launcher's current folder
    } cases[] = {
        {"absolute", dir / "abs", (dir / "abs").string(), dir.path()},
        {"relative to the current folder", dir / "rel" / "client", "client", dir / "rel"},
        {"empty: the current folder", dir / "empty", "", dir / "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::install_fake_client(c.game);
        fs::current_path(c.cwd);
        ScopedEnv game_dir("TALMOR_GAME_DIR", c.game_dir_env);
        ScopedEnv record("TALMOR_FAKE_CLIENT_RECORD", (c.game / "record").string());

        auto app = std::make_shared<TimedApp>();
        const Outcome out = run_play(app);
        // Restored before the assertions, since a failing ASSERT returns and would otherwise leave
        // the folder changed for later cases.
        fs::current_path(before);
        const auto rec = testing::wait_for_record(c.game / "record", "window", 10s);
        ASSERT_TRUE(rec.has_value());
        ClientGuard guard(std::stoi(rec->get("pid")));
        ASSERT_TRUE(out.result.ok()) << out.result.error();
        EXPECT_EQ(rec->get("cwd"), c.game.string());
        EXPECT_EQ(rec->get("argc"), "1");
        EXPECT_EQ(rec->get("launcher"), "1");
        EXPECT_EQ(rec->get("launcher_count"), "1");
        EXPECT_EQ(app->events_named("game-ready").size(), 1u);
        EXPECT_EQ(app->exit_requests(), std::vector<int>{0});
    }
}

// Draws a visible window that claims to belong to another process.
class ForeignWindow {
  public:
    // Opens a second connection, creates and maps a 100 by 100 window whose _NET_WM_PID claims
    // pid, and syncs so the server holds it before the constructor returns. If the display cannot
    // be opened, ok() reports false.
    ForeignWindow(const std::string& display, long pid) : d_(XOpenDisplay(display.c_str())) {
        if (d_ == nullptr) return;
        const Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 100, 100, 0, 0, 0);
        XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapWindow(d_, w);
        XSync(d_, False);
    }
    ~ForeignWindow() {
        if (d_ != nullptr) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }

  private:
    Display* d_;
};

// The foreign window claims the test program's own pid, which is the launcher's, so a search keyed
// on the client's pid must not count it. In each case the search finds nothing, yet play still
// reports ready after the full wait and requests exit 0.
TEST_F(PlayWithDisplay, NoVisibleWindowOfTheClientWaitsTheFullTime) {
    ForeignWindow other(xvfb_.display(), ::getpid());
    ASSERT_TRUE(other.ok());
    struct Case {
        const char* name;
        const char* window;
        const char* lifetime_ms;
        bool with_display;
    } cases[] = {
        {"hidden window", "hidden", "60000", true},
        {"client ends at once", "never", "0", true},
        {"no display at all", "never", "60000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        testing::install_fake_client(dir.path());
        ScopedEnv game_dir("TALMOR_GAME_DIR", dir.path().string());
        ScopedEnv record("TALMOR_FAKE_CLIENT_RECORD", (dir / "record").string());
        ScopedEnv window("TALMOR_FAKE_CLIENT_WINDOW", c.window);
        ScopedEnv lifetime("TALMOR_FAKE_CLIENT_LIFETIME_MS", c.lifetime_ms);
        std::optional<ScopedEnv> no_display;
        // Only the no-display case points DISPLAY at an unserved number; the optional restores it
        // at the end of the iteration.
        if (!c.with_display) no_display.emplace("DISPLAY", ":4093");  // nobody serves it

        // Ninety seconds pass in three.
        const FastClock clock{Clock::now(), 30};
        CountedSearch search;
        PlayEnv options;
        options.now = clock;
        options.window_shown = search;
        auto app = std::make_shared<TimedApp>();
        const Outcome out = run_play(app, options);

        const auto rec = testing::wait_for_record(dir / "record", "window", 10s);
        ASSERT_TRUE(rec.has_value());
        const pid_t pid = std::stoi(rec->get("pid"));
        ClientGuard guard(pid);
        ASSERT_TRUE(out.result.ok()) << out.result.error();
        ASSERT_EQ(app->events_named("game-ready").size(), 1u);
        EXPECT_EQ(app->exit_requests(), std::vector<int>{0});

        // The wait ran to its deadline, searching all along, and nothing it
        // saw (the hidden window, the other process's window) counted.
        const auto ready_at = app->emitted_at().at(0);
        // The same mapping FastClock uses, applied to the real stamp; e.g. ready 3 s after origin
        // maps to 90 s.
        const auto on_fast_clock = clock.origin + (ready_at - clock.origin) * clock.factor;
        EXPECT_GE(on_fast_clock - clock.origin, kGameWindowWait);
        EXPECT_EQ(search.hits->load(), 0);
        EXPECT_GE(search.calls->load(), 5);
        if (std::string(c.window) == "hidden") {
            const Clock::time_point made{
                std::chrono::nanoseconds(std::stoll(rec->get("window_ns")))};
            // The hidden window existed before ready, so it was there to be found and still did
            // not count.
            EXPECT_LT(made, ready_at);
        }
        if (std::string(c.lifetime_ms) == "0") {
            // A client that ends at once must still be reaped, leaving no zombie.
            EXPECT_TRUE(testing::wait_reaped(pid, 10s)) << testing::process_state(pid);
        }
    }
}

}  // namespace
}  // namespace talmor
