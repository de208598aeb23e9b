// The application context: everything the window shell needs to run the
// launcher, fixed when the program is built and read-only once made.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/context_assets.h"

namespace talmor {

struct Identity {
    std::string identifier;    // "com.talmor.launcher"
    std::string product_name;  // "Talmor"
    std::string version;       // "0.2.25"
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // empty: none
    std::string build;  // empty: none
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string description;
    std::string package_name;
};

struct WindowConfig {
    std::string label;  // "main"
    std::string page;   // "index.html", under the application-local origin
    std::string title;
    double width = 0, height = 0;  // inner size, logical pixels
    bool centered = true;
    bool resizable = false;
    bool maximizable = false;
    bool minimizable = true;
    bool closable = true;
    bool decorations = false;
    bool shadow = true;
    bool create = true;  // created when the event loop starts
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool drag_drop = true;
    bool use_https_scheme = false;
    bool transparent = false;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    bool incognito = false;
    bool zoom_hotkeys = false;
    bool browser_extensions = false;
    bool javascript_disabled = false;
    bool autofill = true;
    bool link_previews = true;
};

struct SecurityConfig {
    std::string csp;  // the content-security policy, as sent before completion
    bool csp_completion = true;
    bool freeze_prototype = false;
    bool isolation = false;  // page-to-native pattern: direct
    bool local_file_protocol = false;
    bool remote_pages = false;  // no operation is open to remote addresses
};

// One granted operation of the window shell: "group:operation".
struct Grant {
    std::string_view operation;
    bool scoped = false;  // carries the open-URL scope
};

// Address patterns; "*" at the end matches any remainder, the empty one too.
struct UrlScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

// Who may call the granted operations.
struct AllowList {
    std::span<const Grant> grants;
    std::vector<std::string> windows;  // window labels: {"main"}
    bool local_pages_only = true;
    UrlScope open_url_scope;
};

struct AppContext {
    Identity identity;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    PackageInfo package;
    RgbaImage default_icon;
    std::span<const IconImage> icon_group;  // the executable's own icon images
    const AssetTable* assets = nullptr;
    AllowList allow_list;
};

// The launcher's context over the product's embedded data.
AppContext build_context();

// The same settings over another page and icon (tests use their own).
AppContext build_context_with(const EmbeddedData& data);

// The 96 grants of the launcher's allow-list, in order.
std::span<const Grant> launcher_grants();

// Whether the allow-list grants `operation` ("group:operation").
const Grant* find_grant(const AllowList& list, std::string_view operation);

// Whether `url` matches an allow pattern of `scope` and no deny pattern,
// compared as parsed addresses (scheme, host, port, path prefix). Text with
// control characters, spaces or backslashes, or that does not parse, never
// matches.
bool url_in_scope(const UrlScope& scope, std::string_view url);

}  // namespace talmor
