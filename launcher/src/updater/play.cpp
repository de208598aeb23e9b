#include "updater/play.h"

#include <filesystem>
#include <utility>

#include "base/files.h"
#include "base/process.h"
#include "base/window_probe.h"
#include "talmor/config.h"
#include "updater/check_cache.h"
#include "updater/error.h"
#include "updater/paths.h"

namespace talmor::updater {
namespace {

// The message for a missing client: the check cache tells whether the last
// check saw it (then something removed it since) or it never was there.
std::string missing_client_message(const std::filesystem::path& dir) {
    const std::string label(config::kClientExeName);
    const CheckCache cache = read_check_cache(dir);
    if (cache.contains(label)) return UpdateError::removed_by_antivirus(label).message();
    return "Nao encontrei o " + label + " em " + dir.string() + ". Use o Reparar antes de jogar.";
}

std::string start_failure_message(const IoError& error) {
    if (error.is_not_found() || error.is_permission_denied()) {
        return UpdateError::blocked_by_windows(std::string(config::kClientExeName)).message();
    }
    return "Nao consegui abrir o jogo: " + error.text();
}

}  // namespace

bool PlayEnv::game_window_shown(std::uint32_t pid) {
    WindowProbe probe{pid, false};
    search_windows(probe);
    return probe.found;
}

rt::Task<Result<void, std::string>> play(std::shared_ptr<AppHandle> app, PlayEnv env) {
    const std::filesystem::path dir = game_dir();
    const std::filesystem::path exe = dir / config::kClientExeName;

    // An existing regular file, links followed; anything else (missing, a folder,
    // an entry whose attributes cannot be read) counts as missing.
    if (!is_regular_file_following_links(exe)) {
        std::string message = missing_client_message(dir);
        if (env.log) env.log(kPlayLogTag, message);
        co_return err(std::move(message));
    }

    auto started = spawn_detached({exe, dir, config::kEnvLauncher, std::string(kLauncherEnvValue)});
    if (!started.ok()) {
        const std::string os_text = started.error().text();
        std::string message = start_failure_message(started.error());
        if (env.log) env.log(kPlayLogTag, message + " (" + os_text + ")");
        co_return err(std::move(message));
    }
    const auto pid = static_cast<std::uint32_t>(*started);

    // From here on nothing fails: the watch ends with the client's window or at
    // the deadline, and the launcher closes either way. A client that ends
    // before showing a window is not noticed.
    const rt::Clock::time_point deadline = env.now() + kGameWindowWait;
    while (env.now() < deadline) {
        if (env.window_shown(pid)) break;
        co_await rt::sleep(kGameWindowPoll);
    }

    app->emit("game-ready", "null");
    co_await rt::sleep(kExitPause);
    app->request_exit(0);
    co_return Result<void, std::string>{};
}

}  // namespace talmor::updater
