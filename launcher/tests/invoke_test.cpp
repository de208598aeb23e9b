// The development command `invoke`, run as a real process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/command.h"
#include "support/temp_dir.h"

namespace talmor {
namespace {

using Ran = testing::CommandRun;

// Builds a shell command line, so `args` is parsed by the shell: quotes group words and `<`
// redirects standard input. Standard error is discarded, so `out` holds only standard output, and
// `status` is the exit status.
Ran run(const std::string& args) {
    return testing::run_command(std::string(TALMOR_BINARY_DIR) + "/invoke " + args +
                                " 2>/dev/null");
}

// A successful call prints "ok " plus the JSON answer and exits 0. A failed call prints "err "
// plus the message and exits 1. A wrong argument count (none, or three) prints nothing and exits
// 2. `'play '` is one argument with a trailing space, which is why the message shows two spaces.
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
    // Each expectation streams `args` into its failure message, so a failing row names itself.
    for (const auto& c : cases) {
        const Ran r = run(c.args);
        EXPECT_EQ(r.out, c.out) << c.args;
        EXPECT_EQ(r.status, c.status) << c.args;
    }
}

// "@FILE" and "@-" read the arguments from a file or standard input, whole: a list
// far longer than one command-line argument may be (128 KiB on Linux) is read to
// its last byte, where the bad element is.
TEST(Invoke, ReadsTheArgumentsFromAFileOrStandardInput) {
    // `long_list` holds 20000 path strings followed by the integer 7. The only error sits in the
    // last bytes, so it is reported only if the whole input was read.
    testing::TempDir tmp;
    std::string long_list = "{\"files\":[";
    for (int i = 0; i < 20000; ++i) long_list += "\"d/" + std::to_string(i) + "/file.dat\",";
    long_list += "7]}";
    // Guards that the list really is over twice the single-argument limit quoted above; otherwise
    // the test could pass without proving anything.
    ASSERT_GT(long_list.size(), 256u * 1024);
    testing::write_file(tmp / "long.json", long_list);
    testing::write_file(tmp / "empty-object.json", "{}");
    testing::write_file(tmp / "extra.json", "{\"extra\":1}");
    // This text is not valid JSON. The expected output shows the command reports it as a bytes
    // payload rather than as a syntax error.
    testing::write_file(tmp / "bad.json", "{\"files\":");
    // `dir` opens a single-quoted shell word. Each case closes the quote right after the file
    // name, so the path survives spaces.
    const std::string dir = "'" + tmp.path().string() + "/";
    const std::string missing_files =
        "err invalid args `files` for command `apply_updates`: command apply_updates missing "
        "required key files\n";
    const std::string not_a_string =
        "err invalid args `files` for command `apply_updates`: invalid type: integer `7`, "
        "expected a string\n";
    const std::string bytes_payload =
        "err invalid args `files` for command `apply_updates`: command apply_updates expected a "
        "value for key files but the IPC call used a bytes payload\n";
    struct Case {
        std::string args;
        std::string out;
        int status;
    } cases[] = {
        {"apply_updates @" + dir + "empty-object.json'", missing_files, 1},
        {"apply_updates @" + dir + "long.json'", not_a_string, 1},
        {"apply_updates @- <" + dir + "long.json'", not_a_string, 1},
        {"apply_updates @- <" + dir + "empty-object.json'", missing_files, 1},
        {"apply_updates @" + dir + "bad.json'", bytes_payload, 1},
        {"launcher_version @" + dir + "extra.json'", "ok \"0.2.25\"\n", 0},
        // Nothing to read: no call is made.
        {"apply_updates @" + dir + "missing.json'", "", 2},
        {"apply_updates @" + dir + "'", "", 2},
        {"apply_updates @", "", 2},
    };
    // Same check as the first test: output and status per row, labelled with its arguments.
    for (const auto& c : cases) {
        const Ran r = run(c.args);
        EXPECT_EQ(r.out, c.out) << c.args;
        EXPECT_EQ(r.status, c.status) << c.args;
    }
}

// Only the environment differs between the two calls. A folder holding the client file answers
// true; a path that does not exist answers false.
TEST(Invoke, UsesTheProcessEnvironment) {
    testing::TempDir tmp;
    testing::write_file(tmp / "otclient.exe", "client");
    auto with_game_dir = [](const std::string& dir) {
        const std::string cmd = "env TALMOR_GAME_DIR='" + dir + "' " +
                                std::string(TALMOR_BINARY_DIR) + "/invoke game_installed";
        std::string out;
        // `popen` runs the command through the shell. Standard error is not redirected here, so it
        // goes to the test's own stream.
        FILE* p = ::popen(cmd.c_str(), "r");
        // If the process can't be started, the empty result makes the expectation below fail
        // instead of crashing.
        if (p == nullptr) return out;
        char buf[256];
        // Reads the whole of standard output in 256-byte chunks until `fread` returns 0.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
        return out;
    };
    EXPECT_EQ(with_game_dir(tmp.path().string()), "ok true\n");
    EXPECT_EQ(with_game_dir((tmp / "missing").string()), "ok false\n");
}

}  // namespace
}  // namespace talmor
