// The HTTP client's texts and small records: error texts, reason phrases,
// header fields and the proxy settings of the environment.
#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "base/ascii.h"
#include "base/http.h"

namespace talmor::http {

// The text comes from the kind alone, plus the URL in parentheses when one is set; for example, a
// Request error for url u reads "error sending request for url (u)".
std::string Error::text() const {
    std::string out;
    switch (kind) {
        case Kind::Builder:
            out = "builder error";
            break;
        case Kind::Request:
            out = "error sending request";
            break;
        case Kind::Redirect:
            out = "error following redirect";
            break;
        case Kind::Body:
            out = "error decoding response body";
            break;
    }
    if (!url.empty()) {
        out += " for url (";
        out += url;
        out += ")";
    }
    return out;
}

namespace {

// One row of the table below, which must stay sorted by status because reason_phrase finds rows by
// binary search.
struct Phrase {
    int status;
    std::string_view text;
};

// The standard reason phrases, by status, in ascending order.
constexpr Phrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

// A lower_bound search on the ascending table. For example, 304 lands on its own row. 306 lands on
// the row for 307, fails the equality check and yields an empty view, which status_text treats as
// unknown. The view points into static storage.
std::string_view reason_phrase(int status) {
    const auto* end = std::end(kReasonPhrases);
    const auto* at = std::lower_bound(std::begin(kReasonPhrases), end, status,
                                      [](const Phrase& p, int s) { return p.status < s; });
    return at != end && at->status == status ? at->text : std::string_view();
}

// For example, 404 gives "404 Not Found", and 299 gives "299 <unknown status code>".
std::string status_text(int status) {
    std::string out = std::to_string(status);
    out += ' ';
    const std::string_view phrase = reason_phrase(status);
    out += phrase.empty() ? std::string_view("<unknown status code>") : phrase;
    return out;
}

// Name and value are appended to one shared buffer and recorded as 32-bit offsets and lengths
// rather than pointers, so later growth of `text_` leaves earlier fields valid. Duplicate names
// are kept as separate fields in order.
void Headers::add(std::string_view name, std::string_view value) {
    Span s;
    s.name_at = static_cast<std::uint32_t>(text_.size());
    s.name_len = static_cast<std::uint32_t>(name.size());
    text_ += name;
    s.value_at = static_cast<std::uint32_t>(text_.size());
    s.value_len = static_cast<std::uint32_t>(value.size());
    text_ += value;
    spans_.push_back(s);
}

// A linear, ASCII case-insensitive scan that returns the first field with the name; later
// duplicates are not reached. The view points into `text_`, so an add that reallocates it ends the
// view's life.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (std::size_t i = 0; i < spans_.size(); ++i) {
        const auto [n, v] = field(i);
        if (ascii_iequals(n, name)) return v;
    }
    return std::nullopt;
}

namespace {

// The upper-case name wins. A variable that is set but empty counts as unset, so the lower-case
// one is tried next, and an empty string results when both are empty or unset.
std::string env_either(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return v;
    }
    return {};
}

}  // namespace

ProxySettings ProxySettings::from_environment() {
    ProxySettings p;
    p.http = env_either("HTTP_PROXY", "http_proxy");
    p.https = env_either("HTTPS_PROXY", "https_proxy");
    p.all = env_either("ALL_PROXY", "all_proxy");
    p.no_proxy = env_either("NO_PROXY", "no_proxy");
    return p;
}

// Any scheme other than exactly "https" uses the http setting, and an empty own setting falls back
// to `all`. For example, "https" with only ALL_PROXY set gives the ALL_PROXY value. `no_proxy` is
// not consulted here.
std::string ProxySettings::proxy_for(std::string_view scheme) const {
    const std::string& own = scheme == "https" ? https : http;
    return own.empty() ? all : own;
}

}  // namespace talmor::http
