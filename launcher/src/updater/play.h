// The body of the page command `play`: start the game client, wait for its
// first visible window, tell the page, and close the launcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/app_handle.h"
#include "base/result.h"
#include "base/runtime.h"
#include "updater/env.h"

namespace talmor::updater {

inline constexpr std::string_view kPlayLogTag = "jogar";
inline constexpr std::string_view kLauncherEnvValue = "1";
// The longest wait for the client's window, from its start.
inline constexpr std::chrono::seconds kGameWindowWait{90};
// The pause between two window searches.
inline constexpr std::chrono::milliseconds kGameWindowPoll{200};
// The pause between "game-ready" and the exit request.
inline constexpr std::chrono::milliseconds kExitPause{350};

// What `play` takes from its surroundings; the defaults are the real ones.
struct PlayEnv {
    // The monotonic clock that the wait for the window is measured with.
    Clock now = default_clock();
    LogLine log = default_log();
    // One window search: whether a visible top-level window of `pid` is shown.
    std::function<bool(std::uint32_t pid)> window_shown = game_window_shown;

    static bool game_window_shown(std::uint32_t pid);
};

// Starts "otclient.exe" from the game directory and watches for its window.
// Fails with the player's message (also logged under "jogar") when the client
// is missing or cannot be started; from the start on it always ends with
// "game-ready", the exit request with code 0, and success.
rt::Task<Result<void, std::string>> play(std::shared_ptr<AppHandle> app, PlayEnv env);
// (No defaulted argument on a coroutine: see rt::Task.)
inline rt::Task<Result<void, std::string>> play(std::shared_ptr<AppHandle> app) {
    return play(std::move(app), PlayEnv{});
}

}  // namespace talmor::updater
