#include "shell/operations.h"

#include <cmath>

#include "base/json_writer.h"
#include "shell/app_state.h"

namespace talmor::shell {
namespace {

std::string json_bool(bool b) {
    return b ? "true" : "false";
}

std::string json_size(int w, int h) {
    return "{\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) + "}";
}

std::string json_position(int x, int y) {
    return "{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}";
}

GdkWindowState window_state(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
}

Result<void, std::string> open_with_desktop(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        return err("cannot open " + url + ": " + text);
    }
    return {};
}

CommandAnswer window_operation(WindowSlot& slot, std::string_view op) {
    GtkWindow* window = slot.window;
    if (window == nullptr) return err(std::string("the window is gone"));
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    const WindowConfig& config = *slot.config;

    if (op == "minimize") {
        gtk_window_iconify(window);
        return std::string("null");
    }
    if (op == "close") {
        // Answer first; the window (and the web view with it) goes on the next turn.
        g_idle_add(
            [](gpointer w) -> gboolean {
                gtk_window_close(GTK_WINDOW(w));
                g_object_unref(w);
                return G_SOURCE_REMOVE;
            },
            g_object_ref(window));
        return std::string("null");
    }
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
        if (!config.maximizable || !gtk_window_get_resizable(window)) {
            return err("window \"" + slot.label + "\" is not maximisable");
        }
        if (gtk_window_is_maximized(window)) {
            gtk_window_unmaximize(window);
        } else {
            gtk_window_maximize(window);
        }
        return std::string("null");
    }
    if (op == "title") return json::quote(gtk_window_get_title(window));
    if (op == "scale_factor") return std::to_string(scale);
    if (op == "inner_size") {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(window), &a);
        return json_size(a.width * scale, a.height * scale);
    }
    if (op == "outer_size" || op == "outer_position") {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        if (gdk == nullptr) return err(std::string("the window is not realised"));
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        return op == "outer_size" ? json_size(frame.width * scale, frame.height * scale)
                                  : json_position(frame.x * scale, frame.y * scale);
    }
    if (op == "inner_position") {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        if (gdk == nullptr) return err(std::string("the window is not realised"));
        int x = 0, y = 0;
        gdk_window_get_origin(gdk, &x, &y);
        return json_position(x * scale, y * scale);
    }
    const GdkWindowState ws = window_state(window);
    if (op == "is_fullscreen") return json_bool(ws & GDK_WINDOW_STATE_FULLSCREEN);
    if (op == "is_minimized") return json_bool(ws & GDK_WINDOW_STATE_ICONIFIED);
    if (op == "is_maximized") return json_bool(ws & GDK_WINDOW_STATE_MAXIMIZED);
    if (op == "is_focused") return json_bool(gtk_window_is_active(window));
    if (op == "is_decorated") return json_bool(gtk_window_get_decorated(window));
    if (op == "is_resizable") return json_bool(gtk_window_get_resizable(window));
    if (op == "is_maximizable") return json_bool(config.maximizable && config.resizable);
    if (op == "is_minimizable") return json_bool(config.minimizable);
    if (op == "is_closable") return json_bool(config.closable);
    if (op == "is_visible") return json_bool(gtk_widget_is_visible(GTK_WIDGET(window)));
    if (op == "is_enabled") return json_bool(gtk_widget_is_sensitive(GTK_WIDGET(window)));
    if (op == "is_always_on_top") return json_bool(ws & GDK_WINDOW_STATE_ABOVE);
    return err("window:" + std::string(op) + " is not available in this shell");
}

}  // namespace

CommandAnswer run_operation(WindowSlot& slot, std::string_view operation, const OpArgs& args) {
    const auto colon = operation.find(':');
    const std::string_view group = operation.substr(0, colon);
    const std::string_view op =
        colon == std::string_view::npos ? std::string_view() : operation.substr(colon + 1);
    if (group == "window") return window_operation(slot, op);
    if (operation == "event:listen" || operation == "event:unlisten") return std::string("null");
    if (operation == "opener:open_url") {
        const std::string url = args.get("url");
        if (!url_in_scope(slot.app->ctx.allow_list.open_url_scope, url)) {
            return err("opener:open_url not allowed: " + url + " is outside the allowed addresses");
        }
        const auto& hook = slot.app->builder.test.open_url;
        auto opened = hook ? hook(url) : open_with_desktop(url);
        if (!opened) return pass_on(opened);
        return std::string("null");
    }
    return err(std::string(operation) + " is not available in this shell");
}

}  // namespace talmor::shell
