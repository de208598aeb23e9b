// Placing one game file: download (or download and decompress), verify, and move
// the verified partial file over its target, with the player-facing reading of
// a failed placement.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/http.h"
#include "base/os.h"
#include "base/runtime.h"
#include "updater/download.h"
#include "updater/download_part_file.h"
#include "updater/download_place.h"
#include "updater/error.h"
#include "updater/manifest.h"

namespace talmor::updater {

// A failed move or reopening of a placed file: not found → RemovedByAntivirus
// (label), permission denied → BlockedByWindows (label), else Disk (path, error).
UpdateError placement_error(std::string label, const std::filesystem::path& path, IoError error);

// Downloads and verifies the game file `path` (as listed) under `game_dir` into
// its partial file, adding every chunk it writes to `byte_counter`; the move
// into place is the caller's (commit_batch, Placer). The partial file's
// write-back has been started. A partial file that already holds the verified
// file (left by a run that ended between its sync and its move) is taken as it
// is, without a request. The partial file's name is one that no path of
// `listed` takes. With `look_at_target` (another launcher may just have placed
// it), a target that already has the manifest's size and hashes is taken as it
// is (Placement::in_place), without a request. `game_dir` (like `manifest` and
// `listed`) must outlive the call.
rt::Task<UpdateResult<Placement>> fetch_one(http::Client& client, const Manifest& manifest,
                                            const ListedPartNames& listed,
                                            const std::filesystem::path& game_dir, std::string path,
                                            std::atomic<std::uint64_t>& byte_counter, Pause pause,
                                            bool look_at_target);

// Downloads, verifies and places the game file `path` (as listed) under
// `game_dir`, adding every chunk it writes to `byte_counter`. After a failure the
// target is unchanged: the move is the last step that writes it. Where the
// manifest states a size (0 included), a partial file growing past it ends the
// download as a failed check; so does a gzip form growing past the largest
// that could decode to that size (gzip_bound), or past its own stated size.
rt::Task<UpdateResult<void>> install_one(http::Client& client, const Manifest& manifest,
                                         std::filesystem::path game_dir, std::string path,
                                         std::atomic<std::uint64_t>& byte_counter, Pause pause);
// (No defaulted argument on a coroutine: see rt::Task.)
inline rt::Task<UpdateResult<void>> install_one(http::Client& client, const Manifest& manifest,
                                                std::filesystem::path game_dir, std::string path,
                                                std::atomic<std::uint64_t>& byte_counter) {
    return install_one(client, manifest, std::move(game_dir), std::move(path), byte_counter,
                       default_pause());
}

}  // namespace talmor::updater
