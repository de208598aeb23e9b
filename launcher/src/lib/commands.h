// The six asynchronous commands. Each `start_…` returns at once; the command's
// body runs as a detached task and answers through the call's answer channel,
// exactly once.
#pragma once

#include <functional>

#include "lib/router.h"

namespace talmor {

using AnswerFn = std::function<void(CommandAnswer)>;

void start_check_updates(CommandCall call);
void start_repair_files(AnswerFn answer);
void start_apply_updates(CommandCall call);
void start_check_launcher_update(AnswerFn answer);
void start_apply_launcher_update(CommandCall call);
void start_play(CommandCall call);

}  // namespace talmor
