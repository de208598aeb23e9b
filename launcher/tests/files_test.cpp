/*
 * Tests the descriptor helpers: UniqueFd's ownership through move, reset, release and close;
 * open_regular's refusal of anything but a regular file, with links followed; and the read_up_to,
 * read_all and write_all loops over files, pipes and failing descriptors. Entries builds one
 * folder holding a file, a folder, a link to each, a dangling link and a fifo, and both the open
 * table and the is-regular table walk it. Pipe tests hand one end to a thread and close the write
 * end so the reader gets end of file. is_open checks whether a number is still open without
 * changing it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "support/temp_dir.h"

namespace talmor {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// fcntl(F_GETFD) returns -1 when the number names no open descriptor, so this can see a close
// without affecting the descriptor itself.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// On failure this records a non-fatal failure and still returns -1, so the calling test goes on
// and its later checks fail instead.
int open_null() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) ADD_FAILURE() << "cannot open /dev/null";
    return fd;
}

// Letters a to z in steps of 7 mod 26, shifted by one more every 251 bytes so the 26-byte cycle
// does not repeat exactly: i = 0, 1, 2 give 'a', 'h', 'o', and i = 251 gives 'a' + (1757 + 1) % 26
// = 'a' + 16 = 'q'.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// A pipe whose two ends close with the object.
struct Pipe {
    // Tests release the write end into a thread or reset it; the reader sees end of file only once
    // every copy of the write end is closed.
    UniqueFd read_end, write_end;
    Pipe() {
        int fds[2];
        // O_CLOEXEC keeps both ends from leaking into any process these tests start.
        if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }
};

// A folder with one entry of each kind the checks tell apart.
struct Entries {
    TempDir dir;
    Entries() {
        write_file(dir / "file", "content");
        fs::create_directory(dir / "folder");
        // The link targets are absolute paths inside dir, so following them reaches the file and
        // the folder above.
        fs::create_symlink(dir / "file", dir / "link-to-file");
        fs::create_symlink(dir / "folder", dir / "link-to-folder");
        // Its target is never created, so following it fails with ENOENT, just like the missing
        // name.
        fs::create_symlink(dir / "nowhere", dir / "dangling");
        // Nothing ever opens the other end of this fifo, so it is the entry on which a blocking
        // open would wait.
        if (::mkfifo((dir / "fifo").c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo failed";
    }
};

// A moved-from UniqueFd holds -1 and tests false, so its destructor has nothing to close; raw
// stays open through the move and is closed once when the block ends.
TEST(UniqueFd, ClosesOnceWhenItsLastOwnerGoes) {
    const int raw = open_null();
    {
        UniqueFd a(raw);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(a.get(), -1);
        EXPECT_TRUE(b);
        EXPECT_EQ(b.get(), raw);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, MoveAssignmentAndResetCloseWhatWasHeld) {
    UniqueFd a(open_null());
    UniqueFd b(open_null());
    const int first = a.get();
    const int second = b.get();
    // Move assignment closes the number a held before taking b's, and leaves b empty.
    a = std::move(b);
    EXPECT_FALSE(is_open(first));
    EXPECT_EQ(a.get(), second);
    EXPECT_FALSE(b);
    EXPECT_TRUE(is_open(second));

    // third is opened while second is still held, so the two numbers differ and the closed check
    // on second cannot be fooled by reuse.
    const int third = open_null();
    a.reset(third);
    EXPECT_FALSE(is_open(second));
    EXPECT_EQ(a.get(), third);
    // reset with no argument closes and empties.
    a.reset();
    EXPECT_FALSE(a);
    EXPECT_FALSE(is_open(third));
}

TEST(UniqueFd, ReleaseGivesUpWithoutClosing) {
    UniqueFd a(open_null());
    // release hands the number back and leaves a empty without closing it; from here the test owns
    // raw and closes it itself.
    const int raw = a.release();
    EXPECT_FALSE(a);
    EXPECT_TRUE(is_open(raw));
    ::close(raw);
}

TEST(UniqueFd, CloseReportsTheFailureAndEmptiesEitherWay) {
    UniqueFd a(open_null());
    const int raw = a.get();
    // close reports its outcome as a result instead of closing silently, and an empty UniqueFd
    // closes with success.
    EXPECT_TRUE(a.close().ok());
    EXPECT_FALSE(a);
    EXPECT_FALSE(is_open(raw));
    EXPECT_TRUE(a.close().ok());  // nothing held

    const int other = open_null();
    UniqueFd stale(other);
    ::close(other);  // closed behind its back
    // The number was already closed, so close fails with EBADF, and the UniqueFd still ends empty,
    // so its destructor will not try again.
    auto closed = stale.close();
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().code, EBADF);
    EXPECT_FALSE(stale);
}

// Each row gives an entry of Entries, the open flags, and either success or the exact error text;
// system errors read as the strerror text followed by the errno, for example ENOENT gives 'No such
// file or directory (os error 2)'.
TEST(OpenRegular, OnlyRegularFilesOpenLinksFollowed) {
    Entries e;
    struct Case {
        std::string name;
        int flags;
        bool opens;
        std::string error;  // the error's text when it does not open
    } cases[] = {
        {"file", O_RDONLY, true, ""},
        {"file", O_WRONLY | O_APPEND, true, ""},
        {"link-to-file", O_RDONLY, true, ""},
        {"folder", O_RDONLY, false, "not a regular file"},
        {"link-to-folder", O_RDONLY, false, "not a regular file"},
        {"fifo", O_RDONLY, false, "not a regular file"},  // without a writer: no hang
        {"fifo", O_WRONLY, false, "No such device or address (os error 6)"},  // no reader
        {"dangling", O_RDONLY, false, "No such file or directory (os error 2)"},
        {"missing", O_RDONLY, false, "No such file or directory (os error 2)"},
        {"file/below", O_RDONLY, false, "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        // 'file/below' treats a regular file as a folder, and the system refuses that with ENOTDIR
        // before any type check.
        auto fd = open_regular(e.dir / c.name, c.flags);
        ASSERT_EQ(fd.ok(), c.opens) << c.name;
        if (!c.opens) {
            EXPECT_EQ(fd.error().text(), c.error) << c.name;
            continue;
        }
        EXPECT_TRUE(*fd) << c.name;
        // Every opened descriptor has close-on-exec set, although no row's flags ask for it.
        EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0) << c.name;
    }
    // A character device is refused as well, so the check is on the file type and not only on
    // folders and fifos.
    auto device = open_regular("/dev/null", O_RDONLY);
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error().text(), "not a regular file");
}

TEST(OpenRegular, CreatesWithMode0644AndTheRawFormLeavesTheClosingToTheCaller) {
    TempDir dir;
    // Pinning the umask makes the created mode predictable; it is restored on the next line,
    // before any assertion could return early and leave it changed.
    const mode_t mask = ::umask(022);
    auto made = open_regular(dir / "new", O_WRONLY | O_CREAT | O_TRUNC);
    ::umask(mask);
    ASSERT_TRUE(made.ok());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Only the permission bits are compared; the mask drops the file-type bits of st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    auto raw = open_regular(dir / "new", O_RDONLY);
    ASSERT_TRUE(raw.ok());
    // After release the caller owns the number; close returning 0 shows that it was still open and
    // that the UniqueFd had not closed it.
    const int fd = raw->release();
    EXPECT_TRUE(is_open(fd));
    EXPECT_EQ(::close(fd), 0);
    auto refused = open_regular(dir.path(), O_RDONLY);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "not a regular file");
}

TEST(IsRegularFileFollowingLinks, RegularFilesAndLinksToThemOnly) {
    Entries e;
    struct Case {
        std::string name;
        bool regular;
    } cases[] = {
        {"file", true},      {"link-to-file", true}, {"folder", false},  {"link-to-folder", false},
        {"dangling", false}, {"fifo", false},        {"missing", false}, {"file/below", false},
    };
    for (const auto& c : cases) {
        // Links are followed as in open_regular; a dangling link, a missing name or a path through
        // a file give false instead of an error.
        EXPECT_EQ(is_regular_file_following_links(e.dir / c.name), c.regular) << c.name;
    }
    EXPECT_FALSE(is_regular_file_following_links("/dev/null"));
}

TEST(ReadUpTo, JoinsShortReadsOfAPipeUntilTheBufferIsFull) {
    Pipe p;
    // The writer takes the write end into its own UniqueFd, so it closes when the thread finishes
    // and the reader's last call sees end of file.
    std::thread writer([fd = p.write_end.release()] {
        UniqueFd out(fd);
        for (const char* piece : {"012", "345", "678", "9"}) {
            (void)write_all(out.get(), std::string_view(piece));
            // The pause lets each piece arrive on its own, so single reads come back short and
            // read_up_to has to join them.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<std::uint8_t> buf(8);
    // Eight bytes need the pieces 012 and 345 and two bytes of 678; the call keeps reading until
    // the buffer is full.
    auto first = read_up_to(p.read_end.get(), buf);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, 8u);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "01234567");
    auto second = read_up_to(p.read_end.get(), buf);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, 2u);  // the writer closed: fewer only at the end
    // '8' is the rest of the third piece and '9' is the last one.
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 2), "89");
    auto third = read_up_to(p.read_end.get(), buf);
    ASSERT_TRUE(third.ok());
    // At end of file the count is 0, not an error.
    EXPECT_EQ(*third, 0u);
    writer.join();
}

TEST(ReadUpTo, ChunksOfAFileAndAReadError) {
    TempDir dir;
    const std::string content = pattern(100);
    write_file(dir / "f", content);
    auto fd = open_regular(dir / "f", O_RDONLY);
    ASSERT_TRUE(fd.ok());
    std::vector<std::uint8_t> buf(64);
    std::string got;
    std::vector<std::size_t> counts;
    // A 100-byte file read into a 64-byte buffer gives 64, 36 and then 0; the zero is recorded
    // before the loop stops, so the expected list ends in 0.
    for (;;) {
        auto n = read_up_to(fd->get(), buf);
        ASSERT_TRUE(n.ok());
        counts.push_back(*n);
        got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        if (*n == 0) break;
    }
    EXPECT_EQ(counts, (std::vector<std::size_t>{64, 36, 0}));
    EXPECT_EQ(got, content);

    auto write_only = open_regular(dir / "f", O_WRONLY);
    ASSERT_TRUE(write_only.ok());
    // A write-only descriptor cannot be read, and the failure comes back as EBADF.
    auto refused = read_up_to(write_only->get(), buf);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, EBADF);
}

TEST(ReadAll, WholeFilesUpToTheLimit) {
    TempDir dir;
    const std::string big = pattern(200 * 1024);  // more than one read's worth
    // max_bytes is inclusive: a file of exactly that size passes and one byte more gives EFBIG; an
    // empty file passes with a limit of 0, and UINT64_MAX acts as no limit.
    struct Case {
        std::string content;
        std::uint64_t max_bytes;
        std::optional<int> error;
    } cases[] = {
        {"", 0, std::nullopt},        {"hello", 5, std::nullopt},
        {"hello", 4, EFBIG},          {big, big.size(), std::nullopt},
        {big, big.size() - 1, EFBIG}, {big, UINT64_MAX, std::nullopt},
    };
    for (const auto& c : cases) {
        write_file(dir / "f", c.content);
        auto fd = open_regular(dir / "f", O_RDONLY);
        ASSERT_TRUE(fd.ok());
        auto text = read_all(fd->get(), c.max_bytes);
        const std::string label =
            std::to_string(c.content.size()) + "/" + std::to_string(c.max_bytes);
        ASSERT_EQ(text.ok(), !c.error) << label;
        if (c.error) {
            EXPECT_EQ(text.error().code, *c.error) << label;
        } else {
            // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing two 200 KiB
            // strings.
            EXPECT_TRUE(*text == c.content) << label;
        }
    }
}

TEST(ReadAll, FromTheCurrentOffsetAndReadErrors) {
    TempDir dir;
    write_file(dir / "f", "hello");
    auto fd = open_regular(dir / "f", O_RDONLY);
    ASSERT_TRUE(fd.ok());
    // read_all starts at the descriptor's current offset: after a seek to 2, 'hello' yields 'llo'.
    ASSERT_EQ(::lseek(fd->get(), 2, SEEK_SET), 2);
    auto rest = read_all(fd->get());
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(*rest, "llo");

    // A folder opens for reading, but read fails on it with EISDIR, and read_all passes that code
    // on.
    const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    auto refused = read_all(folder.get());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, EISDIR);
}

TEST(ReadAll, PipesAreCountedWhileReading) {
    const std::string content = pattern(5000);  // fits the pipe: the writer never waits
    struct Case {
        std::uint64_t max_bytes;
        bool fits;
    } cases[] = {{5000, true}, {1 << 20, true}, {4999, false}, {0, false}};
    // A pipe's length is unknown in advance, so the limit applies to bytes as they arrive: 5000
    // bytes pass a limit of 5000 and fail a limit of 4999 or 0.
    for (const auto& c : cases) {
        Pipe p;
        ASSERT_TRUE(write_all(p.write_end.get(), content).ok());
        // Closing the write end before reading gives the reader end of file after the 5000 bytes.
        p.write_end.reset();
        auto text = read_all(p.read_end.get(), c.max_bytes);
        ASSERT_EQ(text.ok(), c.fits) << c.max_bytes;
        if (c.fits) {
            EXPECT_TRUE(*text == content) << c.max_bytes;
        } else {
            EXPECT_EQ(text.error().code, EFBIG) << c.max_bytes;
        }
    }
}

TEST(WriteAll, EveryByteArrivesInOrder) {
    TempDir dir;
    const std::string content = pattern(300 * 1024);
    {
        auto fd = open_regular(dir / "f", O_WRONLY | O_CREAT | O_TRUNC);
        ASSERT_TRUE(fd.ok());
        // The three calls append in order: a string piece, the rest as a byte span, and an empty
        // view that writes nothing and still succeeds.
        ASSERT_TRUE(write_all(fd->get(), content.substr(0, 1000)).ok());
        ASSERT_TRUE(write_all(fd->get(), as_bytes(content).subspan(1000)).ok());
        ASSERT_TRUE(write_all(fd->get(), std::string_view()).ok());
    }
    // The block has closed the descriptor, so the file is complete when it is read back.
    EXPECT_TRUE(testing::read_file(dir / "f") == content);

    // Through a pipe far smaller than the data, drained in small reads.
    const std::string large = pattern(1 << 20);
    Pipe p;
    std::string received;
    // The reader takes the read end into its own UniqueFd and stops at a read of 0 or an error.
    std::thread reader([&received, fd = p.read_end.release()] {
        UniqueFd in(fd);
        std::vector<std::uint8_t> buf(3000);
        for (;;) {
            const ssize_t n = ::read(in.get(), buf.data(), buf.size());
            if (n <= 0) break;
            received.append(buf.begin(), buf.begin() + n);
        }
    });
    // One MiB cannot fit in the pipe at once, so write_all blocks and resumes as the reader drains
    // it, completing each partial write.
    const bool written = write_all(p.write_end.get(), large).ok();
    // Closing the write end ends the reader's loop, and joining before the checks makes received
    // safe to read.
    p.write_end.reset();
    reader.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(received == large);
}

TEST(WriteAll, FailuresAreReportedWithTheirErrno) {
    TempDir dir;
    write_file(dir / "f", "x");
    auto read_only = open_regular(dir / "f", O_RDONLY);
    ASSERT_TRUE(read_only.ok());
    auto refused = write_all(read_only->get(), std::string_view("data"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, EBADF);

    // Every write to /dev/full fails with ENOSPC, and write_all reports that code unchanged.
    const UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    auto no_space = write_all(full.get(), std::string_view("data"));
    ASSERT_FALSE(no_space.ok());
    EXPECT_EQ(no_space.error().code, ENOSPC);
}

}  // namespace
}  // namespace talmor
