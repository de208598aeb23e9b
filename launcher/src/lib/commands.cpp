/*
 * Each start function pulls the answer callback out of its call and gives it, with a body lambda,
 * to start_task, which wraps both in a coroutine that awaits the body and passes its CommandAnswer
 * to that callback. check_updates, repair_files and play do the real work. The launcher-update
 * commands, and apply_updates once its arguments check out, answer with an error from
 * not_in_this_version.
 */
#include "lib/commands.h"

#include <string>
#include <utility>

#include "base/runtime.h"
#include "lib/commands_args.h"
#include "lib/commands_check.h"
#include "lib/play.h"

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

// Commands whose bodies this version does not have yet.
rt::Task<CommandAnswer> not_in_this_version(std::string name) {
    co_return err(name + " ainda nao existe nesta versao");
}

}  // namespace

void start_check_updates(CommandCall call) {
    // The answer is taken out first because call is moved into the body next, which leaves
    // start_task as the only holder of the answer.
    auto answer = std::move(call.answer);
    start_task(std::move(answer), [call = std::move(call)]() { return check_updates(call.app); });
}

void start_repair_files(AnswerFn answer) {
    start_task(std::move(answer), [] { return repair_files(); });
}

void start_apply_updates(CommandCall call) {
    auto answer = std::move(call.answer);
    start_task(std::move(answer), [call = std::move(call)]() -> rt::Task<CommandAnswer> {
        // The files argument is still checked, so a malformed request gets its own error before
        // the not-available one.
        auto files = read_string_list_arg(call.args_json, "apply_updates", "files");
        if (!files) co_return err(std::move(files.error()));
        co_return co_await not_in_this_version("apply_updates");
    });
}

void start_check_launcher_update(AnswerFn answer) {
    start_task(std::move(answer), [] { return not_in_this_version("check_launcher_update"); });
}

void start_apply_launcher_update(CommandCall call) {
    auto answer = std::move(call.answer);
    start_task(std::move(answer),
               [call = std::move(call)]() { return not_in_this_version("apply_launcher_update"); });
}

void start_play(CommandCall call) {
    auto answer = std::move(call.answer);
    start_task(std::move(answer), [app = std::move(call.app)]() -> rt::Task<CommandAnswer> {
        auto played = co_await play(app);
        if (!played) co_return err(std::move(played).error());
        // On success the answer is the text null.
        co_return std::string("null");
    });
}

}  // namespace talmor
