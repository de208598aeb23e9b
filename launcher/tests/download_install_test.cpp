// Placing game files with install_one against the loopback test server: plain
// and "by-crc" layouts, the compressed form, which partial files stay behind,
// and how failed placements are reported.
#include "updater/download_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "base/hash.h"
#include "support/content.h"
#include "support/privileges.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace talmor::updater {
namespace {

using talmor::testing::crc_of;
using talmor::testing::sha_of;

using talmor::testing::gzip_encode;
using talmor::testing::read_file;
using talmor::testing::Reply;
using talmor::testing::TempDir;
using talmor::testing::TestServer;
using talmor::testing::write_file;
namespace fs = std::filesystem;

std::string content(std::string_view name, std::size_t n) {
    std::string s;
    while (s.size() < n) s += std::string(name) + ";";
    s.resize(n);
    return s;
}

// Sets or clears the immutable attribute; false when the file system has none.
bool set_immutable(const fs::path& p, bool on) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// Plays the part of an antivirus that locks a file as soon as it is placed: a
// fanotify listener on a folder that refuses every opening of one file in it
// and allows the rest.
class OpenGuard {
  public:
    OpenGuard(const fs::path& dir, fs::path refused) : refused_(std::move(refused)) {
        fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        if (fan_ < 0) return;
        if (::fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                            dir.c_str()) != 0 ||
            ::pipe2(stop_, O_CLOEXEC) != 0) {
            ::close(fan_);
            fan_ = -1;
            return;
        }
        listener_ = std::thread([this] { listen(); });
    }
    ~OpenGuard() {
        if (fan_ < 0) return;
        (void)!::write(stop_[1], "x", 1);
        listener_.join();
        ::close(fan_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    bool active() const { return fan_ >= 0; }
    int refusals() const { return refusals_.load(); }

  private:
    void listen() {
        alignas(fanotify_event_metadata) char buf[4096];
        for (;;) {
            pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents != 0) return;
            const ssize_t n = ::read(fan_, buf, sizeof buf);
            if (n <= 0) continue;
            auto* ev = reinterpret_cast<fanotify_event_metadata*>(buf);
            for (ssize_t left = n; FAN_EVENT_OK(ev, left); ev = FAN_EVENT_NEXT(ev, left)) {
                if (ev->fd < 0) continue;
                std::error_code ec;
                const fs::path opened =
                    fs::read_symlink("/proc/self/fd/" + std::to_string(ev->fd), ec);
                fanotify_response answer{ev->fd, FAN_ALLOW};
                if (!ec && opened == refused_) {
                    answer.response = FAN_DENY;
                    ++refusals_;
                }
                (void)!::write(fan_, &answer, sizeof answer);
                ::close(ev->fd);
            }
        }
    }

    fs::path refused_;
    int fan_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<int> refusals_{0};
    std::thread listener_;
};

class Install : public ::testing::Test {
  protected:
    TestServer server;
    TempDir tmp;
    fs::path game = tmp / "game";
    std::shared_ptr<http::Client> client = download_client().value();
    std::atomic<std::uint64_t> counter{0};
    Manifest manifest;

    void SetUp() override { manifest.url = server.url("/base"); }

    void add(const std::string& path, const std::string& data) {
        manifest.files.set_crc(path, crc_of(data));
        manifest.files.set_sha256(path, sha_of(data));
        manifest.files.set_size(path, data.size());
    }

    UpdateResult<void> install(std::string path) {
        return rt::block_on(rt::runtime(),
                            install_one(*client, manifest, game, std::move(path), counter));
    }
};

TEST_F(Install, PlainLayoutPlacesTheVerifiedFile) {
    const std::string data = content("plain", 70'000);
    add("dir/Ä b~c.dat", data);
    server.always("/base/dir/%C3%84%20b~c.dat", Reply::ok(data));
    fs::create_directories(game / "dir");
    write_file(game / "dir/Ä b~c.dat", "old version");

    auto r = install("dir/Ä b~c.dat");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(read_file(game / "dir/Ä b~c.dat"), data);
    EXPECT_FALSE(fs::exists(game / "dir/Ä b~c.dat.part"));
    EXPECT_EQ(counter.load(), data.size());
}

TEST_F(Install, TheGameClientIsPlacedExecutable) {
    for (const char* path : {"otclient.exe", "\\otclient.exe", "data/otclient.exe", "a.dat"}) {
        add(path, "program");
    }
    server.always("/base/otclient.exe", Reply::ok("program"));
    server.always("/base/%5Cotclient.exe", Reply::ok("program"));
    server.always("/base/data/otclient.exe", Reply::ok("program"));
    server.always("/base/a.dat", Reply::ok("program"));
    struct Case {
        const char* path;
        const char* placed;
        bool executable;
    } cases[] = {{"otclient.exe", "otclient.exe", true},
                 {"\\otclient.exe", "otclient.exe", true},
                 {"data/otclient.exe", "data/otclient.exe", false},
                 {"a.dat", "a.dat", false}};
    for (const auto& c : cases) {
        auto r = install(c.path);
        ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
        struct stat st {};
        ASSERT_EQ(::stat((game / c.placed).c_str(), &st), 0) << c.path;
        EXPECT_EQ((st.st_mode & S_IXUSR) != 0, c.executable) << c.path;
    }
}

TEST_F(Install, PlainLayoutFetchesAnUnlistedPathUnchecked) {
    server.always("/base/new/unlisted.txt", Reply::ok("anything"));
    auto r = install("new/unlisted.txt");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(read_file(game / "new/unlisted.txt"), "anything");
}

TEST_F(Install, ByCrcCompressedForm) {
    const std::string data = content("gz", 150'000);
    const std::string gz = gzip_encode(data);
    manifest.layout = "by-crc";
    add("d/a.dat", data);
    manifest.gz.emplace("d/a.dat", GzEntry{gz.size(), crc_of(gz)});
    server.always("/base/f/" + crc_of(data) + "/d/a.dat.gz", Reply::ok(gz));

    auto r = install("d/a.dat");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(read_file(game / "d/a.dat"), data);
    EXPECT_FALSE(fs::exists(game / "d/a.dat.gz.part"));
    EXPECT_FALSE(fs::exists(game / "d/a.dat.part"));
    EXPECT_EQ(counter.load(), gz.size());
}

TEST_F(Install, ByCrcWithoutCompressedForm) {
    const std::string data = content("raw", 1000);
    manifest.layout = "by-crc";
    add("a.dat", data);
    server.always("/base/f/" + crc_of(data) + "/a.dat", Reply::ok(data));
    auto r = install("a.dat");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(read_file(game / "a.dat"), data);
}

TEST_F(Install, ByCrcPathWithoutCrcIsRefused) {
    manifest.layout = "by-crc";
    auto r = install("nope.dat");
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is<kind::BadResponse>());
    EXPECT_EQ(r.error().get<kind::BadResponse>()->reason, "'nope.dat' sem CRC no manifest");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Install, CorruptGzipTrailerKeepsBothPartialFiles) {
    const std::string data = content("trailer", 50'000);
    std::string gz = gzip_encode(data);
    gz[gz.size() - 6] ^= 0x40;
    manifest.layout = "by-crc";
    add("a.dat", data);
    manifest.gz.emplace("a.dat", GzEntry{gz.size(), crc_of(gz)});
    server.always("/base/f/" + crc_of(data) + "/a.dat.gz", Reply::ok(gz));

    auto r = install("a.dat");
    ASSERT_FALSE(r.ok());
    const auto* disk = r.error().get<kind::Disk>();
    ASSERT_NE(disk, nullptr) << r.error().message();
    EXPECT_EQ(disk->path, (game / "a.dat.gz.part").string());
    EXPECT_NE(r.error().message().find("corrupt gzip stream does not have a matching checksum"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(game / "a.dat.gz.part"));
    EXPECT_TRUE(fs::exists(game / "a.dat.part"));
    EXPECT_FALSE(fs::exists(game / "a.dat"));
}

TEST_F(Install, FailuresLeaveTheTargetAlone) {
    const std::string data = content("x", 100);
    add("a.dat", data);
    manifest.files.set_crc("a.dat", "0" + crc_of(data));
    server.always("/base/a.dat", Reply::ok(data));
    write_file(tmp / "game/a.dat", "old");
    auto r = install("a.dat");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<kind::CrcMismatch>());
    EXPECT_EQ(read_file(game / "a.dat"), "old");

    auto suspicious = install("../escape.dat");
    ASSERT_FALSE(suspicious.ok());
    EXPECT_TRUE(suspicious.error().is<kind::SuspiciousPath>());

    write_file(game / "file", "x");  // a file where a folder is needed
    auto parent = install("file/inner.dat");
    ASSERT_FALSE(parent.ok());
    ASSERT_TRUE(parent.error().is<kind::Disk>()) << parent.error().message();
    EXPECT_EQ(parent.error().get<kind::Disk>()->path, (game / "file").string());
}

// A new file's partial file is made before its request; one whose request
// never goes out leaves none behind, in a folder that had to be made too.
TEST_F(Install, RefusedAddressLeavesNoPartialFile) {
    add("sub/a.dat", content("a", 100));
    manifest.url = "http://a{b}.test/base";
    auto r = install("sub/a.dat");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<kind::HostNotAllowed>()) << r.error().message();
    EXPECT_TRUE(fs::is_directory(game / "sub"));
    EXPECT_FALSE(fs::exists(game / "sub/a.dat.part"));
    EXPECT_FALSE(fs::exists(game / "sub/a.dat"));
}

TEST_F(Install, MoveRefusedByPermissionsIsBlocked) {
    const std::string data = content("locked", 100);
    add("a.dat", data);
    server.always("/base/a.dat", Reply::ok(data));
    write_file(game / "a.dat", "old");
    if (!set_immutable(game / "a.dat", true)) GTEST_SKIP() << "no immutable attribute here";
    auto r = install("a.dat");
    set_immutable(game / "a.dat", false);
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is<kind::BlockedByWindows>()) << r.error().message();
    EXPECT_EQ(r.error().get<kind::BlockedByWindows>()->label, "a.dat");
    EXPECT_EQ(read_file(game / "a.dat"), "old");
}

TEST_F(Install, FileLockedRightAfterTheMoveIsBlocked) {
    const std::string data = content("av", 5000);
    add("a.dat", data);
    server.always("/base/a.dat", Reply::ok(data));
    fs::create_directories(game);
    OpenGuard guard(game, game / "a.dat");
    if (!guard.active()) GTEST_SKIP() << "no fanotify permission events here";
    auto r = install("a.dat");
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is<kind::BlockedByWindows>()) << r.error().message();
    EXPECT_EQ(r.error().get<kind::BlockedByWindows>()->label, "a.dat");
    EXPECT_EQ(guard.refusals(), 1);
}

TEST(PlacementError, ClassifiesRealFailures) {
    TempDir tmp;
    write_file(tmp / "src", "x");
    const auto failed_rename = [](const fs::path& from, const fs::path& to) {
        return ::rename(from.c_str(), to.c_str()) == 0 ? IoError{} : IoError::last_os();
    };

    const IoError missing = failed_rename(tmp / "src", tmp / "no/such/dir");
    const UpdateError gone = placement_error("a.dat", tmp / "no/such/dir", missing);
    ASSERT_TRUE(gone.is<kind::RemovedByAntivirus>());
    EXPECT_EQ(gone.get<kind::RemovedByAntivirus>()->label, "a.dat");

    fs::create_directories(tmp / "full/inner");
    const IoError busy = failed_rename(tmp / "src", tmp / "full");
    const UpdateError other = placement_error("a.dat", tmp / "full", busy);
    ASSERT_TRUE(other.is<kind::Disk>());
    EXPECT_EQ(other.get<kind::Disk>()->path, (tmp / "full").string());
    EXPECT_EQ(other.get<kind::Disk>()->error, busy);

    // As an unprivileged user, a move into a folder that is not one's own.
    fs::create_directories(tmp / "theirs");
    fs::permissions(tmp.path(), fs::perms::all);
    fs::permissions(tmp / "src", fs::perms::all);
    const int kind_index = talmor::testing::run_unprivileged([&] {
        const IoError denied = failed_rename(tmp / "src", tmp / "theirs/src");
        return static_cast<int>(placement_error("a.dat", tmp / "theirs/src", denied).index());
    });
    EXPECT_EQ(kind_index, 9);  // BlockedByWindows
}

}  // namespace
}  // namespace talmor::updater
