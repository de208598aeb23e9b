// Data on the disk before every move, seen from outside the code: the download
// phase and the self-update run in a child process with a preloaded shim
// (support/sync_shim.c) that records every write, sync and move with the
// files they concern. Every move of a file that the process wrote must come
// after a sync that covers its last write, and the folder it moved into must
// be synced after the move and before the answer (a power cut after an update
// brings back no old file). The same shim kills the process
// between a batch's sync and its moves: no target is ever wrong, and the next
// run moves the verified partial files in without fetching them again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/os.h"
#include "base/runtime.h"
#include "support/content.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "updater/apply.h"
#include "updater/download.h"
#include "updater/self_update.h"

extern char** environ;

namespace talmor::updater {
namespace {

namespace fs = std::filesystem;
using talmor::testing::crc_of;
using talmor::testing::read_file;
using talmor::testing::Reply;
using talmor::testing::sample;
using talmor::testing::sha_of;
using talmor::testing::TempDir;
using talmor::testing::TestServer;
using talmor::testing::write_file;

// The game files of both runs: small ones written in the receive path, a
// large one written by its own job in slices, in three folders.
struct GameFile {
    const char* path;
    std::size_t size;
    unsigned seed;
};
constexpr GameFile kFiles[] = {
    {"a/one.dat", 65536, 1},       {"a/two.dat", 1000, 2},    {"b/three.dat", 200'000, 3},
    {"c/large.dat", 3'500'000, 4}, {"c/d/five.dat", 4096, 5}, {"otclient.exe", 30'000, 6},
};
const std::string kLauncher = sample(400'000, 9) + "new launcher";

std::string content(const GameFile& f) {
    return sample(f.size, f.seed);
}

struct Ended {
    int code = -1;   // exit status when it exited
    int signal = 0;  // the signal that ended it
};

// Runs this test program again, only `test`, with `env` added to the
// environment and the shim preloaded.
Ended run_child(const std::string& test, const std::vector<std::string>& env) {
    const std::string exe = current_exe().value().string();
    const std::string filter = "--gtest_filter=" + test;
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        if (v.starts_with("LD_PRELOAD=") || v.starts_with("ASAN_OPTIONS=")) continue;
        vars.push_back(v);
    }
    vars.push_back(std::string("LD_PRELOAD=") + TALMOR_BINARY_DIR + "/libtalmor_sync_shim.so");
    // The shim comes before the sanitizer's runtime; that is on purpose.
    const char* asan = std::getenv("ASAN_OPTIONS");
    vars.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                   "verify_asan_link_order=0");
    for (const auto& v : env) vars.push_back(v);
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>(filter.c_str()),
                            const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
        return {};
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return {};
    Ended out;
    if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
    return out;
}

// What the shim saw, judged: every move of a file that the process wrote,
// the moves whose data no sync covered, and the folders whose moves no sync
// covered when the child answered.
struct Judged {
    std::vector<std::string> moved;             // targets of moves of written files
    std::vector<std::string> uncovered;         // "FROM -> TO" moved with unsynced data
    std::vector<std::string> killed;            // the move the process died before
    std::size_t answers = 0;                    // "answer" lines
    std::vector<std::string> unsynced_folders;  // at an answer, in order
};

// The folder part of a resolved path.
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

Judged judge(const fs::path& log) {
    struct State {
        bool written = false;
        bool dirty = false;
        std::string dev;
    };
    std::map<std::string, State> files;
    std::map<std::string, std::string> moved_into;  // folder → its device, until synced
    Judged out;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "write") {
            std::string dev, path;
            words >> dev >> path;
            files[path] = State{true, true, dev};
        } else if (what == "fsync") {
            std::string path;
            words >> path;
            if (auto it = files.find(path); it != files.end()) it->second.dirty = false;
            moved_into.erase(path);
        } else if (what == "syncfs") {
            std::string dev;
            words >> dev;
            for (auto& [p, s] : files) {
                if (s.dev == dev) s.dirty = false;
            }
            std::erase_if(moved_into, [&](const auto& f) { return f.second == dev; });
        } else if (what == "sync") {
            for (auto& [p, s] : files) s.dirty = false;
            moved_into.clear();
        } else if (what == "answer") {
            ++out.answers;
            for (const auto& [folder, dev] : moved_into) out.unsynced_folders.push_back(folder);
        } else if (what == "rename") {
            std::string from, to;
            words >> from >> to;
            const State s = files[from];
            files.erase(from);
            files[to] = s;
            if (!s.written) continue;
            out.moved.push_back(to);
            moved_into[folder_of(to)] = s.dev;
            if (s.dirty) out.uncovered.push_back(from + " -> " + to);
        } else if (what == "killed") {
            std::string before, rename, from;
            words >> before >> rename >> from;
            out.killed.push_back(from);
        }
    }
    return out;
}

// The child's mark in the shim's log that the download phase has answered,
// written past the shim.
void answered() {
    const char* log = std::getenv("TALMOR_SYNC_LOG");
    if (log == nullptr) return;
    const long fd = ::syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    static constexpr char kLine[] = "answer\n";
    (void)::syscall(SYS_write, fd, kLine, sizeof kLine - 1);
    (void)::syscall(SYS_close, fd);
}

class SyncOrder : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto& f : kFiles) {
            server.always(std::string("/files/") + f.path, Reply::ok(content(f)));
        }
        server.always("/files/bin/talmor-launcher", Reply::ok(kLauncher));
        fs::create_directories(game);
        fs::create_directories(bin);
        write_file(bin / "talmor-launcher", "old launcher");
    }

    std::vector<std::string> env(bool kill, const std::string& mode) const {
        std::vector<std::string> v{
            "TALMOR_SYNC_LOG=" + log.string(), "TALMOR_SYNC_TEST_BASE=" + server.url("/files/"),
            "TALMOR_SYNC_TEST_GAME=" + game.string(), "TALMOR_SYNC_TEST_BIN=" + bin.string(),
            "TALMOR_SYNC_TEST_MODE=" + mode};
        if (kill) v.push_back("TALMOR_SYNC_KILL=1");
        return v;
    }

    TestServer server;
    TempDir tmp;
    fs::path game = fs::weakly_canonical(tmp / "game");
    fs::path bin = fs::weakly_canonical(tmp / "bin");
    fs::path log = tmp / "sync.log";
};

TEST_F(SyncOrder, EveryMoveFollowsASyncOfItsData) {
    const Ended ended =
        run_child("SyncOrder.DISABLED_RunInChild", env(false, "apply and self-update"));
    ASSERT_EQ(ended.signal, 0);
    ASSERT_EQ(ended.code, 0) << read_file(log);
    for (const auto& f : kFiles) EXPECT_EQ(read_file(game / f.path), content(f)) << f.path;
    EXPECT_EQ(read_file(bin / "talmor-launcher"), kLauncher);

    const Judged judged = judge(log);
    EXPECT_EQ(judged.uncovered, std::vector<std::string>{}) << read_file(log);
    EXPECT_EQ(judged.answers, 1u) << read_file(log);
    EXPECT_EQ(judged.unsynced_folders, std::vector<std::string>{}) << read_file(log);
    // Every game file and the launcher's swap were seen moving: the check
    // above judged them all.
    std::vector<std::string> want;
    for (const auto& f : kFiles) want.push_back((game / f.path).string());
    want.push_back((bin / "talmor-launcher").string());
    std::vector<std::string> moved = judged.moved;
    std::sort(moved.begin(), moved.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(moved, want) << read_file(log);
}

TEST_F(SyncOrder, KilledBetweenABatchSyncAndItsMovesLosesNothing) {
    // A target of an earlier version is in place for one of the files.
    write_file(game / kFiles[0].path, "old version");
    const Ended ended = run_child("SyncOrder.DISABLED_RunInChild", env(true, "apply"));
    ASSERT_EQ(ended.signal, SIGKILL) << "exit " << ended.code << "\n" << read_file(log);
    const Judged judged = judge(log);
    ASSERT_EQ(judged.killed.size(), 1u) << read_file(log);

    // No target is wrong: each is the old version, absent, or the new file.
    std::vector<std::string> whole_parts;
    for (const auto& f : kFiles) {
        const fs::path target = game / f.path;
        if (fs::exists(target)) {
            const std::string now = read_file(target);
            EXPECT_TRUE(now == content(f) || (f.path == kFiles[0].path && now == "old version"))
                << f.path;
        }
        const fs::path part = partial_path(target);
        if (fs::exists(part) && read_file(part) == content(f)) whole_parts.push_back(f.path);
    }
    // The file the process died before moving is among them, verified.
    ASSERT_FALSE(whole_parts.empty());
    EXPECT_NE(std::find_if(whole_parts.begin(), whole_parts.end(),
                           [&](const std::string& p) {
                               return partial_path(game / p).string() == judged.killed[0];
                           }),
              whole_parts.end())
        << judged.killed[0];

    // The next run completes, and fetches none of the verified partial files again.
    std::map<std::string, std::size_t> asked;
    for (const auto& f : kFiles) asked[f.path] = server.count(std::string("/files/") + f.path);
    const Ended again = run_child("SyncOrder.DISABLED_RunInChild", env(false, "apply"));
    ASSERT_EQ(again.signal, 0);
    ASSERT_EQ(again.code, 0);
    for (const auto& f : kFiles) {
        EXPECT_EQ(read_file(game / f.path), content(f)) << f.path;
        EXPECT_FALSE(fs::exists(partial_path(game / f.path))) << f.path;
    }
    for (const auto& p : whole_parts) {
        EXPECT_EQ(server.count("/files/" + p), asked[p]) << p << " was fetched again";
    }
    const Judged second = judge(log);
    EXPECT_EQ(second.uncovered, std::vector<std::string>{});
    EXPECT_EQ(second.answers, 1u) << read_file(log);
    EXPECT_EQ(second.unsynced_folders, std::vector<std::string>{}) << read_file(log);
}

// The child's side: the download phase of apply_updates for kFiles, then
// (when asked) the self-update of a launcher in TALMOR_SYNC_TEST_BIN.
TEST_F(SyncOrder, DISABLED_RunInChild) {
    const char* base = std::getenv("TALMOR_SYNC_TEST_BASE");
    if (base == nullptr) GTEST_SKIP() << "runs only in the child that the tests above start";
    const fs::path dir = std::getenv("TALMOR_SYNC_TEST_GAME");
    const fs::path launcher_dir = std::getenv("TALMOR_SYNC_TEST_BIN");
    const std::string mode = std::getenv("TALMOR_SYNC_TEST_MODE");

    Manifest m;
    m.url = base;
    std::vector<std::string> files;
    for (const auto& f : kFiles) {
        const std::string data = content(f);
        m.files.set_crc(f.path, crc_of(data));
        m.files.set_sha256(f.path, sha_of(data));
        m.files.set_size(f.path, data.size());
        files.push_back(f.path);
    }
    testing::RecordingApp app;
    auto applied = rt::block_on(rt::runtime(), apply_fetched(app, m, dir, files, {}));
    ASSERT_TRUE(applied.ok()) << applied.error().message();
    answered();
    if (mode.find("self-update") == std::string::npos) return;

    m.launcher =
        LauncherBlock{"0.2.26", "bin/talmor-launcher", crc_of(kLauncher), sha_of(kLauncher)};
    SelfUpdateEnv options;
    options.exe = launcher_dir / "talmor-launcher";
    options.spawn = [](const SpawnRequest&) -> Result<pid_t, IoError> { return pid_t{4242}; };
    auto swapped = rt::block_on(rt::runtime(), apply_launcher_update(m, app, std::move(options)));
    ASSERT_TRUE(swapped.ok());
}

}  // namespace
}  // namespace talmor::updater
