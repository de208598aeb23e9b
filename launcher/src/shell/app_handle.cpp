// The application handle the command bodies hold: events and exit requests
// from any thread, carried onto the main loop.
#include <unistd.h>

#include "shell/app_state.h"
#include "shell/main_loop.h"

namespace talmor::shell {
namespace {

class ShellHandle final : public AppHandle {
  public:
    explicit ShellHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    // Dropped unless the app is running. The name is copied because the view may not outlive the
    // call, and the main-loop side checks again that a State is still attached.
    void emit(std::string_view name, std::string payload_json) override {
        if (!core_->running.load()) return;
        post_to_main([core = core_, name = std::string(name), payload = std::move(payload_json)] {
            if (core->state != nullptr) deliver_event(*core->state, name, payload);
        });
    }

    void request_exit(int code) override {
        // Before or after the loop, exit is immediate through _exit, which runs no destructors or
        // atexit handlers; otherwise the flags are set and the loop is quit on the main thread.
        if (!core_->running.load()) ::_exit(code);
        post_to_main([core = core_, code] {
            if (core->state != nullptr) {
                core->state->exit_requested = true;
                core->state->exit_code = code;
                if (core->state->loop != nullptr) g_main_loop_quit(core->state->loop.get());
            }
        });
    }

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace

std::shared_ptr<AppHandle> make_app_handle(std::shared_ptr<Core> core) {
    return std::make_shared<ShellHandle>(std::move(core));
}

}  // namespace talmor::shell
