/*
 * Start-up steps that need no window: building the application context on a helper thread with an
 * 8 MiB stack that the caller joins, deleting the leftover ".old" sibling of the executable, and
 * deriving the icon size from a DPI.
 */
#include "app/startup.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "base/exe_sibling.h"
#include "base/fatal.h"
#include "base/files.h"
#include "base/os.h"

namespace talmor {

namespace {

// Shared with the helper thread. make points at the caller's function, which stays alive because
// the caller joins the thread before returning.
struct ContextJob {
    const std::function<AppContext()>* make;
    std::optional<AppContext> result;
};

void* run_context_job(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    job->result.emplace((*job->make)());
    return nullptr;
}

}  // namespace

AppContext build_context_on_thread(const std::function<AppContext()>& make) {
    ContextJob job{&make, std::nullopt};
    pthread_attr_t attr;
    // Each step runs only if the one before succeeded, so rc carries the first error to fatal.
    int rc = pthread_attr_init(&attr);
    if (rc == 0) rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, run_context_job, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        fatal("unable to create thread with 8MiB stack: " + IoError::os(rc).text());
    }
    pthread_setname_np(thread, "gen-context");
    rc = pthread_join(thread, nullptr);
    if (rc != 0 || !job.result) fatal("the context thread did not hand back its context");
    return std::move(*job.result);
}

void remove_stale_exe(const std::filesystem::path& exe) {
    const auto stale = exe_sibling(exe, ".old");
    (void)::unlink(stale.c_str());  // a file's mode does not stop unlink(2)
}

std::uint32_t icon_size_for_dpi(std::uint32_t dpi) {
    // Clamps to 96. For example, 0 and 96 give 24, 144 gives 36, and 110 gives 27 (2640 / 96,
    // truncated).
    const std::uint32_t d = dpi >= 97 ? dpi : 96;
    return d * 24u / 96u;
}

}  // namespace talmor
