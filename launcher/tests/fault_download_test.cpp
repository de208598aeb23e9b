// Downloads under fire, against the loopback test server and real files: a disk
// that fills up in the middle of a file, a server that never stops sending, a
// server slower than the read time-out, and a Content-Length that lies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "support/content.h"
#include "support/hostile_files.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "updater/download.h"
#include "updater/download_install.h"

namespace talmor::updater {
namespace {

using talmor::testing::crc_of;
using talmor::testing::sample;
using talmor::testing::sha_of;

using namespace std::chrono_literals;
using talmor::testing::read_file;
using talmor::testing::Reply;
using talmor::testing::TempDir;
using talmor::testing::TestServer;
using talmor::testing::write_file;
namespace fs = std::filesystem;

// Pauses between attempts are counted, not waited.
struct Pauses {
    // The mutex guards seen against pause calls made at the same time.
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> seen;
    // Returns a pause function whose coroutine records the requested delay and completes at once,
    // so tests see the retry back-off without sleeping through it. It captures this, so the Pauses
    // must outlive the download.
    Pause pause() {
        return [this](std::chrono::milliseconds d) -> rt::Task<void> {
            std::lock_guard lock(mutex);
            seen.push_back(d);
            co_return;
        };
    }
};

// Runs download_file to its end on the runtime with the test's pause recorder, passing nullptr as
// its third argument, and hands the result back to the waiting test thread.
UpdateResult<void> download(http::Client& client, DownloadSpec spec, Pauses& pauses) {
    return rt::block_on(rt::runtime(),
                        download_file(client, std::move(spec), nullptr, pauses.pause()));
}

// A small tmpfs mounted for one test, unmounted when it ends. Mounting needs root;
// `mounted()` is false (with the reason in `why`) where it cannot be done.
class SmallDisk {
  public:
    // The folder is created even when nothing can be mounted. Without root, or on a failed mount,
    // why_ gets the reason and mounted_ stays false, so the destructor unmounts nothing.
    SmallDisk(const fs::path& dir, const std::string& size) : dir_(dir) {
        fs::create_directories(dir_);
        if (::geteuid() != 0) {
            why_ = "needs root to mount a tmpfs";
            return;
        }
        const std::string opts = "size=" + size;
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
            why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    // MNT_DETACH unmounts lazily, so a file the test still holds open does not make the unmount
    // fail.
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    // Not copyable, so only one object ever unmounts the folder.
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    // Changes the size limit of the mounted tmpfs.
    bool resize(const std::string& size) {
        const std::string opts = "size=" + size;
        // MS_REMOUNT changes the limit in place and keeps the files already written, which the
        // resume test relies on.
        return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, opts.c_str()) == 0;
    }

  private:
    fs::path dir_;
    bool mounted_ = false;
    std::string why_;
};

// A plain-layout manifest with one file served by `server`.
Manifest one_file_manifest(const TestServer& server, const std::string& path,
                           const std::string& data) {
    // Only the manifest is built; the caller must still register the reply for "/base/" plus path
    // on the server.
    Manifest m;
    m.url = server.url("/base/");
    m.files.set_crc(path, crc_of(data));
    m.files.set_sha256(path, sha_of(data));
    m.files.set_size(path, data.size());
    return m;
}

TEST(FaultDisk, FullDiskMidDownloadKeepsTheTargetAndResumesWhenSpaceIsBack) {
    // Through the page cache, and (from 8 MiB on) written past it.
    const struct {
        std::size_t size;
        const char *small, *enough;
    } cases[] = {{3 << 20, "1m", "8m"}, {12 << 20, "2m", "20m"}};
    // Each case fills a small disk in the middle of the file, then grows it past the file: 3 MiB
    // on 1 MiB then 8 MiB, and 12 MiB on 2 MiB then 20 MiB.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        TempDir tmp;
        SmallDisk disk(tmp / "game", c.small);
        if (!disk.mounted()) GTEST_SKIP() << disk.why();
        const fs::path game = tmp / "game";

        TestServer server;
        const std::string data = sample(c.size);
        Reply reply = Reply::ok(data);
        reply.ranges = true;
        server.always("/base/big.dat", reply);
        const Manifest manifest = one_file_manifest(server, "big.dat", data);
        // An older copy sits at the target so the test can see that a failed download never
        // touches it.
        write_file(game / "big.dat", "the old version");

        auto client = download_client().value();
        std::atomic<std::uint64_t> counter{0};
        auto first =
            rt::block_on(rt::runtime(), install_one(*client, manifest, game, "big.dat", counter));
        ASSERT_FALSE(first);
        ASSERT_TRUE(first.error().is<kind::Disk>()) << first.error().message();
        const auto* d = first.error().get<kind::Disk>();
        // The error names big.dat.part: install_one writes into that partial file beside the
        // target, and the target keeps its old contents after the failure.
        EXPECT_EQ(d->path, (game / "big.dat.part").string());
        EXPECT_EQ(d->error.code, ENOSPC) << d->error.text();
        EXPECT_NE(first.error().message().find("(os error 28)"), std::string::npos)
            << first.error().message();
        EXPECT_EQ(read_file(game / "big.dat"), "the old version");
        // The partial file keeps what fit before the disk filled, more than nothing and less than
        // the whole file; its size is the resume offset checked below.
        const auto kept = fs::file_size(game / "big.dat.part");
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, data.size());

        // Space is back: the next call picks up the partial file where it ended.
        ASSERT_TRUE(disk.resize(c.enough));
        auto second =
            rt::block_on(rt::runtime(), install_one(*client, manifest, game, "big.dat", counter));
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(read_file(game / "big.dat"), data);
        EXPECT_FALSE(fs::exists(game / "big.dat.part"));
        // Exactly two requests are made. The second asks for the rest with an open-ended Range
        // starting at the kept size, for example "bytes=1000000-" had 1000000 bytes been kept.
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(kept) + "-");
    }
}

// A server on loopback that answers every request with the head it is given and
// then sends bytes for as long as the client keeps reading.
class EndlessServer {
  public:
    // Binds to loopback with port 0 so the kernel picks a free port, then reads the chosen port
    // back with getsockname. On any failure the test is marked failed, no thread starts and port_
    // stays 0.
    explicit EndlessServer(std::string head) : head_(std::move(head)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "endless server: " << std::strerror(errno);
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // stop_ is set first so the serving loop exits once woken. Shutting the listening socket ends
    // a blocked accept. Shutting the live connection, under the lock so it cannot be closed at the
    // same moment, ends a blocked send or recv. Only then is the thread joined.
    ~EndlessServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        {
            std::lock_guard lock(conn_mutex_);
            if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
        }
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    EndlessServer(const EndlessServer&) = delete;
    EndlessServer& operator=(const EndlessServer&) = delete;

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Total body bytes sent over all connections so far.
    std::uint64_t sent() const { return sent_; }
    // The byte at offset i of the endless body.
    static char byte_at(std::uint64_t i) { return static_cast<char>('a' + i % 26); }

  private:
    // Serves one connection at a time. It reads until the blank line that ends the request head
    // (or until the peer closes), sends head_, then sends body blocks until a send fails or stop_
    // is set.
    void serve() {
        while (!stop_) {
            const int conn = ::accept(fd_, nullptr, nullptr);
            // accept fails once the destructor shuts the listening socket down, and that ends the
            // thread.
            if (conn < 0) return;
            {
                std::lock_guard lock(conn_mutex_);
                conn_ = conn;
            }
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            bool ok = ::send(conn, head_.data(), head_.size(), MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(head_.size());
            std::string block(64 * 1024, '\0');
            std::uint64_t at = 0;
            while (ok && !stop_) {
                // Each block is rebuilt from offset at, so a partial send keeps the body
                // continuous: if only 1000 bytes of a block go out, the next block starts with
                // byte_at(1000), which is 'm'.
                for (std::size_t i = 0; i < block.size(); ++i) block[i] = byte_at(at + i);
                // MSG_NOSIGNAL turns a peer that has closed into a failed send instead of a
                // SIGPIPE that would end the test process.
                const ssize_t n = ::send(conn, block.data(), block.size(), MSG_NOSIGNAL);
                ok = n > 0;
                if (ok) {
                    at += static_cast<std::uint64_t>(n);
                    sent_ += static_cast<std::uint64_t>(n);
                }
            }
            // conn_ is cleared and the socket closed under the same lock, so the destructor never
            // shuts down a descriptor number that is already closed and possibly reused.
            std::lock_guard lock(conn_mutex_);
            conn_ = -1;
            ::close(conn);
        }
    }

    std::string head_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::mutex conn_mutex_;
    int conn_ = -1;  // the connection being served, shut down to stop the server
    std::thread thread_;
};

// The first n bytes the endless server sends, which is what a download cut at n must hold.
std::string endless_prefix(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = EndlessServer::byte_at(i);
    return s;
}

// The server never stops sending, so the download must end on the Content-Length alone. The part
// file holds exactly 100000 bytes equal to the prefix, and no retry pause was taken.
TEST(FaultServer, EndlessBodyStopsAtTheStatedLength) {
    constexpr std::size_t kStated = 100'000;
    EndlessServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kStated) +
                         "\r\n\r\n");
    TempDir tmp;
    const fs::path part = tmp / "x.dat.part";
    const std::string expected = endless_prefix(kStated);
    auto client = download_client().value();
    Pauses pauses;
    auto r = download(
        *client, {crc_of(expected), sha_of(expected), server.url("/x.dat"), part, "x.dat"}, pauses);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(fs::file_size(part), kStated);
    EXPECT_EQ(read_file(part), expected);
    EXPECT_TRUE(pauses.seen.empty());
}

// With no length, only the 1 MiB disk stops the transfer. The outcome is a Disk error with ENOSPC
// naming the partial file rather than a checksum failure, and the existing x.dat keeps its
// contents.
TEST(FaultServer, EndlessBodyWithoutLengthEndsAtTheFullDisk) {
    TempDir tmp;
    SmallDisk disk(tmp / "game", "1m");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    EndlessServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    const fs::path part = tmp / "game" / "x.dat.part";
    write_file(tmp / "game" / "x.dat", "kept");
    auto client = download_client().value();
    Pauses pauses;
    auto r = download(*client, {"1a2b", std::nullopt, server.url("/x.dat"), part, "x.dat"}, pauses);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<kind::Disk>()) << r.error().message();
    EXPECT_EQ(r.error().get<kind::Disk>()->path, part.string());
    EXPECT_EQ(r.error().get<kind::Disk>()->error.code, ENOSPC);
    EXPECT_EQ(read_file(tmp / "game" / "x.dat"), "kept");
}

TEST(FaultDisk, HostilePartialFileNeverHoldsTheDownload) {
    // A FIFO where the partial file should be is a failed open (a Disk error
    // at once, the target kept); a link (to a device) is replaced by a file of
    // the download's own; a sparse terabyte longer than the stated size is not
    // read to resume from, but started again from zero.
    testing::HangGuard guard(60s);
    const std::string data = sample(5000);
    struct Case {
        testing::Hostile kind;
        bool placed;
    } cases[] = {{testing::Hostile::Fifo, false},
                 {testing::Hostile::DevZeroLink, true},
                 {testing::Hostile::SparseTiB, true}};
    for (const auto& c : cases) {
        TestServer server;
        Reply r = Reply::ok(data);
        r.ranges = true;
        server.always("/x.dat", r);
        TempDir tmp;
        const fs::path part = tmp / "x.dat.part";
        ASSERT_TRUE(testing::make_hostile(part, c.kind)) << name(c.kind);
        write_file(tmp / "x.dat", "kept");
        auto client = download_client().value();
        Pauses pauses;
        DownloadSpec spec{crc_of(data), sha_of(data), server.url("/x.dat"), part, "x.dat"};
        // max_size is the file's true size, 5000 bytes, which is what makes the sparse file too
        // long to resume from.
        spec.max_size = data.size();
        auto result = download(*client, std::move(spec), pauses);
        EXPECT_EQ(read_file(tmp / "x.dat"), "kept") << name(c.kind);
        // For the link and the sparse file the download succeeds with fresh content, and its first
        // request carries no Range header, so nothing from the hostile file was reused. The FIFO
        // case must instead fail with a Disk error naming the partial file.
        if (c.placed) {
            ASSERT_TRUE(result) << name(c.kind) << ": " << result.error().message();
            EXPECT_EQ(read_file(part), data) << name(c.kind);
            EXPECT_FALSE(server.requests()[0].header("Range")) << name(c.kind);
            continue;
        }
        ASSERT_FALSE(result) << name(c.kind);
        ASSERT_TRUE(result.error().is<kind::Disk>())
            << name(c.kind) << ": " << result.error().message();
        EXPECT_EQ(result.error().get<kind::Disk>()->path, part.string()) << name(c.kind);
    }
}

// The download client with a short read time-out.
std::shared_ptr<http::Client> impatient_client() {
    return download_client(0, 300ms).value();
}

// The head arrives only after 3 s, past the 300 ms time-out, so no attempt receives a byte. Four
// attempts give three pauses that triple each time, 300, 900 and 2700 ms, and the empty partial
// file is removed at the end.
TEST(FaultServer, SilentServerEndsAfterFourAttemptsWithoutProgress) {
    TestServer server;
    Reply r = Reply::ok("late");
    r.head_delay = 3s;
    server.always("/x.dat", r);
    TempDir tmp;
    auto client = impatient_client();
    Pauses pauses;
    auto result = download(
        *client, {crc_of("late"), std::nullopt, server.url("/x.dat"), tmp / "x.dat.part", "x.dat"},
        pauses);
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().is<kind::Network>()) << result.error().message();
    EXPECT_NE(result.error().message().find("(desisti depois de 4 tentativas sem avancar)"),
              std::string::npos)
        << result.error().message();
    EXPECT_EQ(pauses.seen, (std::vector<std::chrono::milliseconds>{300ms, 900ms, 2700ms}));
    EXPECT_EQ(server.count("/x.dat"), 4u);
    EXPECT_FALSE(fs::exists(tmp / "x.dat.part"));
}

// The 4000-byte body comes in 1000-byte chunks 2 s apart. Each attempt gets one chunk before the
// 300 ms time-out, so 4000 / 1000 = 4 requests are needed.
TEST(FaultServer, BodyStallingPastTheReadTimeOutIsResumedPieceByPiece) {
    TestServer server;
    const std::string data = sample(4000);
    Reply r = Reply::ok(data);
    r.ranges = true;
    r.chunk_size = 1000;
    r.chunk_delay = 2s;
    server.always("/x.dat", r);
    TempDir tmp;
    const fs::path part = tmp / "x.dat.part";
    auto client = impatient_client();
    Pauses pauses;
    auto result = download(
        *client, {crc_of(data), sha_of(data), server.url("/x.dat"), part, "x.dat"}, pauses);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read_file(part), data);
    // Every attempt delivered one piece before stalling, so each resumed after it.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_FALSE(requests[0].header("Range"));
    EXPECT_EQ(requests[1].header("Range"), "bytes=1000-");
    EXPECT_EQ(requests[2].header("Range"), "bytes=2000-");
    EXPECT_EQ(requests[3].header("Range"), "bytes=3000-");
    // Every pause stays at 300 ms, unlike the 300, 900, 2700 of the silent server: an attempt that
    // moved the file forward does not grow the back-off.
    EXPECT_EQ(pauses.seen, (std::vector<std::chrono::milliseconds>{300ms, 300ms, 300ms}));
}

// The first reply claims 5000 bytes but sends 3000. The scripted second reply honours ranges, so
// the download resumes from the 3000 bytes kept.
TEST(FaultServer, ContentLengthLongerThanTheBodyIsResumed) {
    TestServer server;
    const std::string data = sample(5000);
    Reply liar = Reply::ok(data.substr(0, 3000));
    liar.stated_length = data.size();
    Reply honest = Reply::ok(data);
    honest.ranges = true;
    server.script("/x.dat", {liar, honest});
    TempDir tmp;
    const fs::path part = tmp / "x.dat.part";
    auto client = download_client().value();
    Pauses pauses;
    auto result = download(
        *client, {crc_of(data), sha_of(data), server.url("/x.dat"), part, "x.dat"}, pauses);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read_file(part), data);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=3000-");
}

// A stated length 1000 bytes short makes the client stop at 4000 bytes. The CRC reported is that
// of those first 4000 bytes, and the partial file is deleted.
TEST(FaultServer, ContentLengthShorterThanTheBodyFailsTheCheck) {
    TestServer server;
    const std::string data = sample(5000);
    Reply liar = Reply::ok(data);
    liar.stated_length = 4000;
    server.always("/x.dat", liar);
    TempDir tmp;
    const fs::path part = tmp / "x.dat.part";
    auto client = download_client().value();
    Pauses pauses;
    auto result = download(
        *client, {crc_of(data), sha_of(data), server.url("/x.dat"), part, "x.dat"}, pauses);
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().is<kind::CrcMismatch>()) << result.error().message();
    EXPECT_EQ(result.error().get<kind::CrcMismatch>()->got, crc_of(data.substr(0, 4000)));
    EXPECT_FALSE(fs::exists(part));
}

TEST(FaultServer, BodyPastTheStatedSizeStopsAtOnce) {
    // Where the manifest states the file's size, more data can only fail the
    // check: the transfer stops before the partial file grows past the size,
    // and nothing is left behind. The disk here refuses any file past the size,
    // so a download that wrote on would end in a Disk error instead.
    constexpr std::size_t kSize = 100'000;
    const std::string wanted = sample(kSize);
    struct Case {
        const char* name;
        std::string old_part;  // a partial file left from an earlier run
        Reply reply;
        std::size_t requests;  // a resumed file is fetched once more from zero
    };
    // The endless reply never stops sending, and longer states its true length, four bytes past
    // kSize.
    Reply endless = Reply::ok(sample(7000, 3));
    endless.endless = true;
    Reply longer = Reply::ok(wanted + "more");  // states its true, longer length
    Reply longer_by_range = longer;
    longer_by_range.ranges = true;
    const Case cases[] = {
        {"endless body without a length", "", endless, 1},
        {"body longer than the size", "", longer, 1},
        {"resumed body running past the size", wanted.substr(0, 60'000), longer_by_range, 2},
    };
    for (const auto& c : cases) {
        TestServer server;
        server.always("/x.dat", c.reply);
        TempDir tmp;
        const fs::path part = tmp / "x.dat.part";
        if (!c.old_part.empty()) write_file(part, c.old_part);
        auto client = download_client().value();
        Pauses pauses;
        DownloadSpec spec{crc_of(wanted), sha_of(wanted), server.url("/x.dat"), part, "x.dat"};
        spec.max_size = kSize;
        // The ceiling is put in place only after the old partial file is written, so only the
        // download's own writes can meet it.
        testing::FileSizeCeiling disk(kSize);
        ASSERT_TRUE(disk.active());
        auto r = download(*client, std::move(spec), pauses);
        ASSERT_FALSE(r) << c.name;
        ASSERT_TRUE(r.error().is<kind::CrcMismatch>()) << c.name << ": " << r.error().message();
        EXPECT_EQ(r.error().get<kind::CrcMismatch>()->path, "x.dat") << c.name;
        EXPECT_EQ(r.error().get<kind::CrcMismatch>()->expected, crc_of(wanted)) << c.name;
        EXPECT_FALSE(fs::exists(part)) << c.name;
        EXPECT_EQ(server.count("/x.dat"), c.requests) << c.name;
    }
}

// Without a Content-Length, 100000 bytes arrive in 7000-byte chunks, 14 full ones and a last one
// of 2000. A limit equal to the size, or one byte above it, must neither cut the file short nor
// fail it.
TEST(FaultServer, BodyWithinTheStatedSizeIsUnchanged) {
    const std::string data = sample(100'000);
    struct Case {
        const char* name;
        std::uint64_t max_size;
    } cases[] = {{"exactly the size", data.size()}, {"below the size", data.size() + 1}};
    for (const auto& c : cases) {
        TestServer server;
        Reply r = Reply::ok(data);
        r.omit_length = true;
        r.chunk_size = 7000;
        server.always("/x.dat", r);
        TempDir tmp;
        const fs::path part = tmp / "x.dat.part";
        auto client = download_client().value();
        Pauses pauses;
        DownloadSpec spec{crc_of(data), sha_of(data), server.url("/x.dat"), part, "x.dat"};
        spec.max_size = c.max_size;
        auto result = download(*client, std::move(spec), pauses);
        ASSERT_TRUE(result) << c.name << ": " << result.error().message();
        EXPECT_EQ(read_file(part), data) << c.name;
    }
}

}  // namespace
}  // namespace talmor::updater
