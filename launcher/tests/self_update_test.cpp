// The launcher's self-update against the loopback test server, with a stand-in
// executable in a temporary folder.
#include "updater/self_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/os.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/xvfb.h"

namespace talmor::updater {
namespace {

using talmor::testing::read_file;
using talmor::testing::RecordingApp;
using talmor::testing::Reply;
using talmor::testing::TempDir;
using talmor::testing::TestServer;
using talmor::testing::write_file;
namespace fs = std::filesystem;

// version_pieces is expected to split at '.', '-' and '+', reading each piece as a decimal number.
// A piece that is not all digits reads 0: "beta", "v1" and "" each become 0. A piece too large for
// 32 bits also reads 0, since 4294967296 is one past the largest uint32_t. Leading zeros are
// ignored, so "007" reads 7.
TEST(VersionPieces, SplitsAndReadsNumbers) {
    using V = std::vector<std::uint32_t>;
    EXPECT_EQ(version_pieces("0.2.25"), (V{0, 2, 25}));
    EXPECT_EQ(version_pieces("0.2.25-beta"), (V{0, 2, 25, 0}));
    EXPECT_EQ(version_pieces("v1.0"), (V{0, 0}));
    EXPECT_EQ(version_pieces(""), (V{0}));
    EXPECT_EQ(version_pieces(".1+"), (V{0, 1, 0}));
    EXPECT_EQ(version_pieces("4294967295.4294967296"), (V{4294967295u, 0}));
    EXPECT_EQ(version_pieces("007"), (V{7}));
}

// Pieces are compared as numbers, not text, so "0.10.0" beats "0.2.25" because 10 > 2. Trailing
// zero pieces do not count: "0.2.25-beta" reads {0,2,25,0} and equals 0.2.25. "v1.0" reads {0,0}
// and is older.
TEST(VersionPieces, NewerThanThisLauncher) {
    struct Case {
        const char* remote;
        bool newer;
    } cases[] = {
        {"0.2.26", true},       {"0.3", true},
        {"0.10.0", true},       {"1", true},
        {"0.2.25.1", true},     {"0.2.025.1", true},
        {"0.2.25", false},      {"0.2.25.0", false},
        {"0.2.25-beta", false}, {"0.2.25-hotfix", false},
        {"00.02.025", false},   {"0.2.9", false},
        {"v1.0", false},
    };
    // The remote string goes in the output so a failing case names itself.
    for (const auto& c : cases)
        EXPECT_EQ(is_newer_version(c.remote, "0.2.25"), c.newer) << c.remote;
}

// Builds a manifest with only the base URL and the optional launcher block filled in. The tests
// need nothing else from it.
Manifest manifest_offering(std::string base, std::optional<LauncherBlock> block) {
    Manifest m;
    m.url = std::move(base);
    m.launcher = std::move(block);
    return m;
}

TEST(CheckLauncherUpdate, AnswersTheOfferedVersionAsWritten) {
    auto answer = [](const char* version) {
        // Only the version counts here; the other block fields are placeholders the answer never
        // reads.
        return launcher_update_answer(
            manifest_offering("http://127.0.0.1/", LauncherBlock{version, "f", "0", "x"}));
    };
    EXPECT_EQ(answer("0.2.26"), R"({"version":"0.2.26"})");
    EXPECT_EQ(answer("0.2.025.1"), R"({"version":"0.2.025.1"})");
    EXPECT_EQ(answer("0.2.25"), "null");
    EXPECT_EQ(answer("0.2.25-hotfix"), "null");
    EXPECT_EQ(answer("00.02.025"), "null");
    EXPECT_EQ(launcher_update_answer(manifest_offering("http://127.0.0.1/", std::nullopt)), "null");
}

// A log that keeps its lines, as "tag: message".
LogLine log_into(std::vector<std::string>& lines) {
    // Captures the vector by reference, so the vector must outlive every call the update makes
    // through this log.
    return [&lines](std::string_view tag, std::string_view message) {
        lines.push_back(std::string(tag) + ": " + std::string(message));
    };
}

// Each test gets its own loopback server, temporary folder and recording app. Through run(), each
// test also gets hooks that never wait and never start a real process.
class SelfUpdate : public ::testing::Test {
  protected:
    TestServer server;
    TempDir tmp;
    RecordingApp app;
    fs::path exe = tmp / "talmor-launcher";
    // The update is expected to use these two sibling names: the download lands at ".new", and the
    // running executable is moved aside to ".old".
    fs::path new_path = tmp / "talmor-launcher.exe.new";
    fs::path old_path = tmp / "talmor-launcher.exe.old";
    // 300,012 bytes, several times the 65,536-byte chunk one test sets. The download therefore
    // arrives in five pieces and reports progress more than once.
    std::string new_build = std::string(300'000, 'N') + "new launcher";
    std::vector<SpawnRequest> spawned;
    std::optional<IoError> spawn_failure;

    void SetUp() override {
        write_file(exe, "old launcher");
        ::chmod(exe.c_str(), 0755);
    }

    // Publishes version 0.2.26, which the answer tests treat as newer. The CRC and SHA-256 are
    // computed over the given content, so a download of exactly those bytes passes verification.
    LauncherBlock block(std::string_view content) const {
        return LauncherBlock{"0.2.26", "bin/talmor-launcher", crc_text(crc32(as_bytes(content))),
                             to_hex(sha256(as_bytes(content)))};
    }

    // The pause hook returns at once, so any waits the update makes cost nothing. The spawn hook
    // records each request and then fails with spawn_failure if one is set, or returns pid 4242.
    // block_on drives the coroutine to completion on the runtime.
    Result<void, std::string> run(const Manifest& m) {
        SelfUpdateEnv options;
        options.exe = exe;
        options.log = log_into(logged);
        options.pause = [](std::chrono::milliseconds) -> rt::Task<void> { co_return; };
        options.spawn = [this](const SpawnRequest& r) -> Result<pid_t, IoError> {
            spawned.push_back(r);
            if (spawn_failure) return err(*spawn_failure);
            return pid_t{4242};
        };
        return rt::block_on(rt::runtime(), apply_launcher_update(m, app, std::move(options)));
    }

    // Each "launcher-progress" event carries a whole percentage as text, which is read back as an
    // int.
    std::vector<int> progress() const {
        std::vector<int> out;
        for (const auto& e : app.events_named("launcher-progress"))
            out.push_back(std::stoi(e.payload));
        return out;
    }

    // The log lines a run wrote, as "tag: message".
    std::vector<std::string> logged;

    // Returns the error text unchanged, so assertion output shows the message.
    static std::string message(const std::string& f) { return f; }
};

// Without a launcher block, the update must not send a request, write a ".new" file, spawn a
// process or ask to exit.
TEST_F(SelfUpdate, NoLauncherBlockTouchesNothing) {
    auto r = run(manifest_offering(server.url("/"), std::nullopt));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_EQ(read_file(exe), "old launcher");
    EXPECT_FALSE(fs::exists(new_path));
    EXPECT_TRUE(app.exit_requests().empty());
    EXPECT_TRUE(spawned.empty());
}

// The manifest URL ends in "/files", so the block's relative path is fetched from
// "/files/bin/talmor-launcher".
TEST_F(SelfUpdate, DownloadsSwapsRelaunchesAndExits) {
    Reply reply = Reply::ok(new_build);
    reply.chunk_size = 65'536;
    server.always("/files/bin/talmor-launcher", reply);

    auto r = run(manifest_offering(server.url("/files"), block(new_build)));
    ASSERT_TRUE(r.ok()) << message(r.error());

    // After the swap, the new bytes sit at the executable's path, the previous bytes sit at
    // ".old", and ".new" is gone because it was moved into place.
    EXPECT_EQ(read_file(exe), new_build);
    EXPECT_EQ(read_file(old_path), "old launcher");
    EXPECT_FALSE(fs::exists(new_path));
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR) << "the new launcher must be executable";

    // Exactly one relaunch, of the same path, from the executable's folder and with no environment
    // variable name set. The update then asks the app to exit with code 0.
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0].program, exe);
    EXPECT_EQ(spawned[0].working_dir, tmp.path());
    EXPECT_TRUE(spawned[0].env_name.empty());
    EXPECT_EQ(app.exit_requests(), std::vector<int>{0});

    const auto p = progress();
    ASSERT_FALSE(p.empty());
    // Progress may repeat values but never goes back, and it finishes at 100.
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
    EXPECT_EQ(p.back(), 100);
}

TEST_F(SelfUpdate, NoProgressWithoutAStatedLength) {
    Reply reply = Reply::ok(new_build);
    // Without a stated length there is no total to divide by, so no percentage event is sent at
    // all.
    reply.omit_length = true;
    server.always("/bin/talmor-launcher", reply);
    auto r = run(manifest_offering(server.url("/"), block(new_build)));
    ASSERT_TRUE(r.ok()) << message(r.error());
    EXPECT_TRUE(progress().empty());
}

TEST_F(SelfUpdate, ResumedNewFileStartsFromWhatIsOnDisk) {
    // 4,000,000 bytes, with the first half already on disk at ".new", so the resumed request
    // starts at byte 2,000,000.
    const std::string whole = std::string(2'000'000, 'a') + std::string(2'000'000, 'b');
    write_file(new_path, whole.substr(0, 2'000'000));
    Reply reply = Reply::ok(whole);
    reply.ranges = true;
    reply.chunk_size = 100'000;
    server.always("/bin/talmor-launcher", reply);

    auto r = run(manifest_offering(server.url("/"), block(whole)));
    ASSERT_TRUE(r.ok()) << message(r.error());
    const auto requests = server.requests();
    // One request proves the update continued the partial file rather than starting over or
    // re-fetching.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=2000000-");
    const auto p = progress();
    ASSERT_FALSE(p.empty());
    // Half the bytes were already present, so the first reported value is at least 2,000,000 /
    // 4,000,000 = 50.
    EXPECT_GE(p.front(), 50);
    // The hash covers the joined file, so this also shows the kept half and the fetched half were
    // put together in order.
    EXPECT_EQ(read_file(exe), whole);
}

// A link at the ".new" name pointing outside the launcher's folder is replaced,
// never written through.
TEST_F(SelfUpdate, ALinkAtTheNewNameIsReplacedNotWrittenThrough) {
    TempDir elsewhere;
    const fs::path victim = elsewhere / "victim";
    write_file(victim, "not the launcher's");
    fs::create_symlink(victim, new_path);
    server.always("/bin/talmor-launcher", Reply::ok(new_build));
    auto r = run(manifest_offering(server.url("/"), block(new_build)));
    ASSERT_TRUE(r.ok()) << message(r.error());
    EXPECT_EQ(read_file(victim), "not the launcher's");
    EXPECT_EQ(read_file(exe), new_build);
    // symlink_status does not follow links, so this checks that the executable itself ended up as
    // a plain file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(exe)));
}

TEST_F(SelfUpdate, HashMismatchNamesTheExecutableAndLeavesNoNewFile) {
    server.always("/bin/talmor-launcher", Reply::ok(new_build));
    LauncherBlock b = block(new_build);
    // Replacing the published SHA-256 makes verification of the real bytes fail.
    b.sha256 = std::string(64, '0');
    auto r = run(manifest_offering(server.url("/"), b));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(message(r.error()),
              "o arquivo 'talmor-launcher' chegou diferente do publicado e foi apagado");
    EXPECT_FALSE(fs::exists(new_path));
    EXPECT_EQ(read_file(exe), "old launcher");
    EXPECT_TRUE(spawned.empty());
}

TEST_F(SelfUpdate, FailedRelaunchKeepsTheNewExecutableAndTheOld) {
    server.always("/bin/talmor-launcher", Reply::ok(new_build));
    // The download and swap succeed; only starting the new program fails, with ENOEXEC.
    spawn_failure = IoError::os(ENOEXEC);
    auto r = run(manifest_offering(server.url("/"), block(new_build)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(message(r.error()),
              "atualizei, mas nao consegui reabrir: Exec format error (os error 8)");
    // This failure comes back as text without going through the log, unlike the move failures
    // below that write one "auto-update" line.
    EXPECT_TRUE(logged.empty()) << "a plain text, not an UpdateError";
    EXPECT_EQ(read_file(exe), new_build);
    EXPECT_EQ(read_file(old_path), "old launcher");
    // No exit is requested, so the process keeps running after the failed relaunch.
    EXPECT_TRUE(app.exit_requests().empty());
}

// Each case fails only the move from ".new" onto the executable, with a different errno. The
// update must then move ".old" back. The message is chosen by errno: ENOENT and EACCES get their
// own texts, and any other error gets the generic disk text with the full path.
TEST_F(SelfUpdate, FailedFinalMovePutsThePreviousExecutableBack) {
    server.always("/bin/talmor-launcher", Reply::ok(new_build));
    struct Case {
        const char* name;
        int error;
        std::string message;
    } cases[] = {
        {"not found", ENOENT,
         "O antivírus removeu um arquivo do jogo (talmor-launcher). Libere a pasta do Talmor no "
         "antivírus e clique em Reparar."},
        {"permission denied", EACCES,
         "O Windows bloqueou um arquivo do jogo (talmor-launcher). Feche o jogo, se estiver "
         "aberto. Se não estiver, libere a pasta do Talmor no antivírus e clique em Reparar."},
        {"any other error", EIO,
         "erro de disco em '" + exe.string() + "': Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every move the update makes, in order, so the restore step can be checked.
        std::vector<std::pair<fs::path, fs::path>> moves;
        SelfUpdateEnv options;
        options.exe = exe;
        std::vector<std::string> lines;
        options.log = log_into(lines);
        options.pause = [](std::chrono::milliseconds) -> rt::Task<void> { co_return; };
        options.spawn = [this](const SpawnRequest& r) -> Result<pid_t, IoError> {
            spawned.push_back(r);
            return pid_t{4242};
        };
        // Moves of other files go through move_over, so the move aside and the move back really
        // happen on disk.
        options.move = [&](const fs::path& from, const fs::path& to) -> Result<void, IoError> {
            moves.emplace_back(from, to);
            if (from == new_path) return err(IoError::os(c.error));
            return move_over(from, to);
        };
        auto r =
            rt::block_on(rt::runtime(),
                         apply_launcher_update(manifest_offering(server.url("/"), block(new_build)),
                                               app, std::move(options)));
        ASSERT_FALSE(r.ok());
        // A failed final move is logged once under the "auto-update" tag, with the same text the
        // caller gets.
        EXPECT_EQ(lines, std::vector<std::string>{"auto-update: " + r.error()}) << "an UpdateError";
        EXPECT_EQ(message(r.error()), c.message);
        // Aside, the failed move, and back.
        EXPECT_EQ(moves, (std::vector<std::pair<fs::path, fs::path>>{
                             {exe, old_path}, {new_path, exe}, {old_path, exe}}));
        EXPECT_EQ(read_file(exe), "old launcher");
        // ".old" no longer exists, because it was moved back onto the executable's path.
        EXPECT_FALSE(fs::exists(old_path));
        EXPECT_EQ(read_file(new_path), new_build) << "the verified download stays for a later try";
        EXPECT_TRUE(spawned.empty());
        EXPECT_TRUE(app.exit_requests().empty());
    }
}

// Moving the executable aside is the first rename, so a failure there must leave the executable
// untouched, with no rollback needed.
TEST_F(SelfUpdate, ExecutableThatCannotBeMovedAsideStaysInPlace) {
    // A folder in the way of the ".old" name makes the move aside fail.
    fs::create_directories(old_path / "occupied");
    server.always("/bin/talmor-launcher", Reply::ok(new_build));
    auto r = run(manifest_offering(server.url("/"), block(new_build)));
    ASSERT_FALSE(r.ok());
    // Logged once, like the other move failures.
    ASSERT_EQ(logged, std::vector<std::string>{"auto-update: " + r.error()}) << "an UpdateError";
    // Disk on the executable's path; renaming a file over a folder is EISDIR.
    EXPECT_EQ(message(r.error()), UpdateError::disk(exe.string(), IoError::os(EISDIR)).message());
    EXPECT_EQ(read_file(exe), "old launcher");
    EXPECT_EQ(read_file(new_path), new_build) << "the verified download stays for a later try";
    EXPECT_TRUE(spawned.empty());
}

TEST_F(SelfUpdate, ReadOnlyFolderFailsWithTheOldExecutableInPlace) {
    // Bind mounts need root, so the test is skipped for other users.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a read-only view of the folder";
    server.always("/bin/talmor-launcher", Reply::ok(new_build));
    // The verified download is already there; then the folder turns read-only.
    write_file(new_path, new_build);
    const std::string dir = tmp.path().string();
    // The folder is bind-mounted onto itself and then remounted read-only. Every rename inside it
    // then fails, while the files stay readable.
    ASSERT_EQ(std::system(("mount --bind '" + dir + "' '" + dir +
                           "' && mount -o remount,ro,bind '" + dir + "' '" + dir + "'")
                              .c_str()),
              0);
    // The mount is removed right after the run and before any ASSERT, because a failing ASSERT
    // returns early and would leave the folder read-only.
    auto r = run(manifest_offering(server.url("/"), block(new_build)));
    (void)std::system(("umount '" + dir + "'").c_str());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(read_file(exe), "old launcher");
    // The executable could not even be moved aside, so no ".old" appears.
    EXPECT_FALSE(fs::exists(old_path));
    EXPECT_TRUE(spawned.empty());
    EXPECT_TRUE(app.exit_requests().empty());
}

// Two attempts in one process, the first ending in a failed relaunch, each
// finding the executable by itself. The swap moves the running program, so the
// attempts run in a copy of this test program placed as "talmor-launcher"
// (the test below); this one checks what they leave behind.
TEST(SelfUpdateTwice, SecondAttemptReplacesTheExecutableAgain) {
    // The copy of this test program is named "talmor-launcher", which is the only name under which
    // the disabled test below agrees to run.
    TempDir tmp;
    const fs::path exe = tmp / "talmor-launcher";
    fs::copy_file(current_exe().value(), exe);
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
    const fs::path result = tmp / "result";
    ::setenv("TALMOR_SELF_UPDATE_RESULT", result.c_str(), 1);
    // The child runs only the disabled test. It writes its results to the file named by the
    // environment variable, which is removed again once the child exits.
    const int code = testing::run_program(
        exe.string(), {"--gtest_filter=SelfUpdateTwice.DISABLED_RunAsTheLauncher",
                       "--gtest_also_run_disabled_tests"});
    ::unsetenv("TALMOR_SELF_UPDATE_RESULT");
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(fs::exists(result)) << "the attempts did not run";
    const std::string message =
        "atualizei, mas nao consegui reabrir: Exec format error (os error 8)";
    // Each attempt fails at relaunch with the same text, one line per attempt.
    EXPECT_EQ(read_file(result), message + "\n" + message + "\n");

    // The executable holds the second download, ".old" the first; nothing else.
    EXPECT_EQ(read_file(exe), "second launcher");
    EXPECT_EQ(read_file(tmp / "talmor-launcher.exe.old"), "first launcher");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"result", "talmor-launcher", "talmor-launcher.exe.old"}));
}

// The two attempts, as the copy placed by the test above runs them.
TEST(SelfUpdateTwice, DISABLED_RunAsTheLauncher) {
    // Both checks keep a plain run with disabled tests enabled from swapping the real test binary.
    const char* result = std::getenv("TALMOR_SELF_UPDATE_RESULT");
    if (result == nullptr || current_exe().value().filename() != "talmor-launcher") {
        GTEST_SKIP() << "runs only as the copy that SecondAttemptReplacesTheExecutableAgain makes";
    }
    TestServer server;
    RecordingApp app;
    std::string answers;
    for (const std::string build : {"first launcher", "second launcher"}) {
        // Each attempt serves a different build at the same path, replacing the previous reply.
        server.always("/bin/talmor-launcher", Reply::ok(build));
        // Left unset, the update locates the executable itself. After the first attempt, that path
        // holds "first launcher", while this process keeps running.
        SelfUpdateEnv options;  // no path given: the real one
        std::vector<std::string> lines;
        options.log = log_into(lines);
        options.pause = [](std::chrono::milliseconds) -> rt::Task<void> { co_return; };
        // Relaunch always fails, so no exit is requested and the loop reaches the second attempt.
        options.spawn = [](const SpawnRequest&) -> Result<pid_t, IoError> {
            return err(IoError::os(ENOEXEC));
        };
        const LauncherBlock block{"0.2.26", "bin/talmor-launcher", crc_text(crc32(as_bytes(build))),
                                  to_hex(sha256(as_bytes(build)))};
        auto r = rt::block_on(rt::runtime(),
                              apply_launcher_update(manifest_offering(server.url("/"), block), app,
                                                    std::move(options)));
        ASSERT_FALSE(r.ok());
        ASSERT_TRUE(lines.empty()) << "a plain text, not an UpdateError";
        answers += r.error() + "\n";
    }
    // Written only after both attempts pass. An ASSERT failure returns first, and the parent then
    // finds no result file.
    write_file(result, answers);
}

}  // namespace
}  // namespace talmor::updater
