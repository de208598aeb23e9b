// The manifest fetch: the only way the command bodies obtain the service's
// manifest. A process-wide cache serves the last verified manifest for
// kManifestCacheLifetime behind an asynchronous lock that is held for the whole fetch, retries
// and pauses included; otherwise the manifest is fetched with two nested retry
// loops, verified by parse_manifest, logged on failure and cached on success.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/runtime.h"
#include "updater/env.h"
#include "updater/error.h"
#include "updater/manifest.h"

namespace talmor::updater {

inline constexpr std::chrono::seconds kManifestCacheLifetime{60};
inline constexpr std::chrono::seconds kManifestConnectTimeout{15};
inline constexpr std::chrono::seconds kManifestReadTimeout{30};

// The most bytes of a manifest body the fetch holds: a stated length past it
// is not read, and the reading stops once the bytes taken in (as they arrive,
// or as they decode from gzip) pass it. A manifest of 200,000 files with paths
// of 52 bytes is 27 MB, or 44 MB in the "by-crc" layout with a gzip form for
// every file; the limit leaves room for files and paths several times as many
// and as long, while an endless or gzip-bombed body costs at most about 1.5
// times the limit in memory (the buffer doubles up to it), wherever the
// process runs.
inline constexpr std::uint64_t kManifestBodyLimit = std::uint64_t{256} << 20;

// What the fetch takes from its surroundings. The defaults are the real ones;
// tests replace them to control time, observe the pauses and the log, and
// verify with a key of their own.
struct FetchEnv {
    // The monotonic clock of the cache.
    Clock now = default_clock();
    // The back-off pause.
    Pause pause = default_pause();
    LogLine log = default_log();
    // Reads and verifies a body; empty: parse_manifest.
    std::function<UpdateResult<Manifest>(std::string_view, bool)> parse;
    // Read time-out of the fetch's HTTP client.
    std::chrono::milliseconds read_timeout = kManifestReadTimeout;
    // The most bytes of a body.
    std::uint64_t body_limit = kManifestBodyLimit;
};

// The address to fetch and the override flag, from the value of
// TALMOR_MANIFEST_URL (nullptr when the variable is absent): the value verbatim
// when it is valid UTF-8, else the default address; the flag is on whenever the
// variable is present.
struct ManifestSource {
    std::string address;
    bool override_flag = false;
};
ManifestSource manifest_source(const char* env_value);
ManifestSource manifest_source_from_environment();

// Builds the fetch's client and fetches until parse_manifest accepts a body: a
// body that breaks off or is no well-formed manifest is fetched again, up to
// MAX_ATTEMPTS passes; a refused signature or download host fails at once, and
// so does a body longer than env.body_limit ("a lista de arquivos passou do
// limite de {limit} bytes em {address}").
// The client is given the address as the WHATWG URL parser serialises it, or
// as written when it does not parse.
rt::Task<UpdateResult<Manifest>> fetch_remote_manifest(std::string address, bool override_flag,
                                                       const FetchEnv& env);

// One cache with its lock. The process has one (manifest_cache()); tests make
// their own with their own env.
class ManifestCache {
  public:
    explicit ManifestCache(FetchEnv env = {});

    // The fetch_manifest algorithm on this cache.
    rt::Task<UpdateResult<SharedManifest>> fetch();

  private:
    struct Entry {
        rt::Clock::time_point fetched_at;
        std::string address;  // what it was fetched from, and with which flag
        bool override_flag = false;
        SharedManifest manifest;
    };

    FetchEnv env_;
    rt::AsyncMutex lock_;
    std::optional<Entry> entry_;  // guarded by lock_
};

// The process-wide cache, created on first use.
ManifestCache& manifest_cache();

// The verified manifest, from the cache while it is younger than
// kManifestCacheLifetime and was fetched from the same address, else fetched.
// Failures are logged under "manifest" and never cached.
rt::Task<UpdateResult<SharedManifest>> fetch_manifest();

}  // namespace talmor::updater
