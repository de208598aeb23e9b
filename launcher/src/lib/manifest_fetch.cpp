#include "lib/manifest_fetch.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "base/page_buffer.h"
#include "base/url.h"
#include "base/utf8.h"
#include "lib/log.h"
#include "talmor/config.h"
#include "updater/http_policy.h"

// g++ 12 reports asio's coroutine frame allocation (its own operator new and the
// matching sized operator delete) as mismatched once the frames are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace talmor {

using updater::is_retried_status;
using updater::Manifest;
using updater::MAX_ATTEMPTS;
using updater::UpdateError;
using updater::UpdateResult;

namespace {

std::string gave_up(const std::string& last) {
    return last + " (desisti depois de " + std::to_string(MAX_ATTEMPTS) + " tentativas)";
}

void write_log(const FetchHooks& hooks, std::string_view tag, std::string_view message) {
    if (hooks.log) {
        hooks.log(tag, message);
    } else {
        append_log(tag, message);
    }
}

// What the HTTP client is given for the address: the WHATWG parser's
// serialisation, as for the downloads, so that surrounding blanks, a line
// break or "http:host" read the way the rest of the launcher reads them. An
// address that does not parse goes as written and fails in the client.
std::string request_address(const std::string& address) {
    const auto parsed = url::parse(address);
    return parsed ? parsed->href() : address;
}

// How the reading of a body ended.
struct Body {
    PageBuffer bytes;                   // the whole body, when neither below
    std::optional<http::Error> broken;  // it broke off or does not decode
    bool too_long = false;              // it is longer than the limit
};

// The body in memory, up to `limit` bytes. Past the limit the reading stops
// and the caller drops the response, which ends the transfer.
rt::Task<Body> read_body(http::Response& response, std::uint64_t limit) {
    Body out;
    if (response.content_length() && *response.content_length() > limit) {
        out.too_long = true;
        co_return out;
    }
    // Room for the stated length at once (pages that are never written cost
    // nothing); growth moves the pages without a copy.
    if (response.content_length()) {
        (void)out.bytes.reserve(static_cast<std::size_t>(*response.content_length()));
    }
    for (;;) {
        auto piece = co_await response.next_chunk();
        if (!piece) {
            out.broken = std::move(piece).error();
            co_return out;
        }
        if (!piece.value()) co_return out;
        const std::string& bytes = **piece;
        if (bytes.size() > limit - out.bytes.size()) {
            out.too_long = true;
            out.bytes = {};
            co_return out;
        }
        if (!out.bytes.append(bytes)) throw std::bad_alloc();
    }
}

}  // namespace

ManifestSource manifest_source(const char* env_value) {
    if (env_value == nullptr) return {std::string(config::kDefaultManifestUrl), false};
    if (!is_valid_utf8(env_value)) return {std::string(config::kDefaultManifestUrl), true};
    return {std::string(env_value), true};
}

ManifestSource manifest_source_from_environment() {
    return manifest_source(std::getenv(config::kEnvManifestUrl));
}

rt::Task<UpdateResult<http::Response>> get_with_retries(http::Client& client,
                                                        const std::string& address,
                                                        const FetchHooks& hooks) {
    std::string last;
    for (std::uint32_t attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
        auto response = co_await client.get(address);
        if (!response) {
            last = response.error().text();
        } else {
            const int status = response->status();
            if (status >= 200 && status <= 299) co_return std::move(response).value();
            if (!is_retried_status(status)) {
                co_return err(
                    UpdateError::network("HTTP " + http::status_text(status) + " em " + address));
            }
            last = "HTTP " + http::status_text(status);
        }
        // The response (if any) is dropped here, before the pause.
        if (attempt < MAX_ATTEMPTS) co_await hooks.pause(updater::backoff(attempt));
    }
    co_return err(UpdateError::network(gave_up(last)));
}

rt::Task<UpdateResult<Manifest>> fetch_remote_manifest(std::string address, bool override_flag,
                                                       const FetchHooks& hooks) {
    auto built = updater::client_builder()
                     .connect_timeout(kManifestConnectTimeout)
                     .read_timeout(hooks.read_timeout)
                     .gzip(true)
                     .build();
    if (!built) co_return err(UpdateError::network(built.error().text()));
    http::Client& client = **built;

    const std::string request = request_address(address);
    std::string last;
    for (std::uint32_t attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
        auto response = co_await get_with_retries(client, request, hooks);
        if (!response) co_return err(std::move(response).error());
        Body body = co_await read_body(*response, hooks.body_limit);
        if (body.too_long) {
            co_return err(UpdateError::network("a lista de arquivos passou do limite de " +
                                               std::to_string(hooks.body_limit) + " bytes em " +
                                               request));
        }
        if (body.broken) {
            last = "a lista de arquivos parou no meio: " + body.broken->text();
        } else {
            auto manifest = hooks.parse
                                ? hooks.parse(body.bytes.view(), override_flag)
                                : updater::parse_manifest(std::move(body.bytes), override_flag);
            if (manifest) co_return std::move(manifest).value();
            const auto* bad = manifest.error().get<updater::kind::BadResponse>();
            if (bad == nullptr) co_return err(std::move(manifest).error());
            last = bad->reason;
        }
        if (attempt < MAX_ATTEMPTS) co_await hooks.pause(updater::backoff(attempt));
    }
    co_return err(UpdateError::bad_response(gave_up(last)));
}

ManifestCache::ManifestCache(FetchHooks hooks) : hooks_(std::move(hooks)) {}

rt::Task<UpdateResult<SharedManifest>> ManifestCache::fetch() {
    // Held until the return: across every request, every pause and the log write.
    auto guard = co_await lock_.lock();

    // The entry serves only the address it was fetched from (the address is
    // fixed for a process that runs the launcher; a test process fetches from
    // one server after another).
    const ManifestSource source = manifest_source_from_environment();
    if (entry_ && entry_->address == source.address &&
        entry_->override_flag == source.override_flag &&
        hooks_.now() - entry_->fetched_at < kManifestCacheLifetime) {
        co_return entry_->manifest;
    }

    auto fetched = co_await fetch_remote_manifest(source.address, source.override_flag, hooks_);
    if (!fetched) {
        write_log(hooks_, "manifest", fetched.error().message());
        co_return err(std::move(fetched).error());
    }
    if (fetched->launcher_skip_reason) {
        write_log(hooks_, "auto-update",
                  "bloco do launcher ignorado: " + *fetched->launcher_skip_reason);
    }
    auto manifest = std::make_shared<const Manifest>(std::move(fetched).value());
    entry_ = Entry{hooks_.now(), source.address, source.override_flag, manifest};
    co_return manifest;
}

ManifestCache& manifest_cache() {
    static ManifestCache* const cache = new ManifestCache();
    return *cache;
}

rt::Task<UpdateResult<SharedManifest>> fetch_manifest() {
    return manifest_cache().fetch();
}

}  // namespace talmor
