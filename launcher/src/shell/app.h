// The window shell: one GTK window per configured window, each holding a
// WebKitGTK web view that shows the embedded page from the app-local origin,
// with the page bridge (commands, events, window operations, link-opener),
// guarded by the invoke key and the allow-list.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.h"
#include "app/router.h"
#include "base/app_handle.h"
#include "base/result.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace talmor::shell {

// The app-local origin the page is served from.
inline constexpr std::string_view kScheme = "talmor";
inline constexpr std::string_view kOrigin = "talmor://localhost";

class App;

using CommandHandler = std::function<void(CommandCall)>;
using SetupHook = std::function<void(App&)>;
using UrlOpener = std::function<Result<void, std::string>(const std::string& url)>;

// Seams for the shell's own tests; the product never sets them.
struct TestHooks {
    std::function<void(App&)> on_page_loaded;  // after each finished load of window "main"
    UrlOpener open_url;                        // replaces the desktop's default handler
};

// What the application is assembled from, as registered by start-up.
struct Builder {
    std::vector<std::string> plugins;  // "opener"
    CommandHandler command_handler;
    SetupHook setup;
    TestHooks test;

    Builder& plugin(std::string name);
    Builder& invoke_handler(CommandHandler handler);
    Builder& on_setup(SetupHook hook);
};

// Builds the application: checks the context and makes the run's invoke key.
// Creates no window and needs no display.
Result<std::unique_ptr<App>, std::string> build(Builder builder, AppContext context);

// Runs the event loop on the calling thread: sets up asset serving, creates
// the windows of the configuration (each starts loading its page), calls the
// start-up hook, then serves the page until the loop ends. Returns the exit code. A display that
// cannot be opened or a web view that cannot start is a fatal stop
// ("Failed to setup app: …").
int run(App& app);

class App {
  public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const AppContext& context() const;

    // The window that holds the web view `label`; null when there is none.
    GtkWindow* window(std::string_view label) const;
    WebKitWebView* web_view(std::string_view label) const;

    // The handle the command bodies talk through (emit, exit request).
    std::shared_ptr<AppHandle> handle() const;

    // Ends the event loop with `code` (main thread).
    void exit(int code);

    struct State;
    explicit App(std::unique_ptr<State> state);
    State& state() { return *state_; }

  private:
    std::unique_ptr<State> state_;
};

}  // namespace talmor::shell
