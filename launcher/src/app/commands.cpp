/*
 * Binds each page command name to its reply mode and body in one constant table, checks at compile
 * time that no name repeats, and looks commands up by exact name. The bodies stay thin: they read
 * arguments from the call, fetch the manifest or call into the updater, and turn a failure into an
 * error answer and a success into a JSON value, often the literal null. Bodies written with return
 * instead of co_return hand another task over directly.
 */
#include "app/commands.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "app/commands_args.h"
#include "app/commands_check.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "talmor/config.h"
#include "updater/apply.h"
#include "updater/manifest_fetch.h"
#include "updater/paths.h"
#include "updater/play.h"
#include "updater/self_update.h"

namespace talmor {

namespace {
namespace body {

// Answered at once.

rt::Task<CommandAnswer> register_url(CommandCall) {
    co_return json::quote(config::kRegisterUrl);
}

rt::Task<CommandAnswer> launcher_version(CommandCall) {
    co_return json::quote(config::kVersion);
}

// An existing regular file, links followed; a folder, a dangling link or an
// error reading the metadata count as not installed. Looked at on every call.
rt::Task<CommandAnswer> game_installed(CommandCall) {
    const auto exe = updater::game_dir() / config::kClientExeName;
    const bool installed = is_regular_file_following_links(exe);
    // Answered as the bare JSON literal true or false, not as a quoted string.
    co_return std::string(installed ? "true" : "false");
}

// Run as tasks. repair_files and check_launcher_update take nothing from the
// call, which is released as soon as their task has started.

rt::Task<CommandAnswer> check_updates(CommandCall call) {
    // Not a coroutine: only the app handle is moved out of the call, and the rest of the call is
    // dropped when this returns.
    return talmor::check_updates(std::move(call.app));
}

rt::Task<CommandAnswer> repair_files(CommandCall) {
    return talmor::repair_files();
}

rt::Task<CommandAnswer> apply_updates(CommandCall call) {
    // A missing key, arguments that are not JSON or a non-string element come back as a finished
    // error text, passed on unchanged.
    auto files = read_string_list_arg(call.args_json, "apply_updates", "files");
    if (!files) co_return pass_on(files);
    updater::ApplyEnv env;
    // apply_updates is handed the manifest fetch as a callable in env instead of a manifest
    // fetched here.
    env.fetch = [] { return updater::fetch_manifest(); };
    auto applied = co_await updater::apply_updates(call.app, std::move(files).value(), env);
    if (!applied) co_return err(applied.error().message());
    co_return std::string("null");
}

// A coroutine of its own, so check_launcher_update can return this task without keeping the call;
// **fetched unwraps the result and then the shared manifest.
rt::Task<CommandAnswer> launcher_update_offered() {
    auto fetched = co_await updater::fetch_manifest();
    if (!fetched) co_return err(fetched.error().message());
    co_return updater::launcher_update_answer(**fetched);
}

rt::Task<CommandAnswer> check_launcher_update(CommandCall) {
    return launcher_update_offered();
}

rt::Task<CommandAnswer> apply_launcher_update(CommandCall call) {
    auto fetched = co_await updater::fetch_manifest();
    if (!fetched) co_return err(fetched.error().message());
    // Kept in a local so the manifest stays owned across the suspension while
    // apply_launcher_update works on a reference to it.
    const updater::SharedManifest manifest = std::move(fetched).value();
    auto updated = co_await updater::apply_launcher_update(*manifest, *call.app);
    if (!updated) co_return pass_on(updated);
    co_return std::string("null");
}

rt::Task<CommandAnswer> play(CommandCall call) {
    // The app handle is moved into play, so call.app is empty after this line.
    auto played = co_await updater::play(std::move(call.app));
    if (!played) co_return pass_on(played);
    co_return std::string("null");
}

}  // namespace body

// The three at_once rows are the bodies that never co_await; every other row is started as a task.
constexpr Command kCommands[] = {
    {"check_launcher_update", Reply::by_task, body::check_launcher_update},
    {"apply_launcher_update", Reply::by_task, body::apply_launcher_update},
    {"check_updates", Reply::by_task, body::check_updates},
    {"repair_files", Reply::by_task, body::repair_files},
    {"apply_updates", Reply::by_task, body::apply_updates},
    {"play", Reply::by_task, body::play},
    {"register_url", Reply::at_once, body::register_url},
    {"launcher_version", Reply::at_once, body::launcher_version},
    {"game_installed", Reply::at_once, body::game_installed},
};

// Compares each pair once (j starts after i), so a repeated name anywhere in kCommands fails the
// build through the static_assert instead of leaving the later row unreachable by find_command.
constexpr bool names_unique() {
    for (std::size_t i = 0; i < std::size(kCommands); ++i) {
        for (std::size_t j = i + 1; j < std::size(kCommands); ++j) {
            if (kCommands[i].name == kCommands[j].name) return false;
        }
    }
    return true;
}
static_assert(names_unique(), "two commands of the same name");

}  // namespace

std::span<const Command> commands() {
    return kCommands;
}

// Linear search over nine rows; the returned pointer points into the static table and stays valid
// for the whole program.
const Command* find_command(std::string_view name) {
    const auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                                 [name](const Command& c) { return c.name == name; });
    return it == std::end(kCommands) ? nullptr : &*it;
}

}  // namespace talmor
