// The program's start-up on the window shell: its main function and the
// start-up hook it registers. The pieces that need no window (the context
// thread, the stale executable, the icon size rule) are in app/startup.h.
#pragma once

#include "shell/app.h"

namespace talmor {

// The program's main function: registers the link-opener, the command router
// and the start-up hook, builds the context on its own thread, builds the
// application and runs its event loop. Never returns; the process ends with
// the loop's exit code or on a fatal stop.
[[noreturn]] void start_launcher();

// The start-up hook: removes the executable a self-update left behind, sets
// the window "main"'s icon for its DPI and shows the window. Never fails.
void on_setup(shell::App& app);

}  // namespace talmor
