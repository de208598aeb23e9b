#include "updater/manifest_fetch.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "base/page_buffer.h"
#include "base/url.h"
#include "base/utf8.h"
#include "talmor/config.h"
#include "updater/http_policy.h"

namespace talmor::updater {

namespace {

std::string gave_up(const std::string& last) {
    return last + " (desisti depois de " + std::to_string(MAX_ATTEMPTS) + " tentativas)";
}

// What the HTTP client is given for the address: the WHATWG parser's
// serialisation, as for the downloads, so that surrounding blanks, a line
// break or "http:host" read the way the rest of the launcher reads them. An
// address that does not parse goes as written and fails in the client.
std::string fetch_address(const std::string& address) {
    const auto parsed = url::parse(address);
    return parsed ? parsed->href() : address;
}

// One answer to the manifest request: its status and its body, taken in the
// client's receive path straight into pages of its own (no copy on the way,
// nothing queued beside it), up to a limit. Past the limit the sink stops the
// transfer.
class BodyPages : public http::BodySink {
  public:
    explicit BodyPages(std::uint64_t limit) : limit_(limit) {}

    bool on_head(const http::Head& head) override {
        status_ = head.status;
        if (status_ < 200 || status_ > 299) return false;  // no body wanted
        if (head.content_length && *head.content_length > limit_) {
            too_long_ = true;
            return false;
        }
        // Room for the stated length at once (pages that are never written
        // cost nothing); growth moves the pages without a copy.
        if (head.content_length)
            (void)bytes_.reserve(static_cast<std::size_t>(*head.content_length));
        return true;
    }

    Take on_data(std::string_view piece) override {
        if (piece.size() > limit_ - bytes_.size()) {
            too_long_ = true;
            bytes_ = {};
            return Take::Stop;
        }
        if (!bytes_.append(piece)) {
            out_of_memory_ = true;
            bytes_ = {};
            return Take::Stop;
        }
        return Take::Accept;
    }

    void on_end(std::optional<http::Error> error) override {
        std::function<void()> w;
        {
            std::lock_guard lock(mutex_);
            error_ = std::move(error);
            done_ = true;
            w = std::exchange(waiter_, nullptr);
        }
        if (w) http::defer_wake(std::move(w));
    }

    // Until on_end has been called; everything below is read after it.
    rt::Task<void> wait() {
        return rt::wait_until(mutex_, waiter_, [this] { return done_; });
    }

    // 0 when no answer came.
    int status() const { return status_; }
    bool too_long() const { return too_long_; }
    bool out_of_memory() const { return out_of_memory_; }
    const std::optional<http::Error>& error() const { return error_; }
    PageBuffer& bytes() { return bytes_; }

  private:
    const std::uint64_t limit_;
    int status_ = 0;
    bool too_long_ = false;
    bool out_of_memory_ = false;
    PageBuffer bytes_;
    std::mutex mutex_;
    bool done_ = false;
    std::optional<http::Error> error_;
    std::function<void()> waiter_;
};

// How one pass of the fetch ended.
struct Answer {
    std::optional<PageBuffer> body;     // the whole body of a 200-299 answer
    std::optional<http::Error> broken;  // its body broke off or does not decode
    bool too_long = false;              // its body is longer than the limit
};

// Sends GET requests for `address` until one answers 200-299 and takes its
// body into pages of its own as it arrives: no answer, 408, 429 and 500-599
// are retried up to MAX_ATTEMPTS attempts with back-off pauses; any other
// status fails at once with "HTTP {status} em {address}".
rt::Task<UpdateResult<Answer>> fetch_with_retries(http::Client& client, const std::string& address,
                                                  const FetchEnv& env) {
    std::string last;
    for (std::uint32_t attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
        auto sink = std::make_shared<BodyPages>(env.body_limit);
        auto started = client.fetch(address, http::Headers{}, sink);
        if (!started) {
            last = started.error().text();
        } else {
            co_await sink->wait();
            const int status = sink->status();
            if (sink->out_of_memory()) throw std::bad_alloc();
            if (status == 0) {
                last = sink->error() ? sink->error()->text() : std::string("no answer");
            } else if (status >= 200 && status <= 299) {
                Answer answer;
                if (sink->too_long()) {
                    answer.too_long = true;
                } else if (sink->error()) {
                    answer.broken = sink->error();
                } else {
                    answer.body = std::move(sink->bytes());
                }
                co_return answer;
            } else if (!is_retried_status(status)) {
                co_return err(
                    UpdateError::network("HTTP " + http::status_text(status) + " em " + address));
            } else {
                last = "HTTP " + http::status_text(status);
            }
        }
        if (attempt < MAX_ATTEMPTS) co_await env.pause(backoff(attempt));
    }
    co_return err(UpdateError::network(gave_up(last)));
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

rt::Task<UpdateResult<Manifest>> fetch_remote_manifest(std::string address, bool override_flag,
                                                       const FetchEnv& env) {
    auto built = client_builder()
                     .connect_timeout(kManifestConnectTimeout)
                     .read_timeout(env.read_timeout)
                     .gzip(true)
                     .build();
    if (!built) co_return err(UpdateError::network(built.error().text()));
    http::Client& client = **built;

    const std::string request = fetch_address(address);
    std::string last;
    for (std::uint32_t attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
        auto answer = co_await fetch_with_retries(client, request, env);
        if (!answer) co_return pass_on(answer);
        if (answer->too_long) {
            co_return err(UpdateError::network("a lista de arquivos passou do limite de " +
                                               std::to_string(env.body_limit) + " bytes em " +
                                               request));
        }
        if (answer->broken) {
            last = "a lista de arquivos parou no meio: " + answer->broken->text();
        } else {
            PageBuffer& body = *answer->body;
            auto manifest = env.parse ? env.parse(body.view(), override_flag)
                                      : parse_manifest(std::move(body), override_flag);
            if (manifest) co_return std::move(manifest).value();
            const auto* bad = manifest.error().get<kind::BadResponse>();
            if (bad == nullptr) co_return pass_on(manifest);
            last = bad->reason;
        }
        if (attempt < MAX_ATTEMPTS) co_await env.pause(backoff(attempt));
    }
    co_return err(UpdateError::bad_response(gave_up(last)));
}

ManifestCache::ManifestCache(FetchEnv env) : env_(std::move(env)) {}

rt::Task<UpdateResult<SharedManifest>> ManifestCache::fetch() {
    // Held until the return: across every request, every pause and the log write.
    auto guard = co_await lock_.lock();

    // The entry serves only the address it was fetched from (the address is
    // fixed for a process that runs the launcher; a test process fetches from
    // one server after another).
    const ManifestSource source = manifest_source_from_environment();
    if (entry_ && entry_->address == source.address &&
        entry_->override_flag == source.override_flag &&
        env_.now() - entry_->fetched_at < kManifestCacheLifetime) {
        co_return entry_->manifest;
    }

    auto fetched = co_await fetch_remote_manifest(source.address, source.override_flag, env_);
    if (!fetched) {
        if (env_.log) env_.log("manifest", fetched.error().message());
        co_return pass_on(fetched);
    }
    if (fetched->launcher_skip_reason) {
        if (env_.log)
            env_.log("auto-update",
                     "bloco do launcher ignorado: " + *fetched->launcher_skip_reason);
    }
    auto manifest = std::make_shared<const Manifest>(std::move(fetched).value());
    entry_ = Entry{env_.now(), source.address, source.override_flag, manifest};
    co_return manifest;
}

ManifestCache& manifest_cache() {
    static ManifestCache* const cache = new ManifestCache();
    return *cache;
}

rt::Task<UpdateResult<SharedManifest>> fetch_manifest() {
    return manifest_cache().fetch();
}

}  // namespace talmor::updater
