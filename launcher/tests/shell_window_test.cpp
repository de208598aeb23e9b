// The real window under a private Xvfb: the page served from the asset table,
// the bridge with its checks, events, window operations, the link-opener, local
// storage across runs and the start-up hook.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, True, False) that clash with it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/exe_sibling.h"
#include "base/os.h"
#include "lib/context.h"
#include "lib/router.h"
#include "shell/app.h"
#include "shell/startup.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

// GTK, fontconfig and WebKit keep process-lifetime allocations that the leak
// checker would report at exit; memory errors are still caught.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\n"
           "leak:libfontconfig\nleak:libglib-2\nleak:libgobject-2\nleak:libgio-2\n"
           "leak:libpango\nleak:libcairo\nleak:libharfbuzz\nleak:libgdk_pixbuf\n"
           "leak:libatk\nleak:libatspi\nleak:libepoxy\nleak:libsoup\nleak:libdbus-1\n";
}

namespace talmor::testing {
const EmbeddedData& fixture_data();
}

namespace talmor {
namespace {

namespace fs = std::filesystem;

// One X server and one data folder per test process (GTK opens one display).
struct TestDisplay {
    testing::Xvfb xvfb;
    testing::TempDir data;
    TestDisplay() {
        if (xvfb.ok()) setenv("DISPLAY", xvfb.display().c_str(), 1);
        setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        // As root the web process sandbox (bubblewrap) works here; see DESIGN notes.
    }
};

TestDisplay& display() {
    static TestDisplay d;
    return d;
}

// What a page script returned: its JSON text, or "ERROR: …".
using ScriptDone = std::function<void(const std::string&)>;

void eval_page(shell::App& app, const std::string& body, ScriptDone done) {
    auto* cb = new ScriptDone(std::move(done));
    webkit_web_view_call_async_javascript_function(
        app.web_view("main"), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<ScriptDone> callback(static_cast<ScriptDone*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, &error);
            std::string text;
            if (value == nullptr) {
                text = std::string("ERROR: ") + (error ? error->message : "?");
                g_clear_error(&error);
            } else {
                // Scripts return JSON.stringify's text, which keeps the key order.
                char* json = jsc_value_is_string(value) ? jsc_value_to_string(value)
                                                        : jsc_value_to_json(value, 0);
                text = json ? json : "undefined";
                g_free(json);
                g_object_unref(value);
            }
            (*callback)(text);
        },
        cb);
}

void after_ms(unsigned ms, std::function<void()> fn) {
    auto* f = new std::function<void()>(std::move(fn));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer d) -> gboolean {
            (*static_cast<std::function<void()>*>(d))();
            return G_SOURCE_REMOVE;
        },
        f, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// Starts a program without waiting for it; `done` runs on the loop when it exits.
void spawn_then(const std::string& program, std::vector<std::string> args,
                std::function<void()> done) {
    std::vector<char*> argv;
    std::string prog = program;
    argv.push_back(prog.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GPid pid = 0;
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                       nullptr, nullptr, &pid, &error)) {
        ADD_FAILURE() << "cannot start " << program << ": " << error->message;
        g_clear_error(&error);
        done();
        return;
    }
    auto* f = new std::function<void()>(std::move(done));
    g_child_watch_add_full(
        G_PRIORITY_DEFAULT, pid,
        [](GPid child, gint, gpointer d) {
            g_spawn_close_pid(child);
            (*static_cast<std::function<void()>*>(d))();
        },
        f, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// Commands of the fake handler: answers from other threads, failures, events.
class FakeCommands {
  public:
    ~FakeCommands() {
        for (auto& t : threads_) t.join();
    }
    shell::CommandHandler handler() {
        return [this](CommandCall call) {
            std::lock_guard lock(mutex_);
            names_.push_back(call.name);
            if (call.name == "echo") {
                threads_.emplace_back([c = std::move(call)] { c.answer(c.args_json); });
            } else if (call.name == "fail") {
                call.answer(err(std::string("falhou: disco cheio")));
            } else if (call.name == "emit") {
                threads_.emplace_back([c = std::move(call)] {
                    c.app->emit("tick", "{\"n\":7,\"texto\":\"ação\"}");
                    c.answer(std::string("null"));
                });
            } else if (call.name == "drop") {
                // dropped without an answer
            } else {
                call.answer(err("Command " + call.name + " not found"));
            }
        };
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex_);
        return names_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> names_;
    std::vector<std::thread> threads_;
};

// Runs the application over the fixture page until it ends; `loaded` runs once,
// when window "main" has loaded its page. A run that hangs ends with code 99.
int run_app(shell::Builder builder, std::function<void(shell::App&)> loaded,
            std::function<void(shell::App&)> before_end = nullptr) {
    bool once = false;
    builder.test.on_page_loaded = [&](shell::App& app) {
        if (once) return;
        once = true;
        loaded(app);
    };
    auto app = shell::build(std::move(builder), build_context_with(testing::fixture_data()));
    EXPECT_TRUE(app.ok());
    if (!app.ok()) return -1;
    shell::App* raw = app.value().get();
    const guint watchdog = g_timeout_add_seconds(
        60,
        [](gpointer a) -> gboolean {
            static_cast<shell::App*>(a)->exit(99);
            return G_SOURCE_REMOVE;
        },
        raw);
    const int code = shell::run(*raw);
    g_source_remove(watchdog);
    if (before_end) before_end(*raw);
    return code;
}

std::string x_text_property(::Display* x, Window w, const char* name, const char* type) {
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(x, w, XInternAtom(x, name, False), 0, 1024, False,
                           XInternAtom(x, type, False), &actual, &format, &n, &after,
                           &data) == Success &&
        data != nullptr) {
        out.assign(reinterpret_cast<char*>(data), n);
    }
    if (data) XFree(data);
    return out;
}

std::vector<long> x_cardinals(::Display* x, Window w, const char* name, long count) {
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(x, w, XInternAtom(x, name, False), 0, count, False, AnyPropertyType,
                           &actual, &format, &n, &after, &data) == Success &&
        data != nullptr && format == 32) {
        const long* values = reinterpret_cast<const long*>(data);
        out.assign(values, values + n);
    }
    if (data) XFree(data);
    return out;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

TEST(ShellWindow, WindowPageBridgeAndStartupHook) {
    ASSERT_TRUE(display().xvfb.ok()) << display().xvfb.error();

    // A read-only leftover of an earlier self-update beside the executable.
    const fs::path exe = current_exe().value();
    const fs::path stale = exe_sibling(exe, ".old");
    testing::write_file(stale, "old launcher");
    ASSERT_EQ(chmod(stale.c_str(), 0444), 0);

    FakeCommands commands;
    std::vector<std::string> opened;
    shell::Builder builder;
    builder.plugin("opener").invoke_handler(commands.handler()).on_setup(on_setup);
    builder.test.open_url = [&](const std::string& url) -> Result<void, std::string> {
        opened.push_back(url);
        return {};
    };

    struct Geometry {
        int x = -1, y = -1, width = 0, height = 0;
        std::string name, net_name;
        std::vector<long> motif, icon;
        bool stale_gone = false;
    } geo;
    std::string page;
    const fs::path shot = fs::path(TALMOR_BINARY_DIR) / "shell-window.png";
    std::error_code ec;
    fs::remove(shot, ec);

    const std::string script = R"JS(
      const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
      const S = window.__SHELL__;
      const w = S.windows.current();
      const r = {};
      const attempt = async (f) => { try { return ["ok", await f()]; } catch (e) { return ["err", e instanceof Error ? e.message : e]; } };
      r.ready = document.body.dataset.ready || null;
      r.inline = window.inlineScriptRan === true;
      r.modules = Object.keys(S).sort();
      r.echo = await attempt(() => S.commands.invoke("echo", { a: 1, texto: "ação" }));
      r.noArgs = await attempt(() => S.commands.invoke("echo"));
      r.fail = await attempt(() => S.commands.invoke("fail", {}));
      r.drop = await attempt(() => S.commands.invoke("drop", {}));
      r.unknown = await attempt(() => S.commands.invoke("nao_existe", {}));
      const got = [];
      const unlisten = await S.events.listen("tick", (ev) => got.push(ev.payload));
      await S.commands.invoke("emit", {});
      for (let i = 0; i < 250 && got.length === 0; i++) await sleep(20);
      r.events = got.slice();
      unlisten();
      await S.commands.invoke("emit", {});
      await sleep(300);
      r.afterUnlisten = got.length;
      r.noKey = await attempt(() => window.webkit.messageHandlers.talmor.postMessage({
        key: "0000", kind: "command", name: "echo", args: "{}",
        origin: location.origin, top: true }));
      r.setTitle = await attempt(() => w.setTitle("Outro"));
      r.maximize = await attempt(() => w.toggleMaximize());
      r.openPath = await attempt(() => S.opener.openPath("/etc/passwd"));
      r.title = await attempt(() => w.title());
      r.size = await attempt(() => w.innerSize());
      r.resizable = await attempt(() => w.isResizable());
      r.decorated = await attempt(() => w.isDecorated());
      r.maximizable = await attempt(() => w.isMaximizable());
      r.open = [];
      for (const u of ["https://talmor.games", "https://talmor.games/account/create",
                       "https://www.talmor.games/noticias", "http://talmor.games/",
                       "mailto:suporte@talmor.games", "https://example.com/"]) {
        r.open.push([u, (await attempt(() => S.opener.openUrl(u)))[0]]);
      }
      r.popup = window.open("https://example.com/") === null;
      location.href = "https://example.com/";
      await sleep(400);
      r.origin = location.origin;
      r.path = location.pathname;
      return JSON.stringify(r);
    )JS";

    const int code = run_app(std::move(builder), [&](shell::App& app) {
        eval_page(app, script, [&app, &page, &geo, &stale, &shot](const std::string& result) {
            page = result;
            geo.stale_gone = !fs::exists(stale);
            GtkWindow* window = app.window("main");
            gdk_display_sync(gdk_display_get_default());
            const Window xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window)));
            ::Display* x = XOpenDisplay(nullptr);
            XWindowAttributes attrs;
            XGetWindowAttributes(x, xid, &attrs);
            Window child;
            XTranslateCoordinates(x, xid, DefaultRootWindow(x), 0, 0, &geo.x, &geo.y, &child);
            geo.width = attrs.width;
            geo.height = attrs.height;
            geo.name = x_text_property(x, xid, "WM_NAME", "STRING");
            geo.net_name = x_text_property(x, xid, "_NET_WM_NAME", "UTF8_STRING");
            geo.motif = x_cardinals(x, xid, "_MOTIF_WM_HINTS", 5);
            geo.icon = x_cardinals(x, xid, "_NET_WM_ICON", 2);
            XCloseDisplay(x);
            // Give the web view a moment to paint, then keep a screenshot.
            after_ms(700, [&app, &shot] {
                testing::run_program("import", {"-display", std::getenv("DISPLAY"), "-window",
                                                "root", shot.string()});
                app.exit(0);
            });
        });
    });
    EXPECT_EQ(code, 0);
    std::remove(stale.c_str());
    SCOPED_TRACE(page);

    // The window: 1100 × 640, centred on the 1280 × 800 screen, no decorations, titled.
    EXPECT_EQ(geo.width, 1100);
    EXPECT_EQ(geo.height, 640);
    EXPECT_EQ(geo.x, (1280 - 1100) / 2);
    EXPECT_EQ(geo.y, (800 - 640) / 2);
    EXPECT_EQ(geo.name, "Talmor");
    EXPECT_EQ(geo.net_name, "Talmor");
    ASSERT_GE(geo.motif.size(), 3u);
    EXPECT_TRUE(geo.motif[0] & 2);  // decorations given ...
    EXPECT_EQ(geo.motif[2], 0);     // ... as none
    // The start-up hook: the 24-pixel icon at 96 DPI, the stale executable gone.
    ASSERT_EQ(geo.icon.size(), 2u);
    EXPECT_EQ(geo.icon[0], 24);
    EXPECT_EQ(geo.icon[1], 24);
    EXPECT_TRUE(geo.stale_gone);
    EXPECT_TRUE(fs::exists(shot));

    // The page: served from the table, its module script ran, the inline one was
    // blocked by the policy, and the bridge is there.
    EXPECT_TRUE(contains(page, R"("ready":"1")"));
    EXPECT_TRUE(contains(page, R"("inline":false)"));
    EXPECT_TRUE(contains(page, R"("modules":["commands","events","opener","windows"])"));
    // Commands: answers from another thread, errors as their text, a dropped call
    // rejected rather than left waiting.
    EXPECT_TRUE(contains(page, R"("echo":["ok",{"a":1,"texto":"ação"}])"));
    EXPECT_TRUE(contains(page, R"("noArgs":["ok",{}])"));
    EXPECT_TRUE(contains(page, R"("fail":["err","falhou: disco cheio"])"));
    EXPECT_TRUE(contains(page, R"("drop":["err","the command ended without an answer"])"));
    EXPECT_TRUE(contains(page, R"("unknown":["err","Command nao_existe not found"])"));
    // Events reach the listeners registered at that moment, and only those.
    EXPECT_TRUE(contains(page, R"("events":[{"n":7,"texto":"ação"}])"));
    EXPECT_TRUE(contains(page, R"("afterUnlisten":1)"));
    // Refusals.
    EXPECT_TRUE(contains(
        page, R"("noKey":["err","call refused: it does not carry this run's invoke key"])"));
    EXPECT_TRUE(contains(page, R"("setTitle":["err","window:set_title not allowed)"));
    EXPECT_TRUE(contains(page, R"("maximize":["err","window \"main\" is not maximisable"])"));
    EXPECT_TRUE(contains(page, R"("openPath":["err","opener:open_path not allowed)"));
    // Granted queries.
    EXPECT_TRUE(contains(page, R"("title":["ok","Talmor"])"));
    EXPECT_TRUE(contains(page, R"("size":["ok",{"width":1100,"height":640}])"));
    EXPECT_TRUE(contains(page, R"("resizable":["ok",false])"));
    EXPECT_TRUE(contains(page, R"("decorated":["ok",false])"));
    EXPECT_TRUE(contains(page, R"("maximizable":["ok",false])"));
    // The link-opener: the site only.
    EXPECT_TRUE(contains(page, R"(["https://talmor.games","ok"])"));
    EXPECT_TRUE(contains(page, R"(["https://talmor.games/account/create","ok"])"));
    EXPECT_TRUE(contains(page, R"(["https://www.talmor.games/noticias","ok"])"));
    EXPECT_TRUE(contains(page, R"(["http://talmor.games/","err"])"));
    EXPECT_TRUE(contains(page, R"(["mailto:suporte@talmor.games","err"])"));
    EXPECT_TRUE(contains(page, R"(["https://example.com/","err"])"));
    EXPECT_EQ(opened, (std::vector<std::string>{"https://talmor.games",
                                                "https://talmor.games/account/create",
                                                "https://www.talmor.games/noticias"}));
    // No new windows, no navigation away.
    EXPECT_TRUE(contains(page, R"("popup":true)"));
    EXPECT_TRUE(contains(page, R"("origin":"talmor://localhost")"));
    EXPECT_TRUE(contains(page, R"("path":"/index.html")"));
    // The handler saw only the page's commands, never a refused call.
    EXPECT_EQ(commands.names(), (std::vector<std::string>{"echo", "echo", "fail", "drop",
                                                          "nao_existe", "emit", "emit"}));
}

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

TEST(ShellWindow, LocalStorageSurvivesARestart) {
    ASSERT_TRUE(display().xvfb.ok()) << display().xvfb.error();
    std::string first, second;
    for (std::string* out : {&first, &second}) {
        shell::Builder builder;
        const int code = run_app(std::move(builder), [&](shell::App& app) {
            eval_page(app, R"JS(
                const before = localStorage.getItem("talmor.lastScene");
                localStorage.setItem("talmor.lastScene", "pedra");
                return JSON.stringify(before);
            )JS",
                      [&app, out](const std::string& result) {
                          *out = result;
                          app.exit(0);
                      });
        });
        EXPECT_EQ(code, 0);
    }
    EXPECT_EQ(first, "null");
    EXPECT_EQ(second, "\"pedra\"");
    EXPECT_TRUE(fs::is_directory(display().data / "com.talmor.launcher"));
}

TEST(ShellWindow, TheRouterAnswersThroughTheBridge) {
    ASSERT_TRUE(display().xvfb.ok()) << display().xvfb.error();
    shell::Builder builder;
    builder.plugin("opener").invoke_handler(route_command);
    std::string page;
    const int code = run_app(std::move(builder), [&](shell::App& app) {
        eval_page(app, R"JS(
            const S = window.__SHELL__;
            const attempt = async (f) => { try { return ["ok", await f()]; }
                                           catch (e) { return ["err", e]; } };
            return JSON.stringify([
                await attempt(() => S.commands.invoke("launcher_version")),
                await attempt(() => S.commands.invoke("register_url", {})),
                await attempt(() => S.commands.invoke("Launcher_version", {})),
            ]);
        )JS",
                  [&app, &page](const std::string& result) {
                      page = result;
                      app.exit(0);
                  });
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(page, R"([["ok","0.2.25"],["ok","https://talmor.games/account/create"],)"
                    R"(["err","Command Launcher_version not found"]])");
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

}  // namespace
}  // namespace talmor
