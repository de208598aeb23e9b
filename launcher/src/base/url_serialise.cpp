// The URL serialiser and the URL record's queries.
#include "base/url.h"
#include "base/url_internal.h"

namespace talmor::url {

bool detail::is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

bool Url::is_special() const {
    return detail::is_special_scheme(scheme);
}

bool Url::has_opaque_path() const {
    return !host && (path.empty() || path[0] != '/');
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
        // Without a host, a path starting with an empty segment would read as an authority.
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

}  // namespace talmor::url
