#include "app/router.h"

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/commands.h"
#include "app/startup.h"
#include "base/fatal.h"

namespace talmor {

namespace {

// `out` belongs to answer_here, which runs this task to its end.
rt::Task<void> keep_answer(rt::Task<CommandAnswer> body, std::optional<CommandAnswer>& out) {
    out = co_await std::move(body);
}

// Runs a body that never suspends to its end here, on the calling thread. An
// exception that escapes it goes on to route_command's caller, as one from a
// plain function call would.
CommandAnswer answer_here(rt::Task<CommandAnswer> body) {
    asio::io_context here;
    std::optional<CommandAnswer> answer;
    asio::co_spawn(here, keep_answer(std::move(body), answer), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    here.poll();
    if (!answer) fatal("a command answered at once waited for something");
    return std::move(*answer);
}

rt::Task<void> answer_when_done(std::function<void(CommandAnswer)> answer,
                                rt::Task<CommandAnswer> body) {
    answer(co_await std::move(body));
}

}  // namespace

void route_command(CommandCall call) {
    const Command* command = find_command(call.name);
    auto answer = std::move(call.answer);
    if (command == nullptr) {
        std::string text = "Command " + call.name + " not found";
        call = {};
        answer(err(std::move(text)));
        return;
    }
    rt::Task<CommandAnswer> body = command->body(std::move(call));
    switch (command->reply) {
        case Reply::at_once:
            answer(answer_here(std::move(body)));
            return;
        case Reply::by_task:
            rt::spawn(answer_when_done(std::move(answer), std::move(body)));
            return;
    }
}

}  // namespace talmor
