/*
 * Answers a page command by its name. match looks the name up in kCommands byte for byte, after a
 * switch on its length turns away any name whose length no entry has. route_command then answers
 * register_url, launcher_version and game_installed on the spot, and passes the call, or just its
 * answer, to a start_ function for each of the others. A name not in the table gets the error text
 * "Command <name> not found".
 */
#include "lib/router.h"

#include <sys/stat.h>

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "base/json_writer.h"
#include "lib/commands.h"
#include "talmor/config.h"
#include "updater/paths.h"

namespace talmor {

namespace {

enum class Command {
    play,
    repair_files,
    register_url,
    check_updates,
    apply_updates,
    game_installed,
    launcher_version,
    check_launcher_update,
    apply_launcher_update,
};

struct Entry {
    std::string_view name;
    Command command;
};

// Grouped by name length; within a length, in the order compared.
constexpr std::array<Entry, 9> kCommands = {{
    {"play", Command::play},
    {"repair_files", Command::repair_files},
    {"register_url", Command::register_url},
    {"check_updates", Command::check_updates},
    {"apply_updates", Command::apply_updates},
    {"game_installed", Command::game_installed},
    {"launcher_version", Command::launcher_version},
    {"check_launcher_update", Command::check_launcher_update},
    {"apply_launcher_update", Command::apply_launcher_update},
}};

// Byte-exact match: no trimming, no case folding, no prefix match.
std::optional<Command> match(std::string_view name) {
    // The nine names have lengths 4, 12, 13, 14, 16 and 21; "launch" (6 bytes) is refused here
    // without a scan of the table.
    switch (name.size()) {
        case 4:
        case 12:
        case 13:
        case 14:
        case 16:
        case 21:
            break;
        default:
            return std::nullopt;
    }
    for (const auto& e : kCommands) {
        if (e.name.size() == name.size() && e.name == name) return e.command;
    }
    return std::nullopt;
}

// True only when stat succeeds on the client executable under the game directory and finds a
// regular file; a missing file or a directory of that name gives false.
bool game_installed() {
    const auto exe = updater::game_dir() / config::kClientExeName;
    struct stat st {};
    return ::stat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void route_command(CommandCall call) {
    const auto command = match(call.name);
    if (!command) {
        // The answer is moved out and the error text is built from the name before the call is
        // cleared, so the rest of the call is released before the answer runs.
        auto answer = std::move(call.answer);
        std::string text = "Command " + call.name + " not found";
        call = {};
        answer(err(std::move(text)));
        return;
    }
    switch (*command) {
        case Command::register_url:
            call.answer(json::quote(config::kRegisterUrl));
            return;
        case Command::launcher_version:
            call.answer(json::quote(config::kVersion));
            return;
        case Command::game_installed:
            call.answer(std::string(game_installed() ? "true" : "false"));
            return;
        case Command::check_updates:
            start_check_updates(std::move(call));
            return;
        case Command::repair_files:
            start_repair_files(std::move(call.answer));
            return;
        case Command::apply_updates:
            start_apply_updates(std::move(call));
            return;
        case Command::check_launcher_update:
            start_check_launcher_update(std::move(call.answer));
            return;
        case Command::apply_launcher_update:
            start_apply_launcher_update(std::move(call));
            return;
        case Command::play:
            start_play(std::move(call));
            return;
    }
}

}  // namespace talmor
