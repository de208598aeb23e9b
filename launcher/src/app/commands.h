// The page's commands, in one table: each row is a command's name, when it is
// answered and its body. Adding a command is one row and one body.
#pragma once

#include <span>
#include <string_view>

#include "app/router.h"
#include "base/runtime.h"

namespace talmor {

// A command's body: takes the call (the router keeps its answer channel) and
// ends with the answer, a JSON value or an error text. A body that is not a
// coroutine but returns one holds nothing of the call but what it passes on.
using CommandBody = rt::Task<CommandAnswer> (*)(CommandCall call);

enum class Reply {
    at_once,  // run to its end on the calling thread before route_command returns;
              // such a body never suspends
    by_task,  // started as a detached task on the async runtime
};

struct Command {
    std::string_view name;
    Reply reply;
    CommandBody body;
};

// Every command, each name once.
std::span<const Command> commands();

// The command named exactly `name` (byte for byte: no trimming, no case
// folding, no prefix), or nullptr.
const Command* find_command(std::string_view name);

}  // namespace talmor
