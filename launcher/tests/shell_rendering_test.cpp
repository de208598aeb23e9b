// When the shell draws without compositing: OpenGL that can only be software.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shell/rendering.h"
#include "support/privileges.h"
#include "support/temp_dir.h"

namespace talmor {
namespace {

namespace fs = std::filesystem;

TEST(ShellRendering, SoftwareGlFromTheEnvironmentAndTheRenderNodes) {
    testing::TempDir root;
    const fs::path none = root / "missing";  // no /dev/dri at all (as in a container)
    const fs::path cards = root / "cards";   // display nodes only, no render node
    const fs::path gpu = root / "gpu";       // a render node beside the display node
    fs::create_directories(cards);
    fs::create_directories(gpu);
    testing::write_file(cards / "card0", "");
    testing::write_file(gpu / "card0", "");
    testing::write_file(gpu / "renderD128", "");

    struct Case {
        std::optional<std::string_view> env;
        fs::path dri;
        bool software;
    };
    const Case cases[] = {
        {std::nullopt, none, true}, {std::nullopt, cards, true}, {std::nullopt, gpu, false},
        {"", gpu, false},           {"0", gpu, false},           {"1", gpu, true},
        {"true", gpu, true},        {"0", none, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shell::software_gl(c.env, c.dri), c.software)
            << (c.env ? std::string("\"") + std::string(*c.env) + "\"" : "unset") << " "
            << c.dri.filename();
    }
}

TEST(ShellRendering, ARenderNodeThatCannotBeOpenedCountsForNothing) {
    testing::TempDir root;
    const fs::path gpu = root / "gpu";
    fs::create_directories(gpu);
    testing::write_file(gpu / "renderD128", "");
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(gpu.c_str(), 0755), 0);
    ASSERT_EQ(chmod((gpu / "renderD128").c_str(), 0644), 0);  // writable by its owner only
    const int status =
        testing::run_unprivileged([&] { return shell::software_gl(std::nullopt, gpu) ? 0 : 1; });
    EXPECT_EQ(status, 0);
    ASSERT_EQ(chmod((gpu / "renderD128").c_str(), 0666), 0);
    EXPECT_EQ(
        testing::run_unprivileged([&] { return shell::software_gl(std::nullopt, gpu) ? 0 : 1; }),
        1);
}

}  // namespace
}  // namespace talmor
