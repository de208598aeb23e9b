// The launcher's allow-list: the default operation sets of the window shell's
// nine core groups, the window's close, minimise and start-dragging operations,
// and the link-opener's open-URL operation with the site scope.
#include <array>

#include "app/context.h"

namespace talmor {
namespace {

// Holds exactly 96 rows, matching the group counts in the comments: 8+4+5+22+1+8+1+12+4+31 = 96. A
// row too many fails to compile, but a row too few still compiles and leaves a trailing Grant with
// an empty operation and scoped false, so the array size, the header's count and the rows must
// change together. Only opener:open_url sets scoped; every other row takes the default false.
// find_grant returns the first row whose operation matches, and nothing here rejects a repeated
// operation.
constexpr std::array<Grant, 96> kGrants = {{
    // app (8)
    {"app:name"},
    {"app:identifier"},
    {"app:version"},
    {"app:bundle_type"},
    {"app:supports_multiple_windows"},
    {"app:shell_version"},
    {"app:register_listener"},
    {"app:remove_listener"},
    // event (4)
    {"event:listen"},
    {"event:unlisten"},
    {"event:emit"},
    {"event:emit_to"},
    // image (5)
    {"image:new"},
    {"image:from_bytes"},
    {"image:from_path"},
    {"image:rgba"},
    {"image:size"},
    // menu (22)
    {"menu:new"},
    {"menu:append"},
    {"menu:prepend"},
    {"menu:insert"},
    {"menu:remove"},
    {"menu:remove_at"},
    {"menu:items"},
    {"menu:get"},
    {"menu:popup"},
    {"menu:create_default"},
    {"menu:set_as_app_menu"},
    {"menu:set_as_window_menu"},
    {"menu:set_as_windows_menu"},
    {"menu:set_as_help_menu"},
    {"menu:text"},
    {"menu:set_text"},
    {"menu:is_enabled"},
    {"menu:set_enabled"},
    {"menu:set_accelerator"},
    {"menu:is_checked"},
    {"menu:set_checked"},
    {"menu:set_icon"},
    // opener (1)
    {"opener:open_url", true},
    // path (8)
    {"path:basename"},
    {"path:dirname"},
    {"path:extname"},
    {"path:is_absolute"},
    {"path:join"},
    {"path:normalize"},
    {"path:resolve"},
    {"path:resolve_directory"},
    // resources (1)
    {"resources:close"},
    // tray (12)
    {"tray:new"},
    {"tray:get_by_id"},
    {"tray:remove_by_id"},
    {"tray:set_icon"},
    {"tray:set_menu"},
    {"tray:set_tooltip"},
    {"tray:set_title"},
    {"tray:set_visible"},
    {"tray:set_temp_dir_path"},
    {"tray:set_icon_as_template"},
    {"tray:set_show_menu_on_left_click"},
    {"tray:set_show_menu_on_right_click"},
    // webview (4)
    {"webview:get_all_webviews"},
    {"webview:webview_position"},
    {"webview:webview_size"},
    {"webview:toggle_devtools"},
    // window (31): the default set ...
    {"window:get_all_windows"},
    {"window:scale_factor"},
    {"window:inner_position"},
    {"window:outer_position"},
    {"window:inner_size"},
    {"window:outer_size"},
    {"window:is_fullscreen"},
    {"window:is_minimized"},
    {"window:is_maximized"},
    {"window:is_focused"},
    {"window:is_decorated"},
    {"window:is_resizable"},
    {"window:is_maximizable"},
    {"window:is_minimizable"},
    {"window:is_closable"},
    {"window:is_visible"},
    {"window:is_enabled"},
    {"window:is_always_on_top"},
    {"window:title"},
    {"window:current_monitor"},
    {"window:primary_monitor"},
    {"window:monitor_from_point"},
    {"window:available_monitors"},
    {"window:cursor_position"},
    {"window:theme"},
    {"window:activity_name"},
    {"window:scene_identifier"},
    {"window:toggle_maximize"},
    // ... and the three operations of the page's window buttons and drag region.
    {"window:close"},
    {"window:minimize"},
    {"window:start_dragging"},
}};

}  // namespace

// Returns a view over the static array instead of a copy, so AllowList.grants, which stores this
// span, stays valid for the whole program; the rows must keep static storage for that to hold.
std::span<const Grant> launcher_grants() {
    return kGrants;
}

}  // namespace talmor
