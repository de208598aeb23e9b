// Running work on the GTK main loop from any thread.
#pragma once

#include <functional>

namespace talmor::shell {

// Queues `fn` to run on the main loop (the default main context), always
// later, never on the calling thread. Nothing runs once the loop is gone.
void post_to_main(std::function<void()> fn);

}  // namespace talmor::shell
