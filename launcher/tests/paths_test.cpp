#include "updater/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/os.h"
#include "support/temp_dir.h"

namespace talmor::updater {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

class EnvVar {
  public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvVar() { ::unsetenv(name_); }

  private:
    const char* name_;
};

TEST(GameDir, EnvironmentValueVerbatim) {
    {
        EnvVar v("TALMOR_GAME_DIR", "/opt/Jogos/x");
        EXPECT_EQ(game_dir(), fs::path("/opt/Jogos/x"));
    }
    {
        EnvVar v("TALMOR_GAME_DIR", "D:\\Jogos\\x");
        EXPECT_EQ(game_dir().native(), "D:\\Jogos\\x");
    }
    {
        EnvVar v("TALMOR_GAME_DIR", " rel/dir/ ");
        EXPECT_EQ(game_dir().native(), " rel/dir/ ");
    }
    {
        EnvVar v("TALMOR_GAME_DIR", "");
        EXPECT_EQ(game_dir().native(), "");
    }
}

TEST(GameDir, BesideTheExecutableWhenUnsetOrNotUtf8) {
    auto exe = current_exe();
    ASSERT_TRUE(exe.ok());
    const fs::path beside = exe->parent_path() / "client";
    {
        EnvVar v("TALMOR_GAME_DIR", nullptr);
        EXPECT_EQ(game_dir(), beside);
    }
    {
        EnvVar v("TALMOR_GAME_DIR", "/tmp/\xff\xfe");
        EXPECT_EQ(game_dir(), beside);
    }
    {
        EnvVar v("TALMOR_GAME_DIR", "/tmp/\xc3\xa9");  // é is fine
        EXPECT_EQ(game_dir().native(), "/tmp/\xc3\xa9");
    }
}

TEST(Utf8, Validation) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"ascii", true},
        {"\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xf4\x8f\xbf\xbf", true},
        {"\xff", false},
        {"\xc3", false},
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xe2\x82", false},
        {"a\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace talmor::updater
