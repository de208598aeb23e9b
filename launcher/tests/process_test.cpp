/*
 * Checks spawn_detached by starting a fake client that writes what it sees into a record file the
 * tests read back: pid, folder, arguments, environment, open descriptors and signal state. A
 * started program must run in the requested folder in a session of its own. It must get one chosen
 * variable set exactly once, only descriptors 0 to 2, and no signal blocked or ignored. A failure
 * must carry the system error code and text, and ended clients must be reaped without taking the
 * exit status of the program's other children.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/fake_client.h"
#include "support/temp_dir.h"

namespace talmor {
namespace {

using namespace std::chrono_literals;
using testing::ClientGuard;
using testing::ScopedEnv;
using testing::TempDir;
using testing::wait_for_record;
namespace fs = std::filesystem;

// The helper records and then idles without a window; it lives long enough for
// the test and is killed by the guard.
struct Quiet {
    ScopedEnv window{"TALMOR_FAKE_CLIENT_WINDOW", "never"};
    ScopedEnv lifetime{"TALMOR_FAKE_CLIENT_LIFETIME_MS", "60000"};
};

SpawnRequest client_request(const fs::path& game_dir) {
    // Fields in order: program, working folder, variable name and its value.
    return SpawnRequest{game_dir / "otclient.exe", game_dir, "TALMOR_LAUNCHER", "1"};
}

TEST(Spawn, ChildStartsCleanInItsFolderWithTheVariable) {
    TempDir dir;
    // A folder name with spaces must reach the client's cwd unchanged.
    const fs::path game = dir / "jogo com espaco";
    testing::install_fake_client(game);
    Quiet quiet;
    ScopedEnv record("TALMOR_FAKE_CLIENT_RECORD", (dir / "record").string());
    ScopedEnv old_value("TALMOR_LAUNCHER", "0");  // replaced, not doubled
    ScopedEnv kept("TALMOR_TEST_KEPT", "sim");

    // A descriptor opened without close-on-exec must still stay behind.
    const int leaky = ::open("/dev/null", O_RDONLY);
    // Descriptors 0 to 2 are taken, so the new one is at least 3 and must not appear in the
    // child's fds.
    ASSERT_GE(leaky, 3);
    // The launcher ignores SIGPIPE and its worker threads block every signal;
    // the game must not inherit either.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe {};
    ::sigaction(SIGPIPE, &ignore, &old_pipe);

    // The Result is given an error up front so it holds a value before the worker thread assigns
    // the real outcome.
    Result<pid_t, IoError> started = err(IoError::os(0));
    // Spawning from a thread with every signal blocked makes the child inherit that mask unless
    // spawn_detached clears it; join orders the write before the read below.
    std::thread worker([&] {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        started = spawn_detached(client_request(game));
    });
    worker.join();
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::close(leaky);

    ASSERT_TRUE(started.ok()) << started.error().text();
    ClientGuard guard(*started);
    const auto rec = wait_for_record(dir / "record", "pid", 20s);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->get("pid"), std::to_string(*started));  // the pid is the client's own
    EXPECT_EQ(rec->get("cwd"), game.string());
    EXPECT_EQ(rec->get("argc"), "1");
    EXPECT_EQ(rec->get("launcher"), "1");
    // A count of 1 shows the inherited "0" was replaced, not kept next to "1".
    EXPECT_EQ(rec->get("launcher_count"), "1");
    EXPECT_EQ(rec->get("fds"), "0,1,2");
    EXPECT_EQ(rec->get("sigblk"), "0000000000000000");
    // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored;
    // every signal a program can use is back at its default.
    const auto ignored = std::stoull(rec->get("sigign"), nullptr, 16);
    // The mask has bit n-1 for signal n: 1<<31 | 1<<32 = 0x180000000 covers signals 32 and 33, and
    // any other set bit fails.
    EXPECT_EQ(ignored & ~0x180000000ULL, 0u) << rec->get("sigign");
    // A process that leads its own session has a session id equal to its pid.
    EXPECT_EQ(::getsid(*started), *started);                   // a session of its own
    EXPECT_EQ(std::string(::getenv("TALMOR_LAUNCHER")), "0");  // ours is untouched
}

// An absent variable is added, exactly once.
TEST(Spawn, VariableIsAddedWhenAbsent) {
    TempDir dir;
    testing::install_fake_client(dir.path());
    Quiet quiet;
    ScopedEnv record("TALMOR_FAKE_CLIENT_RECORD", (dir / "record").string());
    ::unsetenv("TALMOR_LAUNCHER");
    // A variable whose name merely starts with the same letters stays as it is.
    ScopedEnv longer("TALMOR_LAUNCHER_X", "2");

    auto started = spawn_detached(client_request(dir.path()));
    ASSERT_TRUE(started.ok()) << started.error().text();
    ClientGuard guard(*started);
    const auto rec = wait_for_record(dir / "record", "pid", 20s);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->get("launcher"), "1");
    EXPECT_EQ(rec->get("launcher_count"), "1");
}

// An empty name and value leave the environment as inherited, so the child sees the launcher's own
// "7".
TEST(Spawn, WithoutAVariableTheEnvironmentPassesUnchanged) {
    TempDir dir;
    testing::install_fake_client(dir.path());
    Quiet quiet;
    ScopedEnv record("TALMOR_FAKE_CLIENT_RECORD", (dir / "record").string());
    ScopedEnv ours("TALMOR_LAUNCHER", "7");

    SpawnRequest request = client_request(dir.path());
    request.env_name.clear();
    request.env_value.clear();
    auto started = spawn_detached(request);
    ASSERT_TRUE(started.ok()) << started.error().text();
    ClientGuard guard(*started);
    const auto rec = wait_for_record(dir / "record", "pid", 20s);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->get("launcher"), "7");
    EXPECT_EQ(rec->get("launcher_count"), "1");
}

// Both paths resolve against the launcher's current folder at spawn time. The program is not
// looked up inside the new cwd, which would give client/client/otclient.exe.
TEST(Spawn, RelativePathsAreTakenFromTheCurrentFolder) {
    TempDir dir;
    testing::install_fake_client(dir / "client");
    Quiet quiet;
    ScopedEnv record("TALMOR_FAKE_CLIENT_RECORD", (dir / "record").string());
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    auto started = spawn_detached({"client/otclient.exe", "client", "TALMOR_LAUNCHER", "1"});
    // Restored before the assertions so an early return leaves the folder as it was.
    fs::current_path(before);

    ASSERT_TRUE(started.ok()) << started.error().text();
    ClientGuard guard(*started);
    const auto rec = wait_for_record(dir / "record", "pid", 20s);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->get("cwd"), (dir / "client").string());
}

// Folder problems surface through the same codes as program problems. A missing folder gives
// ENOENT and a file in its place ENOTDIR, both counted as not found; a directory as program gives
// EACCES like a missing execute bit.
TEST(Spawn, FailuresCarryTheSystemError) {
    TempDir dir;
    testing::write_file(dir / "plain.exe", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir / "plain.exe", fs::perms(0644));
    testing::write_file(dir / "garbage.exe", std::string(64, '\x01'));
    fs::permissions(dir / "garbage.exe", fs::perms(0755));
    fs::create_directories(dir / "folder.exe");
    testing::install_fake_client(dir / "ok");
    testing::write_file(dir / "file", "x");

    struct Case {
        const char* name;
        fs::path program;
        fs::path cwd;
        int code;
        bool not_found, denied;
    } cases[] = {
        {"missing program", dir / "missing.exe", dir.path(), ENOENT, true, false},
        {"missing folder", dir / "ok" / "otclient.exe", dir / "gone", ENOENT, true, false},
        {"folder is a file", dir / "ok" / "otclient.exe", dir / "file", ENOTDIR, true, false},
        // Even root needs an execute bit.
        {"no execute bit", dir / "plain.exe", dir.path(), EACCES, false, true},
        {"a directory", dir / "folder.exe", dir.path(), EACCES, false, true},
        {"not a program", dir / "garbage.exe", dir.path(), ENOEXEC, false, false},
    };
    for (const auto& c : cases) {
        auto r = spawn_detached({c.program, c.cwd, "TALMOR_LAUNCHER", "1"});
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().text();
        EXPECT_EQ(r.error().is_not_found(), c.not_found) << c.name;
        EXPECT_EQ(r.error().is_permission_denied(), c.denied) << c.name;
    }
    // The text is the system message followed by the errno in parentheses.
    EXPECT_EQ(
        spawn_detached({dir / "garbage.exe", dir.path(), "TALMOR_LAUNCHER", "1"}).error().text(),
        "Exec format error (os error 8)");
}

TEST(Spawn, NoZombieStaysBehind) {
    TempDir dir;
    testing::install_fake_client(dir.path());
    ScopedEnv window("TALMOR_FAKE_CLIENT_WINDOW", "never");
    ScopedEnv record("TALMOR_FAKE_CLIENT_RECORD", (dir / "record").string());

    {  // a client that ends by itself
        ScopedEnv lifetime("TALMOR_FAKE_CLIENT_LIFETIME_MS", "0");
        auto started = spawn_detached(client_request(dir.path()));
        ASSERT_TRUE(started.ok()) << started.error().text();
        EXPECT_TRUE(testing::wait_reaped(*started, 20s))
            << "state " << testing::process_state(*started);
    }
    {  // a client that is killed
        ScopedEnv lifetime("TALMOR_FAKE_CLIENT_LIFETIME_MS", "60000");
        // Removing the first client's record makes the wait below see only the second client's.
        fs::remove(dir / "record");
        auto started = spawn_detached(client_request(dir.path()));
        ASSERT_TRUE(started.ok()) << started.error().text();
        ClientGuard guard(*started);
        ASSERT_TRUE(wait_for_record(dir / "record", "pid", 20s).has_value());
        std::this_thread::sleep_for(100ms);
        // 'S' is a sleeping process: alive, not stopped and not yet a zombie.
        EXPECT_EQ(testing::process_state(*started), 'S');  // nothing stopped it
        guard.kill();
        EXPECT_TRUE(testing::wait_reaped(*started, 20s))
            << "state " << testing::process_state(*started);
    }
}

// The reaper must wait for the client's pid only; a wait on any child would take this fork's exit
// status 7 and the waitpid below would fail.
TEST(Spawn, OtherChildrenKeepTheirExitStatus) {
    TempDir dir;
    testing::install_fake_client(dir.path());
    ScopedEnv window("TALMOR_FAKE_CLIENT_WINDOW", "never");
    ScopedEnv lifetime("TALMOR_FAKE_CLIENT_LIFETIME_MS", "0");

    // A child of the program's own, ending while the client's reaper runs.
    const pid_t own = ::fork();
    ASSERT_GE(own, 0);
    if (own == 0) {
        ::usleep(300'000);
        ::_exit(7);
    }
    auto started = spawn_detached(client_request(dir.path()));
    ASSERT_TRUE(started.ok()) << started.error().text();
    EXPECT_TRUE(testing::wait_reaped(*started, 20s));

    int status = 0;
    ASSERT_EQ(::waitpid(own, &status, 0), own);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace talmor
