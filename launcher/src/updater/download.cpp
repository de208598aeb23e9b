#include "updater/download.h"

#include <curl/curl.h>

#include <charconv>
#include <utility>

#include "base/url.h"
#include "updater/download_attempt.h"
#include "updater/download_part_file.h"
#include "updater/file_hasher.h"
#include "updater/http_policy.h"
#include "updater/paths.h"

namespace talmor::updater {

namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~' || c == '/';
}

std::string_view trim_ascii_space(std::string_view s) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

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

std::filesystem::path with_partial_suffix(const std::filesystem::path& target,
                                          std::string_view suffix) {
    std::string ext = target.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    if (!is_valid_utf8(ext)) ext.clear();
    std::string name = target.stem().string();
    name += '.';
    name += ext;
    name += suffix;
    return target.parent_path() / name;
}

}  // namespace

std::string encode_path(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

bool is_by_crc(const Manifest& manifest) {
    return manifest.layout && *manifest.layout == "by-crc";
}

const GzEntry* gz_entry(const Manifest& manifest, std::string_view path) {
    if (!is_by_crc(manifest)) return nullptr;
    const auto it = manifest.gz.find(path);
    return it == manifest.gz.end() ? nullptr : &it->second;
}

std::string download_url(const Manifest& manifest, std::string_view path, std::string_view crc,
                         bool compressed) {
    std::string out = manifest.url;
    if (!out.ends_with('/')) out += '/';
    if (is_by_crc(manifest)) {
        out += "f/";
        out += crc;
        out += '/';
        out += encode_path(path);
        if (compressed) out += ".gz";
    } else {
        out += encode_path(path);
    }
    return out;
}

UpdateResult<std::shared_ptr<http::Client>> download_client() {
    auto built = client_builder()
                     .connect_timeout(kDownloadConnectTimeout)
                     .read_timeout(kDownloadReadTimeout)
                     .gzip(false)
                     .build();
    if (!built) return err(UpdateError::network(built.error().text()));
    return std::move(built).value();
}

std::filesystem::path partial_path(const std::filesystem::path& target) {
    return with_partial_suffix(target, ".part");
}

std::filesystem::path gz_partial_path(const std::filesystem::path& target) {
    return with_partial_suffix(target, ".gz.part");
}

std::optional<std::uint64_t> content_range_start(const http::Headers& headers) {
    const auto header = headers.get("Content-Range");
    if (!header) return std::nullopt;
    for (const char ch : *header) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    }
    std::string_view v = trim_ascii_space(*header);
    if (!v.starts_with("bytes ")) return std::nullopt;
    v.remove_prefix(6);
    v = trim_ascii_space(v.substr(0, v.find('-')));
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t start = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), start);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return start;
}

UpdateResult<std::string> request_address(std::string_view address) {
    const auto refused = [&] { return err(UpdateError::host_not_allowed(std::string(address))); };
    const auto parsed = url::parse(address);
    if (!parsed) return refused();
    std::string href = parsed->href();

    CURLU* u = curl_url();
    if (u == nullptr) return refused();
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
    if (!same) return refused();
    return href;
}

Pause default_pause() {
    return [](std::chrono::milliseconds d) { return rt::sleep(d); };
}

rt::Task<UpdateResult<void>> download_file(http::Client& client, DownloadSpec spec,
                                           DownloadProgress progress, Pause pause) {
    FileHasher hasher;
    if (part_worth_reading(spec.partial, spec.max_size)) {
        auto read = co_await rt::run_blocking(
            [&] { return hash_existing_part(spec.partial, spec.max_size); });
        if (read) hasher = std::move(read).value();
    }
    co_return co_await download_file(client, std::move(spec), std::move(progress), std::move(pause),
                                     std::move(hasher));
}

rt::Task<UpdateResult<void>> download_file(http::Client& client, DownloadSpec spec,
                                           DownloadProgress progress, Pause pause,
                                           FileHasher existing) {
    auto address = request_address(spec.url);
    if (!address) co_return err(std::move(address).error());
    const std::string url = std::move(address).value();

    FileHasher hasher = std::move(existing);
    std::uint32_t attempts = 0;
    bool restarted = false;
    std::string last_failure;

    for (;;) {
        http::Headers headers;
        const std::uint64_t offset = hasher.bytes();
        if (offset > 0) headers.add("Range", "bytes=" + std::to_string(offset) + "-");
        auto attempt = std::make_shared<Attempt>(spec, url, std::move(hasher), progress);
        attempt->start(client, headers);
        co_await attempt->wait();
        hasher = attempt->take_hasher();
        const Attempt::End end = attempt->end();
        if (end == Attempt::End::Fatal) co_return err(attempt->take_fatal());

        if (end == Attempt::End::Finished || end == Attempt::End::Oversized) {
            const CheckFailure failed =
                end == Attempt::End::Oversized
                    ? CheckFailure::Crc
                    : check_hashes(hasher, spec.expected_crc, spec.expected_sha256);
            if (failed == CheckFailure::None) co_return UpdateResult<void>{};
            // A failed file goes at once; its removal is a single quick call.
            std::error_code ignored;
            std::filesystem::remove(spec.partial, ignored);
            if (hasher.resumed() && !restarted) {
                restarted = true;
                hasher.reset();
                continue;
            }
            if (failed == CheckFailure::Crc) {
                co_return err(UpdateError::crc_mismatch(spec.label, hasher.crc_text(),
                                                        spec.expected_crc.value_or("")));
            }
            co_return err(UpdateError::hash_mismatch(spec.label));
        }

        last_failure = attempt->failure();
        if (attempt->progressed()) {
            attempts = 1;
        } else if (++attempts >= MAX_ATTEMPTS) {
            co_return err(UpdateError::network(last_failure + " (desisti depois de " +
                                               std::to_string(MAX_ATTEMPTS) +
                                               " tentativas sem avancar)"));
        }
        co_await pause(backoff(attempts));
    }
}

}  // namespace talmor::updater
