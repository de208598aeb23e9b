// The url-probe development command, run as a real process on a few lines of input.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/command.h"
#include "support/temp_dir.h"

namespace talmor {
namespace {

// Writes the input to a file in a temporary directory and feeds it to the url-probe binary on
// standard input through the shell, with the path single-quoted. A non-zero exit status is
// appended to the output, so a crash shows up in the comparison.
std::string run_probe(const std::string& input) {
    testing::TempDir dir;
    testing::write_file(dir / "in.txt", input);
    const std::string command =
        std::string(TALMOR_BINARY_DIR) + "/url-probe < '" + (dir / "in.txt").string() + "'";
    testing::CommandRun run = testing::run_command(command);
    if (run.status != 0) run.out += "exit status " + std::to_string(run.status);
    return run.out;
}

TEST(UrlProbe, OneLinePerInput) {
    const std::string out = run_probe(
        "HTTPS://Talmor.GAMES:443/x\n"
        "http://\n"
        "http://user:pw@[::1]:8080/\n"
        "sc:opaque\n"
        "http://0x7f.1:81\r\n"
        "\n");
    // Each input line gives one output line: "ok" followed by tab-separated scheme, username,
    // password, host and port (empty where absent), or "failure". The https default port 443 is
    // dropped, the "\r" does not make its line fail, and the final empty line fails.
    EXPECT_EQ(out,
              "ok\thttps\t\t\ttalmor.games\t\n"
              "failure\n"
              "ok\thttp\tuser\tpw\t[::1]\t8080\n"
              "ok\tsc\t\t\t\t\n"
              "ok\thttp\t\t\t127.0.0.1\t81\n"
              "failure\n");
}

}  // namespace
}  // namespace talmor
