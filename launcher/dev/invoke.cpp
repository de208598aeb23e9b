// Development command: sends one command call through the router exactly as the
// window shell does, with this process's environment, and prints what happens.
//
//   invoke NAME [JSON-ARGS]
//
// Prints every event as "event NAME PAYLOAD", then "ok JSON" or "err TEXT" when
// the call is answered (exit status 0 or 1), or "exit CODE" when the command
// asks the application to end (exit status CODE).
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/router.h"

namespace {

struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<int> status;  // set once: the process's exit status
};

void write_line(std::string_view kind, std::string_view a, std::string_view b) {
    std::fwrite(kind.data(), 1, kind.size(), stdout);
    std::fputc(' ', stdout);
    std::fwrite(a.data(), 1, a.size(), stdout);
    if (!b.empty()) {
        std::fputc(' ', stdout);
        std::fwrite(b.data(), 1, b.size(), stdout);
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void print_line(Outcome& out, std::string_view kind, std::string_view a, std::string_view b) {
    std::lock_guard lock(out.mu);
    if (!out.status) write_line(kind, a, b);  // nothing after the end
}

// Prints the last line and records the exit status; only the first end counts.
void finish(Outcome& out, std::string_view kind, std::string_view text, int status) {
    std::lock_guard lock(out.mu);
    if (out.status) return;
    write_line(kind, text, {});
    out.status = status;
    out.cv.notify_all();
}

class PrintingApp : public talmor::AppHandle {
  public:
    explicit PrintingApp(std::shared_ptr<Outcome> out) : out_(std::move(out)) {}
    void emit(std::string_view name, std::string payload) override {
        print_line(*out_, "event", name, payload);
    }
    void request_exit(int code) override { finish(*out_, "exit", std::to_string(code), code); }

  private:
    std::shared_ptr<Outcome> out_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s NAME [JSON-ARGS]\n", argv[0]);
        return 2;
    }
    auto out = std::make_shared<Outcome>();
    talmor::CommandCall call{
        argv[1],
        argc == 3 ? argv[2] : "{}",
        [out](talmor::CommandAnswer answer) {
            if (answer.ok()) {
                finish(*out, "ok", answer.value(), 0);
            } else {
                finish(*out, "err", answer.error(), 1);
            }
        },
        std::make_shared<PrintingApp>(out),
    };
    talmor::route_command(std::move(call));

    std::unique_lock lock(out->mu);
    out->cv.wait(lock, [&] { return out->status.has_value(); });
    const int status = *out->status;
    lock.unlock();
    std::fflush(stdout);
    // Tasks may still be running on the runtime's threads; do not wait for them.
    std::_Exit(status);
}
