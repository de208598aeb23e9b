// The launcher's self-update: is a newer launcher offered, and replacing the
// running executable with it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_handle.h"
#include "base/os.h"
#include "base/process.h"
#include "base/runtime.h"
#include "updater/download.h"
#include "updater/error.h"
#include "updater/manifest.h"

namespace talmor::updater {

// The numeric pieces of a version text, split at ".", "-" and "+"; a piece that
// is not a decimal number from 0 to 4294967295 counts 0.
std::vector<std::uint32_t> version_pieces(std::string_view version);

// True when `remote` is a newer version than `local`, piece by piece, a missing
// piece counting 0.
bool is_newer_version(std::string_view remote, std::string_view local);

// The answer of check_launcher_update: JSON null, or {"version": …} with the
// offered version as written when it is newer than this launcher.
std::string launcher_update_answer(const Manifest& manifest);

// Moves `from` over `to` (rename), replacing a file of that name.
Result<void, IoError> move_over(const std::filesystem::path& from, const std::filesystem::path& to);

struct SelfUpdateEnv {
    // The running executable's path; empty: the real one (launcher_exe, read
    // once per process, so that every attempt acts on the same files).
    std::filesystem::path exe;
    // The pause between download attempts.
    Pause pause = default_pause();
    // Where the failures that are UpdateErrors are written, under "auto-update".
    LogLine log = default_log();
    // Starts the new launcher.
    std::function<Result<pid_t, IoError>(const SpawnRequest&)> spawn = spawn_detached;
    // The swap's moves: the executable aside, the new one into place, and the
    // previous one back when that fails.
    std::function<Result<void, IoError>(const std::filesystem::path&, const std::filesystem::path&)>
        move = move_over;
};

// Downloads the manifest's launcher into the ".new" sibling of the executable,
// swaps the two executables, starts the new one and asks the application to
// exit. Nothing happens when the manifest offers no launcher. A failure is the
// text the page is answered with. Every failure of the download and the swap is
// an UpdateError and is logged under "auto-update" first; the two around them
// (the executable's own path not found, the new launcher not started) are plain
// texts and are not.
rt::Task<Result<void, std::string>> apply_launcher_update(const Manifest& manifest, AppHandle& app,
                                                          SelfUpdateEnv env);
// (No defaulted argument on a coroutine: see rt::Task.)
inline rt::Task<Result<void, std::string>> apply_launcher_update(const Manifest& manifest,
                                                                 AppHandle& app) {
    return apply_launcher_update(manifest, app, SelfUpdateEnv{});
}

}  // namespace talmor::updater
