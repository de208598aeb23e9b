#include <unistd.h>

#include <cstdio>

#include "base/fatal.h"
#include "lib/router.h"
#include "lib/startup.h"
#include "shell/startup.h"

namespace talmor {

void start_launcher() {
    shell::Builder builder;
    builder.plugin("opener");
    builder.invoke_handler(route_command);
    builder.on_setup(on_setup);

    AppContext context = build_context_on_thread(build_context);

    auto app = shell::build(std::move(builder), std::move(context));
    if (!app) fatal("erro ao subir o launcher: " + app.error());

    const int code = shell::run(*app.value());
    // The process ends with the loop; nothing runs after it.
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace talmor
