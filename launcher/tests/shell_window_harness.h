// Shared by the window tests: a private Xvfb per test process, running the
// shell over the fixture page, driving the page's script, and reading X
// properties. Included by exactly one source file of each test executable.
#pragma once

#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, True, False) that clash with it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "app/context.h"
#include "app/router.h"
#include "base/exe_sibling.h"
#include "base/os.h"
#include "shell/app.h"
#include "shell/start_launcher.h"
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

namespace talmor::window_test {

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
            } else if (call.name == "quit") {
                threads_.emplace_back([c = std::move(call)] { c.app->request_exit(7); });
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

// How long one run of the application may take before it is ended as hung.
constexpr guint kWatchdogSeconds = 60;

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
        kWatchdogSeconds,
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

// Runs `test` (a DISABLED_ test of this program) in a fresh process of this
// program, as a real restart is, with `env` added to the environment, and
// returns what it printed on a line that starts with "child: " (a fork of a
// process that has already run GTK and WebKit is not a clean process).
std::string in_fresh_process(const std::string& test, const std::vector<std::string>& env) {
    const auto exe = current_exe();
    if (!exe) return "no executable";
    const std::string path = exe.value().string();
    const std::string filter = "--gtest_filter=" + test;
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>(filter.c_str()),
                            const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string printed;
    if (spawned == 0) {
        char buf[512];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) {
            printed.append(buf, static_cast<std::size_t>(n));
        }
    }
    close(fds[0]);
    if (spawned != 0) return "spawn failed";
    int status = 0;
    waitpid(pid, &status, 0);
    std::string out;
    const auto mark = printed.find("child: ");
    if (mark != std::string::npos) {
        const auto line_end = printed.find('\n', mark);
        out = printed.substr(
            mark + 7, line_end == std::string::npos ? std::string::npos : line_end - mark - 7);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " (child failed)";
    return out;
}

}  // namespace talmor::window_test
