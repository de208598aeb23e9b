/*
 * Runs a closure from any thread on the GLib default main context through a one-shot idle source;
 * the heap copy of the closure is deleted by the source's destroy function.
 */
#include "shell/main_loop.h"

#include "shell/gptr.h"

namespace talmor::shell {

void post_to_main(std::function<void()> fn) {
    auto* job = new std::function<void()>(std::move(fn));
    const auto source = adopt(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source.get(),
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    // Attaching gives the context its own reference, so the source stays queued after the adopted
    // reference is dropped on return.
    g_source_attach(source.get(), g_main_context_default());
}

}  // namespace talmor::shell
