/*
 * Decides whether OpenGL here is software only, from Mesa's environment variable or from the
 * render nodes under the dri folder, and sets how a shell window and its web view are drawn. The
 * answer of software_gl is meant for choose_compositing, which then turns off WebKit's GPU
 * compositing; set_default_background paints both the view and the window's theme with the default
 * colour.
 */
#include "shell/rendering.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "shell/app_state.h"
#include "shell/gptr.h"

namespace talmor::shell {

bool software_gl(std::optional<std::string_view> libgl_always_software,
                 const std::filesystem::path& dri) {
    // Any value except empty or "0" forces software, so "1" or "false" both count.
    if (libgl_always_software && !libgl_always_software->empty() && *libgl_always_software != "0") {
        return true;
    }
    std::error_code ec;
    // A missing or unreadable folder sets ec and ends the loop, which then answers software.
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

namespace {

// A colour channel of 0 to 1 as CSS's 0 to 255, rounded.
int css_channel(double channel) {
    constexpr double kCssChannelMax = 255;
    // Adding 0.5 before truncation rounds half up: 0.5 gives 127.5 + 0.5, which is 128.
    return static_cast<int>(channel * kCssChannelMax + 0.5);
}

}  // namespace

void set_default_background(GtkWindow* window, WebKitWebView* view) {
    const GdkRGBA colour{kDefaultBackground[0], kDefaultBackground[1], kDefaultBackground[2],
                         kDefaultBackground[3]};
    webkit_web_view_set_background_color(view, &colour);
    // The toolkit's theme paints windows light grey until their child draws.
    const auto css = adopt(gtk_css_provider_new());
    const auto rule = adopt(g_strdup_printf("window { background-color: rgba(%d, %d, %d, %g); }",
                                            css_channel(colour.red), css_channel(colour.green),
                                            css_channel(colour.blue), colour.alpha));
    // A length of -1 reads the rule up to its NUL, and load errors are not reported.
    gtk_css_provider_load_from_data(css.get(), rule.get(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                   GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void choose_compositing(WebKitWebView* view, bool software) {
    if (!software) return;  // WebKit's own choice: compositing on the GPU
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace talmor::shell
