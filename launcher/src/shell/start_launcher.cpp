#include "shell/start_launcher.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>

#include "app/router.h"
#include "app/startup.h"
#include "base/fatal.h"
#include "base/os.h"
#include "shell/icon.h"

namespace talmor {
namespace {

// The DPI of a window at scale factor 1: the scale factor stands in for the DPI.
constexpr std::uint32_t kDpiAtScaleOne = 96;

}  // namespace

void start_launcher() {
    shell::Builder builder;
    builder.plugin("opener");
    builder.invoke_handler(route_command);
    builder.on_setup(on_setup);

    AppContext context = build_context_on_thread(build_context);

    auto app = shell::build(std::move(builder), std::move(context));
    if (!app) fatal("erro ao subir o launcher: " + app.error());

    const int code = shell::run(*app.value());
    // The process ends with the loop; nothing runs after it.
    std::fflush(nullptr);
    ::_exit(code);
}

void on_setup(shell::App& app) {
    if (auto exe = launcher_exe()) remove_stale_exe(*exe);

    // The window that holds the web view "main", when it is a web-view window.
    if (app.web_view("main") == nullptr) return;
    GtkWindow* window = app.window("main");
    if (window == nullptr) return;

    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    const auto dpi = static_cast<std::uint32_t>(kDpiAtScaleOne * (scale > 0 ? scale : 1));
    (void)shell::set_window_icon(window, app.context().icon_group, icon_size_for_dpi(dpi));
    gtk_widget_show(GTK_WIDGET(window));
}

}  // namespace talmor
