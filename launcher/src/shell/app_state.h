// The shell's inner state, shared by its source files (not part of its interface).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.h"

namespace talmor::shell {

// The last primary-button press on a web view, for start dragging.
struct Press {
    bool valid = false;
    guint button = 0;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
};

struct WindowSlot {
    App::State* app = nullptr;
    std::string label;
    const WindowConfig* config = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    Press last_press;
    bool loaded_once = false;
};

// Shared with the application handle, which other threads hold; `state` is
// touched on the main thread only.
struct Core {
    std::atomic<bool> running{false};
    App::State* state = nullptr;
};

// A page call waiting for its answer: its reply, and whether the call carried
// the invoke key (then it is answered in the bridge script's answer form).
// Kept on the main thread. No script value or context of the message is kept:
// see keyed_outcome in bridge.cpp.
struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    bool keyed = false;
};

struct App::State {
    App* owner = nullptr;
    AppContext ctx;
    Builder builder;
    std::string invoke_key;
    std::shared_ptr<Core> core = std::make_shared<Core>();
    std::shared_ptr<AppHandle> handle;

    GMainLoop* loop = nullptr;
    int exit_code = 0;
    bool exit_requested = false;
    WebKitWebContext* web_context = nullptr;
    std::vector<std::unique_ptr<WindowSlot>> windows;

    std::uint64_t next_reply = 1;
    std::map<std::uint64_t, PendingReply> pending;
};

// Registers the app-local scheme on the web context (asset_scheme.cpp).
void serve_assets(App::State& state);

// Connects the page bridge of one window (bridge.cpp): the message channel and
// the two page scripts.
void install_bridge(WindowSlot& slot);

// Answers a pending call with a JSON value or an error text (bridge.cpp).
void finish_reply(App::State& state, std::uint64_t id, const CommandAnswer& answer);

// Delivers an event to the listeners of every window (bridge.cpp).
void deliver_event(App::State& state, const std::string& name, const std::string& payload_json);

// The application handle of a state (app_handle.cpp).
std::shared_ptr<AppHandle> make_app_handle(std::shared_ptr<Core> core);

// Sets the window icon from the default RGBA image (icon.cpp).
void set_default_icon(GtkWindow* window, const RgbaImage& image);

}  // namespace talmor::shell
