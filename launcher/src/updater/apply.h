// Applying updates: the download phase that installs every listed file (largest
// first, a bounded number at a time, with progress events on a fixed schedule
// and after each finished file), the presence check, the deletion of
// retired files and the command body that strings them together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.h"
#include "base/runtime.h"
#include "updater/apply_delete.h"
#include "updater/download.h"
#include "updater/env.h"
#include "updater/error.h"
#include "updater/manifest.h"
#include "updater/paths.h"

namespace talmor::updater {

inline constexpr std::size_t kDownloadLimit = 24;
inline constexpr std::size_t kDownloadLimitByCrc = 128;
inline constexpr std::chrono::milliseconds kProgressPeriod{250};

// The payload of "update-progress".
struct UpdateProgress {
    std::uint64_t current = 0;  // downloads finished successfully
    std::uint64_t total = 0;    // entries listed
    std::string file;           // the finished entry as listed; "" on a timer tick
    std::uint64_t bytes_per_sec = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
};

// {"current","total","file","bytes_per_sec","bytes_done","bytes_total"}, in that order.
std::string to_json(const UpdateProgress& p);

// Sends "update-progress"; a failure to send is ignored.
void emit_progress(AppHandle& app, const UpdateProgress& p);

// The bytes a download of `path` fetches: the size of its compressed form in the
// "by-crc" layout when there is one, else its manifest size, else 0.
std::uint64_t download_size(const Manifest& manifest, std::string_view path);

// Sorts `files` into the download order: larger download_size first, then by
// text, byte by byte (a prefix first).
void sort_download_order(std::vector<std::string>& files, const Manifest& manifest);

// The average speed: `bytes` over `elapsed` (at least 1 ms), truncated and
// saturated to an unsigned 64-bit number.
std::uint64_t bytes_per_sec(std::uint64_t bytes, std::chrono::nanoseconds elapsed);

// The download phase: installs every entry of `files` through one download
// client, at most kDownloadLimit (kDownloadLimitByCrc in the "by-crc" layout) at
// a time, the largest first;
// then checks that every listed file is present. The first failure in order of
// completion is the phase's error; the other downloads still run to their end.
rt::Task<UpdateResult<void>> download_all(AppHandle& app, const Manifest& manifest,
                                          std::filesystem::path game_dir,
                                          std::vector<std::string> files, Pause pause);
// With `look_at_targets`, each target that already holds the manifest's file
// is taken as it is, without a request (after waiting for another writer).
// Each distinct joined path is fetched once however often it is listed; every
// entry still counts in the progress events.
rt::Task<UpdateResult<void>> download_all(AppHandle& app, const Manifest& manifest,
                                          std::filesystem::path game_dir,
                                          std::vector<std::string> files, Pause pause,
                                          bool look_at_targets);
// (No defaulted argument on a coroutine: see rt::Task.)
inline rt::Task<UpdateResult<void>> download_all(AppHandle& app, const Manifest& manifest,
                                                 std::filesystem::path game_dir,
                                                 std::vector<std::string> files) {
    return download_all(app, manifest, std::move(game_dir), std::move(files), default_pause());
}

using ManifestFetch = std::function<rt::Task<UpdateResult<SharedManifest>>()>;

// What the command body takes from its surroundings; the application passes the
// manifest fetch.
struct ApplyEnv {
    ManifestFetch fetch;  // fetch_manifest (logs its own failures)
    LogLine log = default_log();
    std::function<std::filesystem::path()> game_dir = [] { return updater::game_dir(); };
    Pause pause = default_pause();
};

// The log line of a writer that finds the game folder held by another.
inline constexpr std::string_view kWaitingForFolder =
    "outro launcher esta atualizando a pasta do jogo; esperando ele terminar";

// Everything after the manifest fetch, holding the game folder's lock
// (GameFolderLock; after waiting for another writer, logged as
// kWaitingForFolder under "download", the targets are looked at first): the
// download phase (its failure logged under "download"), the deletion step and
// "files-deleted" when anything was removed or refused. A game folder that
// cannot be opened for its lock is Disk on the folder.
rt::Task<UpdateResult<void>> apply_fetched(AppHandle& app, const Manifest& manifest,
                                           std::filesystem::path game_dir,
                                           std::vector<std::string> files, LogLine log,
                                           Pause pause);
inline rt::Task<UpdateResult<void>> apply_fetched(AppHandle& app, const Manifest& manifest,
                                                  std::filesystem::path game_dir,
                                                  std::vector<std::string> files, LogLine log) {
    return apply_fetched(app, manifest, std::move(game_dir), std::move(files), std::move(log),
                         default_pause());
}

// The body of the command apply_updates with its argument "files": fetches the
// manifest, resolves the game directory and runs apply_fetched. Success answers
// null; an error answers its message.
rt::Task<UpdateResult<void>> apply_updates(std::shared_ptr<AppHandle> app,
                                           std::vector<std::string> files, ApplyEnv env);

}  // namespace talmor::updater
