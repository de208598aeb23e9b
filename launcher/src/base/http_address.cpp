#include "base/http_address.h"

#include <curl/curl.h>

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

}  // namespace

std::optional<std::string> request_address(std::string_view address) {
    const auto parsed = url::parse(address);
    if (!parsed) return std::nullopt;
    std::string href = parsed->href();

    CURLU* u = curl_url();
    if (u == nullptr) return std::nullopt;
    bool same = false;
    if (curl_url_set(u, CURLUPART_URL, href.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        const auto scheme = curl_part(u, CURLUPART_SCHEME);
        const auto user = curl_part(u, CURLUPART_USER);
        const auto password = curl_part(u, CURLUPART_PASSWORD);
        const auto host = curl_part(u, CURLUPART_HOST);
        same = scheme == parsed->scheme && user == parsed->username &&
               password == parsed->password && host == parsed->host.value_or(std::string());
    }
    curl_url_cleanup(u);
    if (!same) return std::nullopt;
    return href;
}

}  // namespace talmor::http
