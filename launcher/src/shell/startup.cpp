#include "shell/startup.h"

#include <gtk/gtk.h>

#include "base/os.h"
#include "lib/startup.h"
#include "shell/icon.h"

namespace talmor {

void on_setup(shell::App& app) {
    if (auto exe = launcher_exe()) remove_stale_exe(*exe);

    // The window that holds the web view "main", when it is a web-view window.
    if (app.web_view("main") == nullptr) return;
    GtkWindow* window = app.window("main");
    if (window == nullptr) return;

    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    const auto dpi = static_cast<std::uint32_t>(96 * (scale > 0 ? scale : 1));
    (void)shell::set_window_icon(window, app.context().icon_group, icon_size_for_dpi(dpi));
    gtk_widget_show(GTK_WIDGET(window));
}

}  // namespace talmor
