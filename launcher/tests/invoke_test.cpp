// The development command `invoke`, run as a real process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.h"

namespace talmor {
namespace {

struct Ran {
    std::string out;
    int status = -1;
};

Ran run(const std::string& args) {
    const std::string cmd = std::string(TALMOR_BINARY_DIR) + "/invoke " + args + " 2>/dev/null";
    Ran r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(Invoke, PrintsTheAnswerAndExitsWithItsOutcome) {
    struct Case {
        const char* args;
        const char* out;
        int status;
    } cases[] = {
        {"launcher_version", "ok \"0.2.25\"\n", 0},
        {"launcher_version '{\"extra\":1}'", "ok \"0.2.25\"\n", 0},
        {"register_url", "ok \"https://talmor.games/account/create\"\n", 0},
        {"'play '", "err Command play  not found\n", 1},
        {"apply_updates '{}'",
         "err invalid args `files` for command `apply_updates`: command apply_updates missing "
         "required key files\n",
         1},
        {"", "", 2},
        {"a b c", "", 2},
    };
    for (const auto& c : cases) {
        const Ran r = run(c.args);
        EXPECT_EQ(r.out, c.out) << c.args;
        EXPECT_EQ(r.status, c.status) << c.args;
    }
}

TEST(Invoke, UsesTheProcessEnvironment) {
    testing::TempDir tmp;
    testing::write_file(tmp / "otclient.exe", "client");
    auto with_game_dir = [](const std::string& dir) {
        const std::string cmd = "env TALMOR_GAME_DIR='" + dir + "' " +
                                std::string(TALMOR_BINARY_DIR) + "/invoke game_installed";
        std::string out;
        FILE* p = ::popen(cmd.c_str(), "r");
        if (p == nullptr) return out;
        char buf[256];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
        return out;
    };
    EXPECT_EQ(with_game_dir(tmp.path().string()), "ok true\n");
    EXPECT_EQ(with_game_dir((tmp / "missing").string()), "ok false\n");
}

}  // namespace
}  // namespace talmor
