// How the shell's windows are drawn before and while the page paints.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace talmor::shell {

// The shell's own default background, for the window and the web view: the
// page's black, so that nothing lighter shows before the page has painted.
inline constexpr double kDefaultBackground[4] = {0.0, 0.0, 0.0, 1.0};  // r, g, b, alpha

// Whether OpenGL on this machine can only be the software renderer (llvmpipe
// and the like), on which WebKit's compositing keeps cores busy for a page's
// animations: Mesa's LIBGL_ALWAYS_SOFTWARE asks for it (any value but empty
// and "0"), or no GPU render node ("renderD*" under `dri`) can be opened for
// reading and writing.
bool software_gl(std::optional<std::string_view> libgl_always_software,
                 const std::filesystem::path& dri);

// The same for this process: its environment and /dev/dri.
bool software_gl();

// Gives the window and its web view the default background.
void set_default_background(GtkWindow* window, WebKitWebView* view);

// Draws the web view without compositing when OpenGL is software only.
void choose_compositing(WebKitWebView* view, bool software);

}  // namespace talmor::shell
