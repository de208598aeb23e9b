// The real window under a private Xvfb: window operations (minimise, close,
// dragging), exit requests, local storage across restarts, build refusals.
#include "shell_window_harness.h"

namespace talmor {
namespace {

using namespace window_test;

TEST(ShellWindow, MinimiseThenCloseEndsTheLoop) {
    ASSERT_TRUE(display().xvfb.ok()) << display().xvfb.error();
    // Without a window manager, iconifying shows as the WM_CHANGE_STATE request
    // that the window sends to the root window; watch for it.
    ::Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
    XSync(x, False);

    shell::Builder builder;
    builder.plugin("opener");
    Window xid = 0;
    std::string page;
    shell::App* app_seen = nullptr;
    const int code = run_app(std::move(builder), [&](shell::App& app) {
        app_seen = &app;
        xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(app.window("main"))));
        eval_page(app, R"JS(
            const w = window.__SHELL__.windows.current();
            return JSON.stringify(await w.minimize().then(() => "ok", (e) => e));
        )JS",
                  [&app, &page](const std::string& result) {
                      page = result;
                      // The answer to close may not outlive the window: do not wait for it.
                      eval_page(app, "window.__SHELL__.windows.current().close(); return 1;",
                                [](const std::string&) {});
                  });
    });
    // The loop ended because the window closed, not through an exit request.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(page, R"("ok")");
    ASSERT_NE(app_seen, nullptr);

    bool iconic = false;
    while (XPending(x) > 0) {
        XEvent ev;
        XNextEvent(x, &ev);
        if (ev.type == ClientMessage && ev.xclient.window == xid &&
            ev.xclient.message_type == XInternAtom(x, "WM_CHANGE_STATE", False) &&
            ev.xclient.data.l[0] == IconicState) {
            iconic = true;
        }
    }
    XCloseDisplay(x);
    EXPECT_TRUE(iconic);
}

// One start of the window over the data folder named by TALMOR_TEST_DATA:
// prints what the page found in local storage, then stores a scene.
TEST(ShellWindow, DISABLED_LocalStorageOneRun) {
    ASSERT_TRUE(display().xvfb.ok()) << display().xvfb.error();
    const char* data = std::getenv("TALMOR_TEST_DATA");
    ASSERT_NE(data, nullptr);
    setenv("XDG_DATA_HOME", data, 1);
    std::string out;
    shell::Builder builder;
    const int code = run_app(std::move(builder), [&](shell::App& app) {
        eval_page(app, R"JS(
            const before = localStorage.getItem("talmor.lastScene");
            localStorage.setItem("talmor.lastScene", "pedra");
            return JSON.stringify(before);
        )JS",
                  [&app, &out](const std::string& result) {
                      out = result;
                      app.exit(0);
                  });
    });
    std::printf("child: %s %d\n", out.c_str(), code);
    std::fflush(stdout);
}

TEST(ShellWindow, LocalStorageSurvivesARestart) {
    ASSERT_TRUE(display().xvfb.ok()) << display().xvfb.error();
    const std::vector<std::string> env{"TALMOR_TEST_DATA=" + display().data.path().string()};
    const std::string run = "ShellWindow.DISABLED_LocalStorageOneRun";
    EXPECT_EQ(in_fresh_process(run, env), "null 0");
    EXPECT_EQ(in_fresh_process(run, env), "\"pedra\" 0");
    EXPECT_TRUE(fs::is_directory(display().data / "com.talmor.launcher"));
}

TEST(ShellWindow, DragRegionMovesTheWindow) {
    ASSERT_TRUE(display().xvfb.ok()) << display().xvfb.error();
    shell::Builder builder;
    struct Point {
        int x = -1, y = -1;
    } before, after;
    std::string page;
    auto origin = [](shell::App& app) {
        Point p;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(app.window("main"))), &p.x, &p.y);
        return p;
    };
    const int code = run_app(std::move(builder), [&](shell::App& app) {
        before = origin(app);
        // Count the page's view of the presses: the bridge must leave them to it.
        eval_page(app, R"JS(
            window.presses = 0;
            document.getElementById("bar").addEventListener("mousedown", () => window.presses++);
            return "1";
        )JS",
                  [&](const std::string&) {
                      // A press on the drag region (not on a child), a move, a release,
                      // from another process while the loop keeps running.
                      const int px = before.x + 400, py = before.y + 20;
                      spawn_then("xdotool",
                                 {"mousemove", std::to_string(px), std::to_string(py), "mousedown",
                                  "1", "sleep", "0.3", "mousemove", std::to_string(px + 60),
                                  std::to_string(py + 40), "sleep", "0.3", "mousemove",
                                  std::to_string(px + 120), std::to_string(py + 70), "sleep", "0.3",
                                  "mouseup", "1"},
                                 [&] {
                                     after_ms(300, [&] {
                                         after = origin(app);
                                         eval_page(app, "return String(window.presses);",
                                                   [&](const std::string& r) {
                                                       page = r;
                                                       app.exit(0);
                                                   });
                                     });
                                 });
                  });
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(page, "1");
    EXPECT_EQ(after.x - before.x, 120);
    EXPECT_EQ(after.y - before.y, 70);
}

TEST(ShellWindow, ExitRequestFromAnotherThreadEndsTheLoopWithItsCode) {
    ASSERT_TRUE(display().xvfb.ok()) << display().xvfb.error();
    FakeCommands commands;
    shell::Builder builder;
    builder.invoke_handler(commands.handler());
    const int code = run_app(std::move(builder), [&](shell::App& app) {
        eval_page(app, "window.__SHELL__.commands.invoke('quit'); return 1;",
                  [](const std::string&) {});
    });
    EXPECT_EQ(code, 7);
}

TEST(ShellWindow, ExitRequestWithoutALoopEndsTheProcessAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto app = shell::build(shell::Builder{}, build_context_with(testing::fixture_data()));
    ASSERT_TRUE(app.ok());
    auto handle = app.value()->handle();
    // Events without a loop go nowhere and fail nothing.
    handle->emit("tick", "{}");
    EXPECT_EXIT(handle->request_exit(0), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(handle->request_exit(3), ::testing::ExitedWithCode(3), "");
}

TEST(ShellWindow, BuildRefusesAContextItCannotRun) {
    AppContext no_window = build_context_with(testing::fixture_data());
    no_window.windows.clear();
    auto a = shell::build(shell::Builder{}, std::move(no_window));
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "the configuration has no window");

    AppContext twice = build_context_with(testing::fixture_data());
    twice.windows.push_back(twice.windows.front());
    auto b = shell::build(shell::Builder{}, std::move(twice));
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error(), "a window with the label `main` already exists");
}

}  // namespace
}  // namespace talmor
