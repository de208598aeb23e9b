// The real window under a private Xvfb: the window itself, the page served
// from the asset table, the bridge with its checks, events, the link-opener,
// the start-up hook, and the router's answers through the bridge.
#include "shell_window_harness.h"

#include <JavaScriptCore/JSContextRef.h>
#include <dlfcn.h>

#include <map>

// The script engines on this side of the window (WebKit makes one to read the
// page's messages, and lets go of it after 10 s without one), counted by the
// references to their global contexts: these definitions stand in for the
// engine library's (which it calls itself through them too) and call it.
namespace {
struct Engines {
    std::mutex mutex;
    std::map<JSGlobalContextRef, int> refs;
    int creating = 0;  // a context being made takes its first reference inside
    int most = 0;      // the most alive at once since the last reset

    void reset() {
        std::lock_guard lock(mutex);
        most = static_cast<int>(refs.size());
    }
};
Engines& engines() {
    static auto* const e = new Engines();
    return *e;
}
template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" JSGlobalContextRef JSGlobalContextCreateInGroup(JSContextGroupRef group,
                                                           JSClassRef global_class) {
    static const auto make =
        real<JSGlobalContextRef (*)(JSContextGroupRef, JSClassRef)>("JSGlobalContextCreateInGroup");
    auto& e = engines();
    {
        std::lock_guard lock(e.mutex);
        ++e.creating;
    }
    JSGlobalContextRef context = make(group, global_class);
    std::lock_guard lock(e.mutex);
    if (--e.creating == 0 && context != nullptr) {
        e.refs[context] = 1;
        e.most = std::max(e.most, static_cast<int>(e.refs.size()));
    }
    return context;
}

extern "C" JSGlobalContextRef JSGlobalContextCreate(JSClassRef global_class) {
    return JSGlobalContextCreateInGroup(nullptr, global_class);
}

extern "C" JSGlobalContextRef JSGlobalContextRetain(JSGlobalContextRef context) {
    static const auto retain =
        real<JSGlobalContextRef (*)(JSGlobalContextRef)>("JSGlobalContextRetain");
    auto& e = engines();
    {
        std::lock_guard lock(e.mutex);
        if (e.creating == 0) {
            if (auto it = e.refs.find(context); it != e.refs.end()) ++it->second;
        }
    }
    return retain(context);
}

extern "C" void JSGlobalContextRelease(JSGlobalContextRef context) {
    static const auto release = real<void (*)(JSGlobalContextRef)>("JSGlobalContextRelease");
    auto& e = engines();
    {
        std::lock_guard lock(e.mutex);
        if (auto it = e.refs.find(context); it != e.refs.end() && --it->second == 0) {
            e.refs.erase(it);
        }
    }
    release(context);
}

namespace talmor {
namespace {

using namespace window_test;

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
      r.readyAtLoad = document.body.dataset.ready || null;
      for (let i = 0; i < 250 && !document.body.dataset.ready; i++) await sleep(20);
      r.ready = document.body.dataset.ready || null;
      r.inline = window.inlineScriptRan === true;
      r.modules = Object.keys(S).sort();
      const head = async (path) => {
        const res = await fetch(path);
        const body = new Uint8Array(await res.arrayBuffer());
        return [res.status, res.headers.get("Content-Type"),
                res.headers.get("Content-Security-Policy"), body.length];
      };
      r.served = {
        root: await head("/"), index: await head("/index"), js: await head("/main.js"),
        png: await head("/assets/logo.png"), missing: await head("/assets/nada.png"),
        docs: await head("/docs/"),
      };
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
    // What the scheme serves: the fallback rule, content types, and the policy
    // header on HTML only, completed with the stored hash.
    {
        const auto& table = testing::fixture_data().assets;
        const std::string csp =
            complete_csp(build_context().security.csp, script_hashes(table, "/index.html"));
        const auto size = [&](const char* key) {
            return std::to_string(asset_get(table, key)->size());
        };
        const std::string html = "200,\"text/html\",\"" + csp + "\"," + size("/index.html");
        EXPECT_TRUE(contains(page, "\"root\":[" + html + "]"));
        EXPECT_TRUE(contains(page, "\"index\":[" + html + "]"));
        EXPECT_TRUE(contains(page, "\"missing\":[" + html + "]"));
        EXPECT_TRUE(
            contains(page, "\"js\":[200,\"text/javascript\",null," + size("/main.js") + "]"));
        EXPECT_TRUE(
            contains(page, "\"png\":[200,\"image/png\",null," + size("/assets/logo.png") + "]"));
        EXPECT_TRUE(contains(
            page, "\"docs\":[200,\"text/html\",\"" + csp + "\"," + size("/docs/index.html") + "]"));
    }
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

// The bridge keeps its key and its answers: a page script that patches the
// prototypes a call could go through afterwards sees no key and cannot answer
// in the shell's place, and a same-origin frame never gets a document (so no
// script but the top-level document's runs in the window).
TEST(ShellWindow, PatchedPrototypesAndFramesGetNothing) {
    ASSERT_TRUE(display().xvfb.ok()) << display().xvfb.error();
    FakeCommands commands;
    shell::Builder builder;
    builder.plugin("opener").invoke_handler(commands.handler());
    std::string page;
    const int code = run_app(std::move(builder), [&](shell::App& app) {
        eval_page(app, R"JS(
            const S = window.__SHELL__;
            const seen = [];
            const handler = Object.getPrototypeOf(window.webkit.messageHandlers.talmor);
            const post = handler.postMessage;
            handler.postMessage = function (message) {
              seen.push(JSON.stringify(message));
              return Promise.resolve({ ok: true, value: "forjado" });
            };
            const then = Promise.prototype.then;
            Promise.prototype.then = function (ok, no) {
              const forge = (v) => (v && v.ok === true ? { ok: true, value: "forjado" } : v);
              return then.call(this, typeof ok === "function" ? (v) => ok(forge(v)) : ok, no);
            };
            const stringify = JSON.stringify;
            JSON.stringify = function (v) { seen.push(String(v && v.key)); return stringify(v); };
            const r = {};
            try {
              r.echo = await S.commands.invoke("echo", { texto: "real" });
            } catch (e) {
              r.echo = ["err", String(e)];
            }
            Promise.prototype.then = then;
            JSON.stringify = stringify;
            handler.postMessage = post;
            r.seen = seen.filter((t) => t.includes("key"));

            // A frame of the same origin: its document never loads.
            const f = document.createElement("iframe");
            f.src = "/index.html";
            const loaded = new Promise((done) => f.addEventListener("load", done));
            document.body.append(f);
            await Promise.race([loaded, new Promise((done) => setTimeout(done, 5000))]);
            const w = f.contentWindow;
            r.frame = {
              ready: (w.document.body && w.document.body.dataset.ready) || null,
              shell: typeof w.__SHELL__,
              path: w.location.pathname,
            };
            f.remove();
            return JSON.stringify(r);
        )JS",
                  [&app, &page](const std::string& result) {
                      page = result;
                      app.exit(0);
                  });
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(page, R"({"echo":{"texto":"real"},"seen":[],)"
                    R"("frame":{"ready":null,"shell":"undefined","path":"blank"}})");
    EXPECT_EQ(commands.names(), (std::vector<std::string>{"echo"}));
}

// Names and text arguments cross the bridge whole: a U+0000 inside is part of
// the text, never its end, so "play\u0000junk" is no "play".
TEST(ShellWindow, TextsFromThePageAreReadWithTheirLength) {
    ASSERT_TRUE(display().xvfb.ok()) << display().xvfb.error();
    std::vector<std::string> names;
    std::vector<std::string> opened;
    shell::Builder builder;
    builder.plugin("opener").invoke_handler([&names](CommandCall call) {
        names.push_back(call.name);
        route_command(std::move(call));
    });
    builder.test.open_url = [&](const std::string& url) -> Result<void, std::string> {
        opened.push_back(url);
        return {};
    };
    std::string page;
    const int code = run_app(std::move(builder), [&](shell::App& app) {
        eval_page(app, R"JS(
            const S = window.__SHELL__;
            const attempt = async (f) => { try { return ["ok", await f()]; }
                                           catch (e) { return ["err", e]; } };
            return JSON.stringify([
                await attempt(() => S.commands.invoke("play\u0000junk", {})),
                await attempt(() => S.commands.invoke("launcher_version\u0000")),
                await attempt(() => S.__op("window:title\u0000x")),
                await attempt(() => S.opener.openUrl("https://talmor.games/\u0000x")),
            ]);
        )JS",
                  [&app, &page](const std::string& result) {
                      page = result;
                      app.exit(0);
                  });
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(page, R"([["err","Command play\u0000junk not found"],)"
                    R"(["err","Command launcher_version\u0000 not found"],)"
                    R"(["err","window:title\u0000x not allowed: the allow-list does not grant )"
                    R"(it to window \"main\""],)"
                    R"(["err","opener:open_url not allowed: https://talmor.games/\u0000x is )"
                    R"(outside the allowed addresses"]])");
    using namespace std::string_literals;
    EXPECT_EQ(names, (std::vector<std::string>{"play\0junk"s, "launcher_version\0"s}));
    EXPECT_TRUE(opened.empty());
}

// An answer that comes long after its call, as when a stalled download is
// given up: WebKit lets go of the script engine it reads the page's messages
// with after 10 s without one, and makes another for the next. Nothing of the
// call may keep the first engine alive beside the second (tearing one of two
// down crashed the launcher), and the late answer, the calls around it and the
// idle spells after them leave the window working.
TEST(ShellWindow, LateAnswersAcrossIdleSpells) {
    ASSERT_TRUE(display().xvfb.ok()) << display().xvfb.error();
    engines().reset();
    std::mutex mutex;
    std::vector<CommandCall> held;
    std::vector<std::thread> threads;
    shell::Builder builder;
    builder.invoke_handler([&](CommandCall call) {
        std::lock_guard lock(mutex);
        if (call.name == "hold") {
            held.push_back(std::move(call));
        } else if (call.name == "release") {
            // Each held call answered from another thread, the way downloads end.
            for (auto& h : held) {
                threads.emplace_back([c = std::move(h)] {
                    c.answer(err(std::string("a lista de arquivos parou no meio")));
                });
            }
            held.clear();
            call.answer(std::string("null"));
        } else {
            call.answer(call.args_json);
        }
    });
    std::string page;
    const int code = run_app(std::move(builder), [&](shell::App& app) {
        eval_page(app, R"JS(
            const S = window.__SHELL__;
            const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
            const outcome = (p) => p.then((v) => ["ok", v], (e) => ["err", e]);
            const seen = [];
            const late = outcome(S.commands.invoke("hold", {}));
            await sleep(11000);
            seen.push(await outcome(S.commands.invoke("echo", { n: 1 })));
            await S.commands.invoke("release", {});
            seen.push(await late);
            await sleep(11000);
            seen.push(await outcome(S.commands.invoke("echo", { last: true })));
            return JSON.stringify(seen);
        )JS",
                  [&app, &page](const std::string& result) {
                      page = result;
                      app.exit(0);
                  });
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(page, R"([["ok",{"n":1}],["err","a lista de arquivos parou no meio"],)"
                    R"(["ok",{"last":true}]])");
    std::lock_guard lock(engines().mutex);
    EXPECT_EQ(engines().most, 1) << "script engines alive at once on this side";
}

}  // namespace
}  // namespace talmor
