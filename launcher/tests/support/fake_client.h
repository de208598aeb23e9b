// The stand-in game client (tests/helpers/otclient.cpp) as tests drive it: put
// it into a game folder, tell it what to do through its environment, read what
// it recorded and make sure it is gone afterwards.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talmor::testing {

// The built helper program.
std::filesystem::path fake_client_binary();

// Copies the helper into `game_dir` as "otclient.exe" (mode 0755).
void install_fake_client(const std::filesystem::path& game_dir);

// Sets an environment variable for the lifetime of the object, then restores
// the previous value (or its absence).
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// What the helper wrote: "key=value" lines, or bare words.
struct ClientRecord {
    std::vector<std::string> lines;

    bool has(std::string_view key) const;         // a line "key=…" or the bare word "key"
    std::string get(std::string_view key) const;  // the first value, or ""
    std::vector<std::string> all(std::string_view key) const;
};

// Waits until the record file exists and holds `key`.
std::optional<ClientRecord> wait_for_record(const std::filesystem::path& file, std::string_view key,
                                            std::chrono::milliseconds limit);

// Whether /proc no longer shows the process: it ended and was reaped.
bool wait_reaped(pid_t pid, std::chrono::milliseconds limit);

// The process's state letter from /proc ('Z' for a zombie), or 0 when gone.
char process_state(pid_t pid);

// Kills a started helper when the test ends, whatever happens in between. Only
// a process that still runs the helper is killed (a pid can be reused).
class ClientGuard {
  public:
    explicit ClientGuard(pid_t pid = -1) : pid_(pid) {}
    ~ClientGuard() { kill(); }
    ClientGuard(const ClientGuard&) = delete;
    ClientGuard& operator=(const ClientGuard&) = delete;
    void reset(pid_t pid) {
        kill();
        pid_ = pid;
    }
    void kill();

  private:
    pid_t pid_;
};

}  // namespace talmor::testing
