// Development command: sends one command call through the router exactly as the
// window shell does, with this process's environment, and prints what happens.
//
//   invoke NAME [JSON-ARGS | @FILE | @-]
//
// The arguments are the JSON text itself, or read whole from FILE (@FILE) or from
// standard input (@-) when they are too long for one command-line argument (a
// list of many thousand files). Without them the call's arguments are "{}".
// Prints every event as "event NAME PAYLOAD", then "ok JSON" or "err TEXT" when
// the call is answered (exit status 0 or 1), or "exit CODE" when the command
// asks the application to end (exit status CODE).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/router.h"
#include "base/files.h"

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

// The call's arguments from the command line: the JSON text as given, or the
// content of the file named after "@" ("@-": standard input). Prints why and
// returns nullopt when the file cannot be read.
std::optional<std::string> call_args(const char* arg) {
    if (arg[0] != '@') return std::string(arg);
    const std::string_view name(arg + 1);
    if (name == "-") {
        auto text = talmor::read_all(STDIN_FILENO);
        if (text) return std::move(text).value();
        std::fprintf(stderr, "invoke: cannot read standard input: %s\n",
                     std::strerror(text.error().code));
        return std::nullopt;
    }
    const talmor::UniqueFd file(::open(arg + 1, O_RDONLY | O_CLOEXEC));
    int error = errno;
    if (file) {
        auto text = talmor::read_all(file.get());
        if (text) return std::move(text).value();
        error = text.error().code;
    }
    std::fprintf(stderr, "invoke: cannot read %s: %s\n", arg + 1, std::strerror(error));
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s NAME [JSON-ARGS | @FILE | @-]\n", argv[0]);
        return 2;
    }
    auto args = argc == 3 ? call_args(argv[2]) : std::optional<std::string>("{}");
    if (!args) return 2;
    auto out = std::make_shared<Outcome>();
    talmor::CommandCall call{
        argv[1],
        std::move(*args),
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
