#include "lib/commands.h"

#include <string>
#include <utility>

#include "base/runtime.h"
#include "lib/commands_args.h"
#include "lib/commands_check.h"
#include "lib/log.h"
#include "lib/manifest_fetch.h"
#include "lib/play.h"
#include "updater/apply.h"
#include "updater/self_update.h"

namespace talmor {

namespace {

// Starts `body` (a callable returning rt::Task<CommandAnswer>) as a detached
// task on the runtime; the task answers with the body's result when it ends.
template <class Body>
void start_task(AnswerFn answer, Body body) {
    rt::spawn(rt::task_of(
        [answer = std::move(answer), body = std::move(body)]() mutable -> rt::Task<void> {
            CommandAnswer result = co_await body();
            answer(std::move(result));
        }));
}

}  // namespace

void start_check_updates(CommandCall call) {
    auto answer = std::move(call.answer);
    start_task(std::move(answer), [call = std::move(call)]() { return check_updates(call.app); });
}

void start_repair_files(AnswerFn answer) {
    start_task(std::move(answer), [] { return repair_files(); });
}

void start_apply_updates(CommandCall call) {
    auto answer = std::move(call.answer);
    start_task(std::move(answer), [call = std::move(call)]() -> rt::Task<CommandAnswer> {
        auto files = read_string_list_arg(call.args_json, "apply_updates", "files");
        if (!files) co_return err(std::move(files.error()));
        updater::ApplyEnv env;
        env.fetch = [] { return fetch_manifest(); };
        env.log = [](std::string_view tag, std::string_view message) { append_log(tag, message); };
        auto applied = co_await updater::apply_updates(call.app, std::move(files).value(), env);
        if (!applied) co_return err(applied.error().message());
        co_return std::string("null");
    });
}

void start_check_launcher_update(AnswerFn answer) {
    start_task(std::move(answer), []() -> rt::Task<CommandAnswer> {
        auto fetched = co_await fetch_manifest();
        if (!fetched) co_return err(fetched.error().message());
        co_return updater::launcher_update_answer(**fetched);
    });
}

void start_apply_launcher_update(CommandCall call) {
    auto answer = std::move(call.answer);
    start_task(std::move(answer), [app = std::move(call.app)]() -> rt::Task<CommandAnswer> {
        auto fetched = co_await fetch_manifest();
        if (!fetched) co_return err(fetched.error().message());
        const SharedManifest manifest = std::move(fetched).value();
        auto updated = co_await updater::apply_launcher_update(*manifest, *app);
        if (updated) co_return std::string("null");
        if (const auto* e = std::get_if<updater::UpdateError>(&updated.error())) {
            append_log("auto-update", e->message());
            co_return err(e->message());
        }
        co_return err(std::get<std::string>(std::move(updated).error()));
    });
}

void start_play(CommandCall call) {
    auto answer = std::move(call.answer);
    start_task(std::move(answer), [app = std::move(call.app)]() -> rt::Task<CommandAnswer> {
        auto played = co_await play(app);
        if (!played) co_return err(std::move(played).error());
        co_return std::string("null");
    });
}

}  // namespace talmor
