// WHATWG URL parsing (https://url.spec.whatwg.org/), for absolute URLs and, optionally,
// relative ones against a base. Produces the URL record's components in their
// serialised forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talmor::url {

struct Url {
    std::string scheme;    // lower case, without ':'
    std::string username;  // percent-encoded as serialised; empty when none
    std::string password;  // percent-encoded as serialised; empty when none
    // The serialised host: a domain (ASCII, lower case, after domain-to-ASCII), an IPv4
    // address in dotted decimal, an IPv6 address in brackets ("[::1]"), an opaque host,
    // or the empty host. std::nullopt when the URL has no host at all.
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;    // none when absent or the scheme's default
    std::string path;                     // serialised path ("/a/b" or an opaque path)
    std::optional<std::string> query;     // without '?'
    std::optional<std::string> fragment;  // without '#'

    bool is_special() const;  // http, https, ws, wss, ftp, file
    // True for a path that is not a list of segments ("mailto:x", "sc:y"): no host, and a
    // path that does not start with "/".
    bool has_opaque_path() const;
    std::string href() const;  // the URL serialiser's output
};

// Parses `input` as an absolute URL; std::nullopt on failure.
std::optional<Url> parse(std::string_view input);

// Parses `input` against `base` (which may be null); std::nullopt on failure.
std::optional<Url> parse(std::string_view input, const Url* base);

}  // namespace talmor::url
