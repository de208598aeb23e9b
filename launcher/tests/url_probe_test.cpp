// The url-probe development command, run as a real process on a few lines of input.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.h"

namespace talmor {
namespace {

std::string run_probe(const std::string& input) {
    testing::TempDir dir;
    testing::write_file(dir / "in.txt", input);
    const std::string command =
        std::string(TALMOR_BINARY_DIR) + "/url-probe < '" + (dir / "in.txt").string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::string out;
    char chunk[512];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    const int status = pclose(pipe);
    if (status != 0) out += "exit status " + std::to_string(status);
    return out;
}

TEST(UrlProbe, OneLinePerInput) {
    const std::string out = run_probe(
        "HTTPS://Talmor.GAMES:443/x\n"
        "http://\n"
        "http://user:pw@[::1]:8080/\n"
        "sc:opaque\n"
        "http://0x7f.1:81\r\n"
        "\n");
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
