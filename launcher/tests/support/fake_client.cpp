/*
 * Helps tests that start a helper binary copied in as otclient.exe. They can install it, set
 * environment variables for its run, and poll the record file it writes. They can also watch or
 * kill its process through /proc. wait_for_record rereads the whole file every 10 ms until
 * ClientRecord finds the key in its key=value lines. process_state and wait_reaped read
 * /proc/<pid>/stat, and ClientGuard checks /proc/<pid>/exe before it signals.
 */
#include "support/fake_client.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace talmor::testing {

std::filesystem::path fake_client_binary() {
    return std::filesystem::path(TALMOR_BINARY_DIR) / "otclient";
}

void install_fake_client(const std::filesystem::path& game_dir) {
    std::filesystem::create_directories(game_dir);
    const auto target = game_dir / "otclient.exe";
    std::filesystem::copy_file(fake_client_binary(), target,
                               std::filesystem::copy_options::overwrite_existing);
    // The mode is set explicitly so the copy is executable whatever mode copy_file gave it.
    std::filesystem::permissions(target, std::filesystem::perms(0755));
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    // An unset variable leaves old_ empty, so the destructor unsets it instead of restoring an
    // empty value.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

namespace {
// Matches at the start of the line only, and the key must be followed by '=' or the end of the
// line; e.g. "keyx=1" does not match "key".
bool key_matches(const std::string& line, std::string_view key) {
    return line.size() >= key.size() && line.compare(0, key.size(), key) == 0 &&
           (line.size() == key.size() || line[key.size()] == '=');
}
}  // namespace

bool ClientRecord::has(std::string_view key) const {
    for (const auto& l : lines) {
        if (key_matches(l, key)) return true;
    }
    return false;
}

std::string ClientRecord::get(std::string_view key) const {
    auto values = all(key);
    return values.empty() ? std::string() : values.front();
}

std::vector<std::string> ClientRecord::all(std::string_view key) const {
    std::vector<std::string> values;
    for (const auto& l : lines) {
        // Bare words carry no value and are skipped; "key=" gives an empty value.
        if (key_matches(l, key) && l.size() > key.size())
            values.push_back(l.substr(key.size() + 1));
    }
    return values;
}

std::optional<ClientRecord> wait_for_record(const std::filesystem::path& file, std::string_view key,
                                            std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        // The file is reopened on each pass so that lines written since the last look are seen.
        std::ifstream f(file);
        if (f) {
            ClientRecord r;
            std::string line;
            while (std::getline(f, line)) r.lines.push_back(line);
            if (r.has(key)) return r;
        }
        // The deadline is checked after reading, so even a zero limit reads the file once.
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

char process_state(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(f, text)) return 0;
    // "pid (comm) S …": the state follows the last ')'.
    const auto close = text.rfind(')');
    // A missing or truncated stat line yields 0, the same as a process that is gone.
    if (close == std::string::npos || close + 2 >= text.size()) return 0;
    return text[close + 2];
}

bool wait_reaped(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // A zombie still has a stat file, so this waits until its parent has reaped it.
    while (process_state(pid) != 0) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void ClientGuard::kill() {
    if (pid_ <= 0) return;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
    // When the link cannot be read or names another program, no signal is sent.
    if (!ec && exe.filename() == "otclient.exe") ::kill(pid_, SIGKILL);
    // pid_ is cleared either way, so a later kill or the destructor does nothing.
    pid_ = -1;
}

}  // namespace talmor::testing
