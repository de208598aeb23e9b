#include "base/http_address.h"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "base/hex.h"
#include "base/url.h"

namespace talmor::http {

namespace {

// curl's reading of one part of an address; empty when the part is absent.
std::optional<std::string> curl_part(CURLU* u, CURLUPart part) {
    char* text = nullptr;
    const CURLUcode rc = curl_url_get(u, part, &text, 0);
    if (rc == CURLUE_OK) {
        std::string out(text);
        curl_free(text);
        return out;
    }
    if (rc == CURLUE_NO_USER || rc == CURLUE_NO_PASSWORD || rc == CURLUE_NO_HOST) {
        return std::string();
    }
    return std::nullopt;
}

bool curl_reads_the_same(const url::Url& parsed, const std::string& href) {
    CURLU* u = curl_url();
    if (u == nullptr) return false;
    bool same = false;
    if (curl_url_set(u, CURLUPART_URL, href.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        const auto scheme = curl_part(u, CURLUPART_SCHEME);
        const auto user = curl_part(u, CURLUPART_USER);
        const auto password = curl_part(u, CURLUPART_PASSWORD);
        const auto host = curl_part(u, CURLUPART_HOST);
        same = scheme == parsed.scheme && user == parsed.username && password == parsed.password &&
               host == parsed.host.value_or(std::string());
    }
    curl_url_cleanup(u);
    return same;
}

// The serialised scheme and authority ("http://user@host:port") of an address
// with a host: all that the comparison with curl looks at. In the serialised
// form the authority ends where the path begins, so curl finds the same parts
// in every address that starts with it. Empty for an address without a host.
std::string_view origin_of(const url::Url& parsed, std::string_view href) {
    if (!parsed.host) return {};
    std::size_t tail = parsed.path.size();
    if (parsed.query) tail += 1 + parsed.query->size();
    if (parsed.fragment) tail += 1 + parsed.fragment->size();
    return tail < href.size() ? href.substr(0, href.size() - tail) : std::string_view();
}

// The origins curl was found to read alike: a download asks about thousands of
// addresses under one or two of them, and curl's parse of each cost more than
// the transfer's own setup.
class AgreedOrigins {
  public:
    bool contains(std::string_view origin) {
        std::lock_guard lock(mutex_);
        for (const auto& o : origins_) {
            if (o == origin) return true;
        }
        return false;
    }
    // The length of the one that `address` starts with, followed by '/'; 0
    // when there is none.
    std::size_t prefix_of(std::string_view address) {
        std::lock_guard lock(mutex_);
        for (const auto& o : origins_) {
            if (!o.empty() && address.size() > o.size() && address.starts_with(o) &&
                address[o.size()] == '/') {
                return o.size();
            }
        }
        return 0;
    }
    void add(std::string_view origin) {
        std::lock_guard lock(mutex_);
        origins_[next_] = origin;
        next_ = (next_ + 1) % origins_.size();
    }

  private:
    std::mutex mutex_;
    std::array<std::string, 8> origins_;
    std::size_t next_ = 0;
};

AgreedOrigins& agreed_origins() {
    static AgreedOrigins* const origins = new AgreedOrigins();
    return *origins;
}

// A path that both parsers leave exactly as it is: letters, digits, "-._~",
// '/' and %XX escapes (other than of '.'), with no "." or ".." segment. Such
// paths make up the addresses of a download, thousands of them under one
// origin.
bool is_plain_path(std::string_view path) {
    std::size_t segment = 0;  // where the current segment starts
    for (std::size_t i = 0; i <= path.size(); ++i) {
        const char c = i < path.size() ? path[i] : '/';
        if (c == '/') {
            const std::string_view seg = path.substr(segment, i - segment);
            if (seg == "." || seg == "..") return false;
            segment = i + 1;
            continue;
        }
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            continue;
        }
        if (c != '%' || i + 2 >= path.size() || !is_ascii_hex(path[i + 1]) ||
            !is_ascii_hex(path[i + 2])) {
            return false;
        }
        // "%2e" reads as '.', and can make a dot segment.
        if (path[i + 1] == '2' && (path[i + 2] == 'e' || path[i + 2] == 'E')) return false;
        i += 2;
    }
    return true;
}

}  // namespace

bool is_request_form(std::string_view address) {
    const std::size_t origin = agreed_origins().prefix_of(address);
    return origin != 0 && is_plain_path(address.substr(origin + 1));
}

std::optional<std::string> request_address(std::string_view address) {
    if (is_request_form(address)) return std::string(address);
    const auto parsed = url::parse(address);
    if (!parsed) return std::nullopt;
    std::string href = parsed->href();
    const std::string_view origin = origin_of(*parsed, href);
    if (!origin.empty() && agreed_origins().contains(origin)) return href;
    if (!curl_reads_the_same(*parsed, href)) return std::nullopt;
    if (!origin.empty()) agreed_origins().add(origin);
    return href;
}

}  // namespace talmor::http
