/*
 * Builds and runs the window shell. The Builder gathers plugins, the command handler and the setup
 * hook; build checks the context, makes a random 16-byte invoke key written as hex, and wraps both
 * in an App that owns its State. run opens the display, makes the main loop and a web context
 * whose data lives under the user's data directory, serves the assets, creates every window marked
 * for creation, calls the setup hook, and runs the loop until an exit request or the destruction
 * of the last window. Core links the handle to the State only while run is active.
 */
#include "shell/app.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/hash.h"
#include "base/os.h"
#include "lib/startup.h"
#include "shell/app_state.h"
#include "shell/bridge.h"
#include "shell/rendering.h"

namespace talmor::shell {

// Each setter returns the builder for chaining; plugin appends, while the other two replace any
// earlier value.
Builder& Builder::plugin(std::string name) {
    plugins.push_back(std::move(name));
    return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
    command_handler = std::move(handler);
    return *this;
}
Builder& Builder::on_setup(SetupHook hook) {
    setup = std::move(hook);
    return *this;
}

// The back-pointer lets callbacks that hold only the State, such as on_load_changed, reach the
// App.
App::App(std::unique_ptr<State> state) : state_(std::move(state)) {
    state_->owner = this;
}

// Core is detached only if it still points here, so work the handle posts later finds null and
// does nothing. Windows are destroyed before the loop is released because their destroy handler
// may quit the loop.
App::~App() {
    if (state_->core->state == state_.get()) state_->core->state = nullptr;
    for (auto& [id, pending] : state_->pending) webkit_script_message_reply_unref(pending.reply);
    for (auto& slot : state_->windows) {
        if (slot->window != nullptr) gtk_widget_destroy(GTK_WIDGET(slot->window));
        if (slot->content != nullptr) g_object_unref(slot->content);
    }
    if (state_->web_context != nullptr) g_object_unref(state_->web_context);
    if (state_->loop != nullptr) g_main_loop_unref(state_->loop);
}

const AppContext& App::context() const {
    return state_->ctx;
}

// Returns the first slot with that label; build keeps labels unique. A destroyed window's slot
// stays with its pointers set to null, so the result is then null.
GtkWindow* App::window(std::string_view label) const {
    for (const auto& slot : state_->windows) {
        if (slot->label == label) return slot->window;
    }
    return nullptr;
}

WebKitWebView* App::web_view(std::string_view label) const {
    for (const auto& slot : state_->windows) {
        if (slot->label == label) return slot->view;
    }
    return nullptr;
}

std::shared_ptr<AppHandle> App::handle() const {
    return state_->handle;
}

// The flag is set as well as the loop quit, so a call from the setup hook, made before the loop
// runs, makes run skip the loop entirely.
void App::exit(int code) {
    state_->exit_requested = true;
    state_->exit_code = code;
    if (state_->loop != nullptr) g_main_loop_quit(state_->loop);
}

Result<std::unique_ptr<App>, std::string> build(Builder builder, AppContext context) {
    if (context.assets == nullptr) return err(std::string("the context has no asset table"));
    if (context.windows.empty()) return err(std::string("the configuration has no window"));
    // Every pair is compared once; with labels "main", "splash", "main" the error names "main".
    for (std::size_t i = 0; i < context.windows.size(); ++i) {
        for (std::size_t j = i + 1; j < context.windows.size(); ++j) {
            if (context.windows[i].label == context.windows[j].label) {
                return err("a window with the label `" + context.windows[i].label +
                           "` already exists");
            }
        }
    }
    std::uint8_t key[16];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or fail with EINTR, so the loop keeps filling
    // from where it stopped; any other error fails the build. The 16 bytes become 32 hex
    // characters.
    while (got < sizeof key) {
        const ssize_t n = getrandom(key + got, sizeof key - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err("cannot make the invoke key: " + IoError::last_os().text());
        }
        got += static_cast<std::size_t>(n);
    }
    auto state = std::make_unique<App::State>();
    state->ctx = std::move(context);
    state->builder = std::move(builder);
    state->invoke_key = to_hex(Bytes(key, sizeof key));
    // The handle shares Core with the State, so it may outlive the App and still see that the app
    // has stopped.
    state->handle = make_app_handle(state->core);
    return std::make_unique<App>(std::move(state));
}

namespace {

[[noreturn]] void setup_failed(const std::string& why) {
    fatal_stop("Failed to setup app: " + why);
}

// Where the web view keeps its local storage: a folder named by the
// application identifier under the user's data directory.
std::string data_directory(const AppContext& ctx) {
    // A variable counts only when it is an absolute path: with XDG_DATA_HOME="data" and
    // HOME="/home/u" the result is "/home/u/.local/share/<identifier>"; with neither, GLib's user
    // data directory is used.
    std::filesystem::path base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else if (home != nullptr && home[0] == '/') {
        base = std::filesystem::path(home) / ".local" / "share";
    } else {
        base = g_get_user_data_dir();
    }
    return (base / ctx.identity.identifier).string();
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    // Only a single press of the primary button is kept, with its screen coordinates and time;
    // double presses have another event type and leave the last record in place.
    if (event->type == GDK_BUTTON_PRESS && event->button == 1) {
        slot->last_press = Press{true, event->button, event->x_root, event->y_root, event->time};
    }
    return FALSE;  // the page still sees the press
}

// Navigations are used only when the target's origin equals kOrigin, new-window requests are
// always ignored, and a response is ignored unless it is the main frame's main resource. TRUE
// marks the decision as taken here; FALSE leaves WebKit's default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri != nullptr && origin_of(uri) == kOrigin) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            // Only the top-level document may call the shell, and WebKit does
            // not say which frame a message comes from: so no document is ever
            // loaded into a frame, and every script that runs is the top-level
            // document's own.
            if (!webkit_response_policy_decision_is_main_frame_main_resource(
                    WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

// Returning null refuses every request for a new web view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    slot->loaded_once = true;
    auto& hook = slot->app->builder.test.on_page_loaded;
    // The test hook runs only for the window labelled "main" and only once the App exists.
    if (hook && slot->label == "main" && slot->app->owner != nullptr) hook(*slot->app->owner);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                          ? "exceeded its memory limit"
                          : "was terminated";
    // A crash before any page has finished loading stops the process; after that the view is just
    // reloaded.
    if (!slot->loaded_once) setup_failed(std::string("the web view's process ") + why);
    webkit_web_view_reload(view);
}

// The slot stays in the vector with null pointers so later lookups skip it; the loop is quit once
// no slot still has a window.
void on_window_destroy(GtkWidget*, gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    slot->window = nullptr;
    slot->view = nullptr;
    App::State& state = *slot->app;
    bool any = false;
    for (const auto& s : state.windows) any = any || s->window != nullptr;
    if (!any && state.loop != nullptr) g_main_loop_quit(state.loop);
}

void create_window(App::State& state, const WindowConfig& config) {
    auto slot = std::make_unique<WindowSlot>();
    slot->app = &state;
    slot->label = config.label;
    // Points into state.ctx.windows, which run does not change while the windows exist.
    slot->config = &config;

    // The content manager and bridge are set up before the view is created with them, so the
    // bridge is in place before the first page loads.
    slot->content = webkit_user_content_manager_new();
    install_bridge(*slot);

    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state.web_context,
                                "user-content-manager", slot->content, nullptr));
    if (view == nullptr) setup_failed("the web view could not be created");
    slot->view = WEBKIT_WEB_VIEW(view);
    WebKitSettings* settings = webkit_web_view_get_settings(slot->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // WebKit's own WEBKIT_FORCE_COMPOSITING_MODE is left to decide, so that
    // the drawing can be compared both ways on one machine.
    choose_compositing(slot->view,
                       software_gl() && std::getenv("WEBKIT_FORCE_COMPOSITING_MODE") == nullptr);

    // Each handler gets the slot's address, which stays the same after the unique_ptr moves into
    // state.windows.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), slot.get());
    g_signal_connect(view, "create", G_CALLBACK(on_create), slot.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), slot.get());
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), slot.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     slot.get());

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    slot->window = GTK_WINDOW(window);
    gtk_window_set_title(slot->window, config.title.c_str());
    gtk_window_set_role(slot->window, config.label.c_str());
    gtk_window_set_decorated(slot->window, config.decorations);
    gtk_window_set_resizable(slot->window, config.resizable);
    gtk_window_set_accept_focus(slot->window, config.focusable);
    gtk_window_set_keep_above(slot->window, config.always_on_top);
    gtk_window_set_keep_below(slot->window, config.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(slot->window, config.skip_taskbar);
    // Rounds half up for non-negative sizes: 800.4 gives 800 and 800.5 gives 801. The size request
    // also makes this the view's minimum size.
    const int width = static_cast<int>(config.width + 0.5);
    const int height = static_cast<int>(config.height + 0.5);
    gtk_window_set_default_size(slot->window, width, height);
    gtk_widget_set_size_request(view, width, height);
    if (config.centered) gtk_window_set_position(slot->window, GTK_WIN_POS_CENTER);
    set_default_icon(slot->window, state.ctx.default_icon);
    set_default_background(slot->window, slot->view);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), slot.get());

    const std::string uri = std::string(kOrigin) + "/" + config.page;
    webkit_web_view_load_uri(slot->view, uri.c_str());
    if (config.visible) {
        gtk_widget_show_all(window);
        if (config.focus) gtk_window_present(slot->window);
    } else {
        // A hidden window still has its view shown, so showing the window later displays the page.
        gtk_widget_show(view);
    }
    state.windows.push_back(std::move(slot));
}

}  // namespace

int run(App& app) {
    App::State& state = app.state();
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        setup_failed(std::string("cannot open the display") +
                     (display != nullptr ? std::string(" ") + display : std::string()));
    }
    state.loop = g_main_loop_new(nullptr, FALSE);
    // From here, work posted by the handle reaches this State.
    state.core->state = &state;

    const std::string data_dir = data_directory(state.ctx);
    const std::string cache_dir = data_dir + "/cache";
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    state.web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    if (state.web_context == nullptr) setup_failed("the web context could not be created");
    webkit_web_context_set_sandbox_enabled(state.web_context, TRUE);
    webkit_web_context_set_cache_model(state.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    serve_assets(state);
    for (const auto& config : state.ctx.windows) {
        if (config.create) create_window(state, config);
    }

    // running is set before the setup hook so events it emits are posted; afterwards running is
    // cleared and Core detached, so later events are dropped and an exit request ends the process
    // directly.
    state.core->running = true;
    if (state.builder.setup) state.builder.setup(app);
    if (!state.exit_requested) g_main_loop_run(state.loop);
    state.core->running = false;
    state.core->state = nullptr;
    return state.exit_code;
}

}  // namespace talmor::shell
