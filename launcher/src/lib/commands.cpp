#include "lib/commands.h"

#include <string>
#include <utility>

namespace talmor {

namespace {

// Commands whose bodies this version does not have yet.
void not_in_this_version(const AnswerFn& answer, std::string_view name) {
    answer(err(std::string(name) + " ainda nao existe nesta versao"));
}

}  // namespace

void start_check_updates(CommandCall call) {
    not_in_this_version(call.answer, "check_updates");
}

void start_repair_files(AnswerFn answer) {
    not_in_this_version(answer, "repair_files");
}

void start_apply_updates(CommandCall call) {
    not_in_this_version(call.answer, "apply_updates");
}

void start_check_launcher_update(AnswerFn answer) {
    not_in_this_version(answer, "check_launcher_update");
}

void start_apply_launcher_update(CommandCall call) {
    not_in_this_version(call.answer, "apply_launcher_update");
}

void start_play(CommandCall call) {
    not_in_this_version(call.answer, "play");
}

}  // namespace talmor
