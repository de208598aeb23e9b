/*
 * Tests the updater's path helpers against fixed tables and a scratch folder. game_dir reads
 * TALMOR_GAME_DIR or falls back beside the executable, and is_valid_utf8 checks byte sequences.
 * safe_join places a relative path under a directory or refuses it with a SuspiciousPath error.
 * is_user_file sorts player files by name, and deletion_candidates filters a delete list against
 * what is on disk. EnvVar confines each environment change to one block.
 */
#include "updater/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/os.h"
#include "base/utf8.h"
#include "support/temp_dir.h"

namespace talmor::updater {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Sets or clears one environment variable for the life of a scope. The destructor always removes
// it, so each test block below ends with TALMOR_GAME_DIR unset.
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
    // Only the pointer is kept, so the name must outlive the object; every use here passes a
    // string literal.
    const char* name_;
};

// game_dir returns the variable exactly as set: no trimming and no separator conversion, and an
// empty value stays empty instead of falling back.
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

// The fallback is the "client" folder beside the running executable. It is used when the variable
// is unset and when its bytes are not valid UTF-8, while valid multi-byte text passes through.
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

// Besides valid sequences of one to four bytes, the table covers a lone invalid byte, truncated
// sequences and a continuation byte with no lead. It also covers the overlong, surrogate and
// out-of-range forms marked below.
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

// Leading slashes or backslashes are dropped and backslashes become '/'. The rest stays as
// written: doubled inner slashes, inner or trailing "." parts, trailing slashes, other dot-only
// names, colons that are not a leading drive letter, and non-UTF-8 bytes.
TEST(SafeJoin, Accepts) {
    struct Case {
        const char* rel;
        const char* joined;
    } cases[] = {
        {"data/things.dat", "/g/data/things.dat"},
        {"/data/things.dat", "/g/data/things.dat"},
        {"\\\\data\\things.dat", "/g/data/things.dat"},
        {"data\\things.dat", "/g/data/things.dat"},
        {"a//b", "/g/a//b"},
        {"a/./b", "/g/a/./b"},
        {"a/b/", "/g/a/b/"},
        {"...", "/g/..."},
        {"a/...", "/g/a/..."},
        {"..a", "/g/..a"},
        {"a..", "/g/a.."},
        {".hidden", "/g/.hidden"},
        {"a/.", "/g/a/."},
        {"1:x", "/g/1:x"},
        {"ab:c", "/g/ab:c"},
        {"x/C:y", "/g/x/C:y"},
        {"\xc3\xa9/\xff", "/g/\xc3\xa9/\xff"},
    };
    for (const auto& c : cases) {
        auto r = safe_join("/g", c.rel);
        ASSERT_TRUE(r.ok()) << c.rel;
        EXPECT_EQ(r->native(), c.joined) << c.rel;
    }
}

// One '/' is added only when the directory does not already end in one, and an empty directory
// yields the relative path alone, e.g. "" with "a/b" gives "a/b".
TEST(SafeJoin, SeparatorBetweenDirAndPath) {
    EXPECT_EQ(safe_join("/g/", "a")->native(), "/g/a");
    EXPECT_EQ(safe_join("", "a/b")->native(), "a/b");
    EXPECT_EQ(safe_join("rel", "\\a")->native(), "rel/a");
}

TEST(SafeJoin, RefusesWithThePathAsPassed) {
    using namespace std::string_view_literals;
    // The sv literals keep their embedded NUL bytes; plain C strings would end at the first NUL
    // and turn several of these into accepted paths.
    for (std::string_view rel :
         {""sv, "/"sv, "\\"sv, "//\\/"sv, "../x"sv, "a/../b"sv, "a/.."sv, ".."sv, "./x"sv, "."sv,
          "/./x"sv, "\\.\\x"sv, "C:x"sv, "C:/x"sv, "c:\\x"sv, "/C:x"sv, "z:"sv, "a\\..\\b"sv,
          "a/b/../../c"sv,
          // The system would cut these names at the NUL and act on another file.
          "config.otml\0"sv, "screenshots/shot.png\0.bin"sv, "a.txt\0"sv, "a.txt\0-x"sv, "..\0"sv,
          "\0"sv, "/\0/x"sv, "data/\0/x"sv, "x\0/../../y"sv}) {
        auto r = safe_join("/g", rel);
        ASSERT_FALSE(r.ok()) << rel;
        const auto* k = r.error().get<kind::SuspiciousPath>();
        ASSERT_NE(k, nullptr) << rel;
        // The error carries the relative path exactly as passed, NUL bytes included, not a
        // normalised form.
        EXPECT_EQ(k->path, rel);
    }
}

// Matching ignores case and turns on the final extension after a non-empty stem: ".log" is refused
// but "..log" and "x.tar.log" are accepted. A bare relative name counts too, while an empty path
// does not.
TEST(IsUserFile, Table) {
    struct Case {
        const char* path;
        bool user;
    } cases[] = {
        {"/g/CONFIG.OTML", true},
        {"/g/Minimap.OTMM", true},
        {"/g/crash.DMP", true},
        {"/g/screen.Png", true},
        {"/g/x.log", true},
        {"/g/a/b/c.jpg", true},
        {"/g/data.otml", true},
        // Only the extension rule can decide these (no exact name matches).
        {"/g/maps/other.otmm", true},
        {"/g/X.OTMM", true},
        {"/g/crash/x.dmp", true},
        {"/g/shots/a.PNG", true},
        {"/g/b.Jpg", true},
        {"/g/x.tar.log", true},
        {"/g/..log", true},
        {"/g/\xff.log", true},  // the extension alone decides
        {"/g/x.log/", true},
        {"/g/x.jpeg", false},
        {"/g/.log", false},
        {"/g/log", false},
        {"/g/config.otml.bak", false},
        {"/g/x.", false},
        {"/g/x.l\xffg", false},
        {"/g/things.dat", false},
        {"/g/log/x.dat", false},
        {"/g/..", false},
        {"config.otml", true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_user_file(c.path), c.user) << c.path;
}

TEST(DeletionCandidates, OnlyDeletableRegularFiles) {
    TempDir tmp;
    const auto dir = tmp / "game";
    write_file(dir / "old.dat", "x");
    write_file(dir / "sub/old2.dat", "x");
    write_file(dir / "readonly.dat", "x");
    ::chmod((dir / "readonly.dat").c_str(), 0444);
    write_file(dir / "config.otml", "player");
    write_file(dir / "shot.png", "player");
    fs::create_directories(dir / "folder");
    write_file(tmp / "outside.dat", "x");
    // A link to an existing file is listed; a link whose target is gone is not.
    fs::create_symlink(dir / "old.dat", dir / "link.dat");
    fs::create_symlink(dir / "gone", dir / "dangling.dat");

    const std::vector<std::string> deletes = {
        "old.dat",       "missing.dat",  "folder",  "config.otml", "shot.png",     "../outside.dat",
        "sub\\old2.dat", "readonly.dat", "old.dat", "link.dat",    "dangling.dat", "/sub/old2.dat",
    };
    // Entries come back in input order, spelled as given and with duplicates kept; the read-only
    // file stays. Missing files, folders, user files and paths leaving the game folder are
    // dropped, and a missing game folder yields nothing.
    const std::vector<std::string> want = {"old.dat", "sub\\old2.dat", "readonly.dat",
                                           "old.dat", "link.dat",      "/sub/old2.dat"};
    EXPECT_EQ(deletion_candidates(deletes, dir), want);
    EXPECT_TRUE(deletion_candidates({}, dir).empty());
    EXPECT_TRUE(deletion_candidates(deletes, tmp / "no-such-game").empty());
}

}  // namespace
}  // namespace talmor::updater
