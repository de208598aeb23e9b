#include "shell/rendering.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "shell/app_state.h"

namespace talmor::shell {

bool software_gl(std::optional<std::string_view> libgl_always_software,
                 const std::filesystem::path& dri) {
    if (libgl_always_software && !libgl_always_software->empty() && *libgl_always_software != "0") {
        return true;
    }
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("renderD") &&
            faccessat(AT_FDCWD, it->path().c_str(), R_OK | W_OK, AT_EACCESS) == 0) {
            return false;
        }
    }
    return true;
}

bool software_gl() {
    const char* value = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    return software_gl(value != nullptr ? std::optional<std::string_view>(value) : std::nullopt,
                       "/dev/dri");
}

void set_default_background(GtkWindow* window, WebKitWebView* view) {
    const GdkRGBA colour{kDefaultBackground[0], kDefaultBackground[1], kDefaultBackground[2],
                         kDefaultBackground[3]};
    webkit_web_view_set_background_color(view, &colour);
    // The toolkit's theme paints windows light grey until their child draws.
    GtkCssProvider* css = gtk_css_provider_new();
    gchar* rule = g_strdup_printf("window { background-color: rgba(%d, %d, %d, %g); }",
                                  static_cast<int>(colour.red * 255 + 0.5),
                                  static_cast<int>(colour.green * 255 + 0.5),
                                  static_cast<int>(colour.blue * 255 + 0.5), colour.alpha);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    g_free(rule);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                   GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

void choose_compositing(WebKitWebView* view, bool software) {
    if (!software) return;  // WebKit's own choice: compositing on the GPU
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace talmor::shell
