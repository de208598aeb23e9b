// The page's command contract: one command call in, one answer out.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/app_handle.h"
#include "base/result.h"

namespace talmor {

// The answer to a command: the JSON text of the value, or an error text that the
// page's promise is rejected with.
using CommandAnswer = Result<std::string, std::string>;

// One command call as the window shell hands it over. `answer` is called exactly
// once, from any thread.
struct CommandCall {
    std::string name;
    std::string args_json;  // the JSON object of arguments ("{}" when none)
    std::function<void(CommandAnswer)> answer;
    std::shared_ptr<AppHandle> app;
};

// Matches the command by name (byte-exact) and answers it, at once or from a
// detached task on the async runtime.
void route_command(CommandCall call);

}  // namespace talmor
