/*
 * Checks the launcher log. It covers UTC date text from Unix seconds, and the single-line format:
 * date, "UTC", version, tag, then the message with its line breaks flattened. It also covers
 * appending to launcher.log in a given folder, rotation to launcher.log.1 at `kLogRotateBytes`,
 * and silent failure when the folder can't be written. Last comes `log_err`, which writes failing
 * results to the log beside the running executable and passes every result on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/log.h"
#include "support/privileges.h"
#include "support/temp_dir.h"
#include "updater/error.h"

namespace talmor {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The rows cover the epoch, the day after a century leap day, a leap day's last second, the last
// second of year 9999 and the five-digit year after it.
TEST(LogDate, CalendarFromSeconds) {
    struct Case {
        std::uint64_t seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01 00:00:00"},
        {951'868'800, "2000-03-01 00:00:00"},
        {1'709'251'199, "2024-02-29 23:59:59"},
        {1'796'936'265, "2026-12-10 20:57:45"},
        {253'402'300'799, "9999-12-31 23:59:59"},
        {253'402'300'800, "10000-01-01 00:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(utc_date_time(c.seconds), c.text) << c.seconds;
}

TEST(LogDate, BeforeNineteenSeventyIsEpoch) {
    // Times before the epoch clamp to second 0, and nanoseconds truncate: 1999999999 ns is 1 s.
    EXPECT_EQ(unix_seconds_from_ns(-1), 0u);
    EXPECT_EQ(unix_seconds_from_ns(-5'000'000'000'000), 0u);
    EXPECT_EQ(utc_date_time(unix_seconds_from_ns(-1)), "1970-01-01 00:00:00");
    EXPECT_EQ(unix_seconds_from_ns(1'999'999'999), 1u);
}

// Each '\n' becomes " | ", so a message can't span lines. '\r' is kept, and a final newline leaves
// a trailing " | ".
TEST(LogLine, FormatByteForByte) {
    struct Case {
        const char* message;
        const char* tail;
    } cases[] = {
        {"erro", "manifest: erro\n"},
        {"", "manifest: \n"},
        {"linha 1\nlinha 2", "manifest: linha 1 | linha 2\n"},
        {"fim\n", "manifest: fim | \n"},
        {"a\r\nb", "manifest: a\r | b\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_log_line(1'796'936'265, "manifest", c.message),
                  std::string("2026-12-10 20:57:45 UTC  v0.2.25  ") + c.tail);
    }
}

TEST(LogFile, AppendsLinesInOrder) {
    TempDir dir;
    append_log_in(dir.path(), 0, "download", "um");
    append_log_in(dir.path(), 1, "jogar", "dois");
    EXPECT_EQ(read_file(dir / "launcher.log"),
              "1970-01-01 00:00:00 UTC  v0.2.25  download: um\n"
              "1970-01-01 00:00:01 UTC  v0.2.25  jogar: dois\n");
}

TEST(LogFile, RotatesAtTheBoundary) {
    TempDir dir;
    const auto log = dir / "launcher.log";
    const auto old = dir / "launcher.log.1";

    // Rotation depends on the size before the append. One byte under the limit does not rotate,
    // even though the new line takes the file past it.
    write_file(log, std::string(kLogRotateBytes - 1, 'x'));
    append_log_in(dir.path(), 0, "t", "m");
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_GT(std::filesystem::file_size(log), kLogRotateBytes);

    write_file(old, "older");
    // A file already at the limit is moved to .1, replacing the older content, and the new line
    // starts a fresh log.
    write_file(log, std::string(kLogRotateBytes, 'y'));
    append_log_in(dir.path(), 0, "t", "m");
    EXPECT_EQ(read_file(old), std::string(kLogRotateBytes, 'y'));
    EXPECT_EQ(read_file(log), "1970-01-01 00:00:00 UTC  v0.2.25  t: m\n");
}

TEST(LogFile, UnwritableOrMissingFolderIsSilent) {
    TempDir dir;
    const auto locked = dir / "locked";
    std::filesystem::create_directory(locked);
    ::chmod(locked.c_str(), 0555);
    ::chmod(dir.path().c_str(), 0755);
    // Run without privileges, since root would ignore the permission bits. Any crash or error
    // escaping `append_log_in` would change the status.
    const int status = testing::run_unprivileged([&] {
        append_log_in(locked, 0, "t", "m");
        append_log_in(dir / "missing" / "deeper", 0, "t", "m");
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(std::filesystem::exists(locked / "launcher.log"));
    // Missing parent folders are not created.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(LogErr, LogsErrorsAndPassesResultsOn) {
    // append_log writes beside the running executable: the test binary's folder,
    // which other tests may log into at the same time; look for our own tag only.
    auto exe = current_exe();
    ASSERT_TRUE(exe.ok());
    const auto log = exe->parent_path() / "launcher.log";
    // The process id makes the tag unique among runs sharing the same log.
    const std::string tag = "log-err-" + std::to_string(::getpid());
    auto logged = [&] {
        std::error_code ec;
        return std::filesystem::exists(log, ec) ? read_file(log) : std::string();
    };

    updater::UpdateResult<void> fine;
    // A successful result comes back as the same object, and nothing is logged.
    auto& same = log_err(tag, fine);
    EXPECT_EQ(&same, &fine);
    EXPECT_EQ(logged().find(tag), std::string::npos);

    updater::UpdateResult<void> bad = err(updater::UpdateError::network("caiu\nde vez"));
    // A failure is moved through untouched, its message keeping the line break that the log line
    // flattens to " | ".
    auto passed = log_err(tag, std::move(bad));
    ASSERT_FALSE(passed.ok());
    EXPECT_EQ(passed.error().message(), "nao consegui falar com o servidor: caiu\nde vez");
    EXPECT_NE(logged().find(" UTC  v0.2.25  " + tag +
                            ": nao consegui falar com o servidor: caiu | de vez\n"),
              std::string::npos);
}

}  // namespace
}  // namespace talmor
