#include "app/context.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "base/url.h"
#include "talmor/config.h"

namespace talmor {

namespace {

// MAJOR.MINOR.PATCH of a version text of decimal digits and two dots; nothing
// for any other text.
constexpr std::optional<std::array<std::uint64_t, 3>> version_numbers(std::string_view text) {
    std::array<std::uint64_t, 3> numbers{};
    std::size_t part = 0;
    bool digits = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            numbers[part] = numbers[part] * 10 + static_cast<std::uint64_t>(c - '0');
            digits = true;
        } else if (c == '.' && digits && part < 2) {
            ++part;
            digits = false;
        } else {
            return std::nullopt;
        }
    }
    if (part != 2 || !digits) return std::nullopt;
    return numbers;
}

// The package version, read from the one version constant when the program is built.
constexpr auto kVersionNumbers = version_numbers(config::kVersion);
static_assert(kVersionNumbers.has_value(), "the launcher's version is MAJOR.MINOR.PATCH");

}  // namespace

AppContext build_context() {
    return build_context_with(embedded_data());
}

AppContext build_context_with(const EmbeddedData& data) {
    AppContext ctx;
    ctx.identity = Identity{std::string(config::kAppIdentifier), std::string(config::kProductName),
                            std::string(config::kVersion)};

    WindowConfig main;
    main.label = "main";
    main.page = "index.html";
    main.title = "Talmor";
    main.width = 1100.0;
    main.height = 640.0;
    ctx.windows.push_back(std::move(main));

    ctx.security.csp =
        "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; "
        "script-src 'self'";

    ctx.package.name = std::string(config::kProductName);
    ctx.package.version =
        SemVer{(*kVersionNumbers)[0], (*kVersionNumbers)[1], (*kVersionNumbers)[2], {}, {}};
    ctx.package.description = "Launcher do Talmor";
    ctx.package.package_name = "talmor-launcher";

    ctx.default_icon = data.default_icon;
    ctx.icon_group = data.icons;
    ctx.assets = &data.assets;

    ctx.allow_list.grants = launcher_grants();
    ctx.allow_list.windows = {"main"};
    ctx.allow_list.local_pages_only = true;
    const std::string site = "https://" + std::string(config::kSiteHost);
    ctx.allow_list.open_url_scope.allow = {site, site + "/*",
                                           "https://www." + std::string(config::kSiteHost) + "/*"};
    return ctx;
}

const Grant* find_grant(const AllowList& list, std::string_view operation) {
    const auto it = std::find_if(list.grants.begin(), list.grants.end(),
                                 [&](const Grant& g) { return g.operation == operation; });
    return it == list.grants.end() ? nullptr : &*it;
}

namespace {

// A pattern is an address, or an address ending in "*" that matches any
// remainder of the path. Both sides are compared as parsed addresses (scheme,
// host and port as the parser normalises them, then the path), so the case of
// the scheme and host and a written default port make no difference. An
// address with credentials never matches: no pattern carries any.
bool matches(std::string_view pattern, const url::Url& address) {
    const bool prefix = !pattern.empty() && pattern.back() == '*';
    if (prefix) pattern.remove_suffix(1);
    const auto want = url::parse(pattern);
    if (!want) return false;
    if (!address.username.empty() || !address.password.empty()) return false;
    if (address.scheme != want->scheme || address.host != want->host ||
        address.port != want->port) {
        return false;
    }
    if (!prefix) return address.href() == want->href();
    return std::string_view(address.path).starts_with(want->path);
}

}  // namespace

bool url_in_scope(const UrlScope& scope, std::string_view url) {
    for (const char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == '\\') return false;
    }
    const auto address = url::parse(url);
    if (!address) return false;
    const auto hit = [&](const std::vector<std::string>& patterns) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& p) { return matches(p, *address); });
    };
    return hit(scope.allow) && !hit(scope.deny);
}

}  // namespace talmor
