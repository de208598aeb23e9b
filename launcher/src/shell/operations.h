// The shell's own page operations that the allow-list grants: window
// operations and queries, event listening and the link-opener.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/router.h"

namespace talmor::shell {

struct WindowSlot;

// The arguments object of an operation: string fields by name ("" when absent).
struct OpArgs {
    std::function<std::string(const char*)> get = [](const char*) { return std::string(); };
    std::shared_ptr<void> keep;  // keeps the parsed arguments alive
};

// Runs an admitted operation on the window of `slot` (main thread). The answer
// is the JSON value or the error text for the page.
CommandAnswer run_operation(WindowSlot& slot, std::string_view operation, const OpArgs& args);

}  // namespace talmor::shell
