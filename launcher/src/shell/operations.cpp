/*
 * Runs the shell's own page operations, named "group:op", and answers each with JSON text or an
 * error string. run_operation splits the name at the first colon and hands the "window" group to
 * window_operation, which tries window_action, then window_geometry, then window_flag, whose last
 * branch refuses any name none of them knows. The event operations are accepted without effect,
 * and opener:open_url checks the allow-list's address scope before the test hook or the desktop's
 * default handler opens the address. All of it acts on the WindowSlot that received the call.
 */
#include "shell/operations.h"

#include <cmath>
#include <optional>

#include "base/json_writer.h"
#include "shell/app_state.h"
#include "shell/gptr.h"

namespace talmor::shell {
namespace {

std::string json_bool(bool b) {
    return b ? "true" : "false";
}

// Builds the JSON object by hand from two integers, e.g. (800, 600) gives
// {"width":800,"height":600}.
std::string json_size(int w, int h) {
    return "{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) + "}";
}

std::string json_position(int x, int y) {
    return "{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}";
}

// A window that is not realised has no GdkWindow; it reports the empty state, so every state flag
// below reads false.
GdkWindowState window_state(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
}

// The GError is adopted before the check so it is freed on both paths; a failure without an error
// object is reported as "unknown error".
Result<void, std::string> open_with_desktop(const std::string& url) {
    GError* failure = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &failure);
    const auto error = adopt(failure);
    if (!launched) {
        return err("cannot open " + url + ": " +
                   (error != nullptr ? error->message : "unknown error"));
    }
    return {};
}

// The operations that act on the window; nothing when `op` is none of them.
std::optional<CommandAnswer> window_action(WindowSlot& slot, GtkWindow* window,
                                           std::string_view op) {
    if (op == "minimize") {
        gtk_window_iconify(window);
        return std::string("null");
    }
    if (op == "close") {
        // Answer first; the window (and the web view with it) goes on the next
        // turn. The idle source holds a reference to the window until then.
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer w) -> gboolean {
                gtk_window_close(GTK_WINDOW(w));
                return G_SOURCE_REMOVE;
            },
            g_object_ref(window), g_object_unref);
        return std::string("null");
    }
    // Only the press recorded on the slot can start a drag, and it is spent here, so a second call
    // needs a new primary press; root coordinates are rounded, e.g. 10.5 becomes 11.
    if (op == "start_dragging") {
        if (!slot.last_press.valid) {
            return err(std::string("start_dragging needs a primary button press on the window"));
        }
        const Press& p = slot.last_press;
        gtk_window_begin_move_drag(window, static_cast<gint>(p.button),
                                   static_cast<gint>(std::lround(p.x_root)),
                                   static_cast<gint>(std::lround(p.y_root)), p.time);
        slot.last_press.valid = false;
        return std::string("null");
    }
    if (op == "toggle_maximize") {
        // Both the configuration and the window's current resizable setting must allow it; the
        // toggle then follows the window's current maximised state.
        if (!slot.config->maximizable || !gtk_window_get_resizable(window)) {
            return err("window \"" + slot.label + "\" is not maximisable");
        }
        if (gtk_window_is_maximized(window)) {
            gtk_window_unmaximize(window);
        } else {
            gtk_window_maximize(window);
        }
        return std::string("null");
    }
    return std::nullopt;
}

// The queries of the window's title, scale, size and position, in physical
// pixels; nothing when `op` is none of them.
std::optional<CommandAnswer> window_geometry(GtkWindow* window, std::string_view op) {
    // Every size and position below is multiplied by this scale, e.g. a 400 by 300 allocation at
    // scale 2 answers {"width":800,"height":600}.
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    if (op == "title") return json::quote(gtk_window_get_title(window));
    if (op == "scale_factor") return std::to_string(scale);
    if (op == "inner_size") {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(window), &a);
        return json_size(a.width * scale, a.height * scale);
    }
    // Frame extents include the decorations, so outer_size is at least the inner size; both need a
    // realised GdkWindow.
    if (op == "outer_size" || op == "outer_position") {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        if (gdk == nullptr) return err(std::string("the window is not realised"));
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        return op == "outer_size" ? json_size(frame.width * scale, frame.height * scale)
                                  : json_position(frame.x * scale, frame.y * scale);
    }
    // The origin is the client area's corner in root-window coordinates, which is why it needs the
    // GdkWindow and not the allocation.
    if (op == "inner_position") {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        if (gdk == nullptr) return err(std::string("the window is not realised"));
        int x = 0, y = 0;
        gdk_window_get_origin(gdk, &x, &y);
        return json_position(x * scale, y * scale);
    }
    return std::nullopt;
}

// The yes-or-no queries of the window; every other operation is not offered.
CommandAnswer window_flag(const WindowSlot& slot, GtkWindow* window, std::string_view op) {
    const WindowConfig& config = *slot.config;
    const GdkWindowState ws = window_state(window);
    // The masked state becomes true for any set bit.
    if (op == "is_fullscreen") return json_bool(ws & GDK_WINDOW_STATE_FULLSCREEN);
    if (op == "is_minimized") return json_bool(ws & GDK_WINDOW_STATE_ICONIFIED);
    if (op == "is_maximized") return json_bool(ws & GDK_WINDOW_STATE_MAXIMIZED);
    if (op == "is_focused") return json_bool(gtk_window_is_active(window));
    if (op == "is_decorated") return json_bool(gtk_window_get_decorated(window));
    if (op == "is_resizable") return json_bool(gtk_window_get_resizable(window));
    // Unlike toggle_maximize, this reads the configuration only, not the window's live resizable
    // setting.
    if (op == "is_maximizable") return json_bool(config.maximizable && config.resizable);
    if (op == "is_minimizable") return json_bool(config.minimizable);
    if (op == "is_closable") return json_bool(config.closable);
    if (op == "is_visible") return json_bool(gtk_widget_is_visible(GTK_WIDGET(window)));
    if (op == "is_enabled") return json_bool(gtk_widget_is_sensitive(GTK_WIDGET(window)));
    if (op == "is_always_on_top") return json_bool(ws & GDK_WINDOW_STATE_ABOVE);
    return err("window:" + std::string(op) + " is not available in this shell");
}

CommandAnswer window_operation(WindowSlot& slot, std::string_view op) {
    GtkWindow* window = slot.window;
    if (window == nullptr) return err(std::string("the window is gone"));
    if (auto answer = window_action(slot, window, op)) return std::move(*answer);
    if (auto answer = window_geometry(window, op)) return std::move(*answer);
    return window_flag(slot, window, op);
}

}  // namespace

CommandAnswer run_operation(WindowSlot& slot, std::string_view operation, const OpArgs& args) {
    // "window:close" splits into "window" and "close"; a bare "window" gives an empty op, which
    // falls through to window_flag's refusal "window: is not available in this shell".
    const auto colon = operation.find(':');
    const std::string_view group = operation.substr(0, colon);
    const std::string_view op =
        colon == std::string_view::npos ? std::string_view() : operation.substr(colon + 1);
    if (group == "window") return window_operation(slot, op);
    // Accepted with null and nothing more: deliver_event calls the event function in every
    // window's page whether or not it listened.
    if (operation == "event:listen" || operation == "event:unlisten") return std::string("null");
    if (operation == "opener:open_url") {
        // An absent or non-string url property reads as the empty string and still goes through
        // the scope check.
        const std::string url = args.get("url");
        if (!url_in_scope(slot.app->ctx.allow_list.open_url_scope, url)) {
            return err("opener:open_url not allowed: " + url + " is outside the allowed addresses");
        }
        // When the builder sets a test hook it replaces the desktop launch entirely.
        const auto& hook = slot.app->builder.test.open_url;
        auto opened = hook ? hook(url) : open_with_desktop(url);
        if (!opened) return pass_on(opened);
        return std::string("null");
    }
    return err(std::string(operation) + " is not available in this shell");
}

}  // namespace talmor::shell
