/*
 * Exercises scan_files, which checks each item of a work list against its expected CRC text under
 * a game folder and returns the paths that differ, sorted by bytes. A Game fixture writes files
 * into a temporary folder and lists them with their true CRC, and the tests then change, remove,
 * retime or lock those files. Between scans the launcher-check.json cache keeps each path's size,
 * nanosecond mtime and CRC, so a matching stamp skips reading the file. A repair.flag forces full
 * reads. Progress goes out as check-progress events through the AppHandle, which Recorder
 * captures.
 */
#include "updater/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/hash.h"
#include "support/hostile_files.h"
#include "support/privileges.h"
#include "support/temp_dir.h"
#include "updater/check_cache.h"

namespace talmor::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// AppHandle that keeps every emitted event in order under a mutex. events() returns a copy taken
// under the lock, so callers can iterate while emits continue.
class Recorder : public AppHandle {
  public:
    void emit(std::string_view name, std::string payload) override {
        std::lock_guard lock(mu_);
        events_.emplace_back(std::string(name), std::move(payload));
    }
    void request_exit(int) override {}
    std::vector<std::pair<std::string, std::string>> events() {
        std::lock_guard lock(mu_);
        return events_;
    }

  private:
    std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> events_;
};

// The CRC text the scan expects for the given content, built with the same crc32 and crc_text
// helpers.
std::string crc_of(std::string_view content) {
    return crc_text(crc32(as_bytes(content)));
}

// Sets the last-write time (seconds since 1970, may be negative).
void set_mtime(const fs::path& p, long long sec, long nsec = 0) {
    // UTIME_OMIT in the first slot leaves the access time alone. The second slot sets the
    // modification time, and nsec lets tests set a stamp down to the nanosecond.
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// tmp is declared before dir, so the temporary folder exists when dir is computed from it. work is
// the list handed to scan_files.
struct Game {
    TempDir tmp;
    fs::path dir = tmp / "game";
    std::vector<ScanItem> work;

    Game() { fs::create_directories(dir); }
    // Writes a file and lists it with its true CRC.
    void add(const std::string& path, std::string_view content) {
        write_file(dir / path, content);
        work.push_back({path, crc_of(content)});
    }
    // The overload without a recorder throws its events away, for tests that only need the result.
    std::vector<std::string> scan(Recorder& rec) { return scan_files(work, dir, rec); }
    std::vector<std::string> scan() {
        Recorder rec;
        return scan(rec);
    }
    CheckCache cache() { return read_check_cache(dir); }
};

using Strings = std::vector<std::string>;

// An empty work list returns nothing, emits no progress, leaves repair.flag in place and writes no
// cache file.
TEST(Scan, NoFilesDoesNothing) {
    Game g;
    write_file(g.dir / "repair.flag", "");
    Recorder rec;
    EXPECT_TRUE(g.scan(rec).empty());
    EXPECT_TRUE(rec.events().empty());
    EXPECT_TRUE(fs::exists(g.dir / "repair.flag"));
    EXPECT_FALSE(fs::exists(g.dir / "launcher-check.json"));
}

TEST(Scan, ProgressEventsEveryHundredAndAtTheEnd) {
    // Progress goes out at every hundredth file and once at the end, with no duplicate when the
    // count is a multiple of 100: 250 files give 100, 200 and 250, and 300 give 100, 200 and 300.
    // The currents are sorted because emission order is not checked.
    struct Case {
        int files;
        std::vector<std::uint64_t> currents;
    } cases[] = {
        {1, {1}}, {99, {99}}, {100, {100}}, {250, {100, 200, 250}}, {300, {100, 200, 300}},
    };
    for (const auto& c : cases) {
        Game g;
        for (int i = 0; i < c.files; ++i) g.add("f" + std::to_string(i), std::to_string(i));
        Recorder rec;
        EXPECT_TRUE(g.scan(rec).empty()) << c.files;
        std::vector<std::uint64_t> currents;
        for (const auto& [name, payload] : rec.events()) {
            EXPECT_EQ(name, "check-progress");
            unsigned long long cur = 0, total = 0;
            // sscanf pulls out the numbers, and rebuilding the text from them checks the exact
            // format, with total equal to the file count.
            ASSERT_EQ(
                std::sscanf(payload.c_str(), "{\"current\":%llu,\"total\":%llu}", &cur, &total), 2)
                << payload;
            EXPECT_EQ(payload, "{\"current\":" + std::to_string(cur) +
                                   ",\"total\":" + std::to_string(c.files) + "}");
            currents.push_back(cur);
        }
        std::sort(currents.begin(), currents.end());
        EXPECT_EQ(currents, c.currents) << c.files;
    }
}

TEST(Scan, ListsWhatDiffersMissingOrUnreadable) {
    // Nine items: two good files, then a changed file, a missing file, a folder, an uppercase CRC,
    // a zero-padded CRC and two paths that point outside the folder. CRC texts must match exactly,
    // so the uppercase and padded forms count as different.
    Game g;
    g.add("ok.dat", "good");
    g.add("data/ok2.dat", "also good");
    write_file(g.dir / "bad.dat", "changed");
    g.work.push_back({"bad.dat", crc_of("original")});
    g.work.push_back({"missing.dat", crc_of("x")});
    fs::create_directories(g.dir / "folder.dat");
    g.work.push_back({"folder.dat", crc_of("")});
    write_file(g.dir / "upper.dat", "abc");
    std::string upper = crc_of("abc");
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    ASSERT_NE(upper, crc_of("abc"));
    g.work.push_back({"upper.dat", upper});
    write_file(g.dir / "zero.dat", "abc");
    g.work.push_back({"zero.dat", "0" + crc_of("abc")});
    write_file(g.tmp / "outside.dat", "x");
    // The parent-relative path and the drive-letter path are refused: they are neither listed nor
    // cached, yet they still count toward the progress total of 9.
    g.work.push_back({"../outside.dat", crc_of("x")});
    g.work.push_back({"C:/x", crc_of("x")});

    Recorder rec;
    const Strings want = {"bad.dat", "folder.dat", "missing.dat", "upper.dat", "zero.dat"};
    EXPECT_EQ(g.scan(rec), want);
    // Refused paths still count.
    const auto events = rec.events();
    ASSERT_FALSE(events.empty());
    bool saw_end = false;
    for (const auto& e : events) saw_end |= e.second == "{\"current\":9,\"total\":9}";
    EXPECT_TRUE(saw_end);

    // Listed again at every check, from the cache this time.
    EXPECT_EQ(g.scan(), want);

    const auto cache = g.cache();
    // Only files that were actually read get an entry, and bad.dat is cached with the CRC of its
    // real content, not the wanted one.
    EXPECT_EQ(cache.size(), 5u);  // ok, ok2, bad, upper, zero
    EXPECT_EQ(cache.at("bad.dat").crc, crc_of("changed"));
    EXPECT_EQ(cache.at("ok.dat").size, 4u);
    EXPECT_EQ(cache.count("missing.dat"), 0u);
    EXPECT_EQ(cache.count("folder.dat"), 0u);
    EXPECT_EQ(cache.count("../outside.dat"), 0u);
}

TEST(Scan, BackslashPathsReachTheSameFile) {
    Game g;
    write_file(g.dir / "data/things.dat", "things");
    g.work.push_back({"data\\things.dat", crc_of("things")});
    // Backslashes act as separators, so the first item reaches data/things.dat and matches. The
    // second reaches the same file but wants another CRC, so it is listed under its path as
    // written.
    g.work.push_back({"\\data/things.dat", crc_of("other")});
    EXPECT_EQ(g.scan(), Strings{"\\data/things.dat"});
}

TEST(Scan, ResultSortedByBytes) {
    Game g;
    for (const char* p : {"data/x", "b.dat", "data.pak", "B.dat", "\xc3\xa9", "a"}) {
        write_file(g.dir / p, "new");
        g.work.push_back({p, crc_of("old")});
    }
    // Byte order puts uppercase before lowercase and '.' (0x2E) before '/' (0x2F). The two-byte
    // UTF-8 name comes last because its first byte is above 0x7F.
    EXPECT_EQ(g.scan(), (Strings{"B.dat", "a", "b.dat", "data.pak", "data/x", "\xc3\xa9"}));
}

TEST(Scan, UnchangedStampTrustsTheCache) {
    Game g;
    g.add("a.dat", "aaaa");
    set_mtime(g.dir / "a.dat", 1'700'000'000, 123'456'789);
    EXPECT_TRUE(g.scan().empty());
    auto cache = g.cache();
    ASSERT_EQ(cache.count("a.dat"), 1u);
    // The mtime is stored as nanoseconds since 1970, so 1'700'000'000 s plus 123'456'789 ns
    // becomes 1'700'000'000'123'456'789.
    EXPECT_EQ(cache.at("a.dat"),
              (CheckCacheEntry{4, 1'700'000'000'123'456'789ull, crc_of("aaaa")}));

    // Same size and time, other content: not read again, the cached CRC decides.
    write_file(g.dir / "a.dat", "bbbb");
    set_mtime(g.dir / "a.dat", 1'700'000'000, 123'456'789);
    EXPECT_TRUE(g.scan().empty());

    // Another time: read again, and now it differs.
    set_mtime(g.dir / "a.dat", 1'700'000'000, 123'456'790);
    EXPECT_EQ(g.scan(), Strings{"a.dat"});
    // The re-read replaces the cached CRC with the CRC of the new content.
    EXPECT_EQ(g.cache().at("a.dat").crc, crc_of("bbbb"));
}

TEST(Scan, CachedCrcTextsCompareAsWritten) {
    // The cache's CRC text is compared with the manifest's text byte for
    // byte, whatever its form, and kept as written when the cache is
    // rewritten for another file.
    const std::string crc = crc_of("aaaa");
    std::string upper = crc;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(upper, crc);
    // fetched means a.dat gets listed. Any byte difference between the cached and listed texts,
    // padding or case included, lists it, while equal texts, even empty ones, leave it off the
    // list.
    struct Case {
        std::string cached, listed;
        bool fetched;
    } cases[] = {
        {crc, crc, false},  {"0" + crc, crc, true}, {"0" + crc, "0" + crc, false},
        {upper, crc, true}, {upper, upper, false},  {"", "", false},
        {"0", crc, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("cached '" + c.cached + "', listed '" + c.listed + "'");
        Game g;
        g.add("a.dat", "aaaa");
        g.work[0].crc = c.listed;
        g.add("b.dat", "bbbb");
        // A cache entry holding a.dat's real stamp makes the scan trust the cached text instead of
        // reading the file.
        const auto stamp = stamp_of(g.dir / "a.dat");
        ASSERT_TRUE(stamp);
        write_check_cache(g.dir, {{"a.dat", {stamp->size, stamp->mtime_ns, c.cached}}});
        EXPECT_EQ(g.scan(), c.fetched ? Strings{"a.dat"} : Strings{});
        // b.dat was read and added: a.dat's entry stays as it was.
        const auto cache = g.cache();
        ASSERT_EQ(cache.size(), 2u);
        EXPECT_EQ(cache.at("a.dat").crc, c.cached);
        EXPECT_EQ(cache.at("b.dat").crc, crc_of("bbbb"));
    }
}

TEST(Scan, UnreadableFileIsListedAndNotCached) {
    Game g;
    g.add("a.dat", "aaaa");
    ::chmod((g.dir / "a.dat").c_str(), 0);
    ::chmod(g.tmp.path().c_str(), 0777);
    ::chmod(g.dir.c_str(), 0777);
    // Mode 0 only stops a process without privileges, so the scan runs under run_unprivileged and
    // reports through its exit status. The folders are opened to 0777 so that this process can
    // still write the cache.
    const int status = testing::run_unprivileged([&] {
        Recorder rec;
        const auto listed = scan_files(g.work, g.dir, rec);
        if (listed != Strings{"a.dat"}) return 1;
        if (!read_check_cache(g.dir).empty()) return 2;
        // The cache file is still written, only without an entry for the file that could not be
        // read.
        if (!fs::exists(g.dir / "launcher-check.json")) return 3;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(Scan, BeforeNineteenSeventyIsHashedEveryTimeAndNeverCached) {
    Game g;
    g.add("old.dat", "1111");
    g.add("epoch.dat", "2222");
    // A time before 1970 keeps old.dat out of the cache, so every scan hashes it. Exactly 0 is
    // cached, with mtime_ns 0.
    set_mtime(g.dir / "old.dat", -100);
    set_mtime(g.dir / "epoch.dat", 0);
    EXPECT_TRUE(g.scan().empty());
    auto cache = g.cache();
    EXPECT_EQ(cache.count("old.dat"), 0u);
    ASSERT_EQ(cache.count("epoch.dat"), 1u);
    EXPECT_EQ(cache.at("epoch.dat").mtime_ns, 0u);
    EXPECT_EQ(read_file(g.dir / "launcher-check.json").find("old.dat"), std::string::npos);

    // New content under the same old time is caught only because the file is read on every scan.
    write_file(g.dir / "old.dat", "3333");
    set_mtime(g.dir / "old.dat", -100);
    EXPECT_EQ(g.scan(), Strings{"old.dat"});
}

TEST(Scan, RepairFlagForcesAFullReadAndGoes) {
    Game g;
    g.add("a.dat", "aaaa");
    g.add("b.dat", "bbbb");
    EXPECT_TRUE(g.scan().empty());
    const auto stamp = stamp_of(g.dir / "a.dat");
    ASSERT_TRUE(stamp);
    write_file(g.dir / "a.dat", "zzzz");
    // Puts back a.dat's stamp, split into seconds and nanoseconds, so the changed content matches
    // the cached size and time.
    set_mtime(g.dir / "a.dat", static_cast<long long>(stamp->mtime_ns / 1'000'000'000),
              static_cast<long>(stamp->mtime_ns % 1'000'000'000));
    EXPECT_TRUE(g.scan().empty());  // the cache vouches for it

    write_file(g.dir / "repair.flag", "");
    // repair.flag bypasses the cache, so the change is found. The scan deletes the flag and stores
    // the new CRC.
    EXPECT_EQ(g.scan(), Strings{"a.dat"});
    EXPECT_FALSE(fs::exists(g.dir / "repair.flag"));
    EXPECT_EQ(g.cache().at("a.dat").crc, crc_of("zzzz"));
}

TEST(Scan, RepairFlagFolderCountsAndStays) {
    Game g;
    g.add("a.dat", "aaaa");
    EXPECT_TRUE(g.scan().empty());
    write_file(g.dir / "a.dat", "zzzz");  // same size; time may or may not change
    // A folder named repair.flag still forces full reads but is not removed, so it takes effect on
    // every scan.
    fs::create_directories(g.dir / "repair.flag");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(g.scan(), Strings{"a.dat"});
        EXPECT_TRUE(fs::is_directory(g.dir / "repair.flag"));
    }
}

TEST(Scan, CacheKeepsOnlyWhatThisScanSaw) {
    Game g;
    g.add("a.dat", "aaaa");
    g.add("b.dat", "bbbb");
    EXPECT_TRUE(g.scan().empty());
    EXPECT_EQ(g.cache().size(), 2u);
    g.work.pop_back();  // b.dat leaves the manifest
    EXPECT_TRUE(g.scan().empty());
    const auto cache = g.cache();
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.count("a.dat"), 1u);
    // The rewrite leaves no launcher-check.json.tmp behind.
    EXPECT_FALSE(fs::exists(g.dir / "launcher-check.json.tmp"));
}

// A scan that finds what the cache says leaves the file alone; any change, a
// file leaving the list included, rewrites it.
TEST(Scan, UnchangedCacheIsNotRewritten) {
    Game g;
    g.add("a.dat", "aaaa");
    g.add("b.dat", "bbbb");
    EXPECT_TRUE(g.scan().empty());
    const fs::path file = g.dir / "launcher-check.json";
    // The inode and the nanosecond mtime together show whether the file was replaced or written
    // since the first scan.
    const auto written = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return std::pair(st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1'000'000'000ll);
    };
    const auto first = written();
    EXPECT_TRUE(g.scan().empty());
    EXPECT_EQ(written(), first);

    g.work.pop_back();
    EXPECT_TRUE(g.scan().empty());
    EXPECT_NE(written(), first);
    EXPECT_EQ(g.cache().size(), 1u);
}

TEST(Scan, CacheFileIsCompact) {
    Game g;
    g.add("d\"ir/a\tb.dat", "hello");
    set_mtime(g.dir / "d\"ir/a\tb.dat", 1'600'000'000, 5);
    EXPECT_TRUE(g.scan().empty());
    // Each entry is an array of size, nanosecond mtime and CRC text, with no spaces. The quote and
    // the tab in the path are JSON-escaped.
    EXPECT_EQ(read_file(g.dir / "launcher-check.json"),
              "{\"d\\\"ir/a\\tb.dat\":[5,1600000000000000005,\"" + crc_of("hello") + "\"]}");
}

TEST(Scan, UnwritableCacheDoesNotChangeTheAnswer) {
    Game g;
    g.add("a.dat", "aaaa");
    g.work.push_back({"b.dat", crc_of("b")});
    // A folder at the temporary name makes the cache write fail. The scan still returns b.dat, and
    // no cache file appears.
    fs::create_directories(g.dir / "launcher-check.json.tmp");
    EXPECT_EQ(g.scan(), Strings{"b.dat"});
    EXPECT_FALSE(fs::exists(g.dir / "launcher-check.json"));
}

TEST(Scan, LargeFileAcrossManyChunks) {
    Game g;
    // 3 × 65'536 + 17 bytes gives three full 65'536-byte blocks and a 17-byte remainder. After a
    // clean scan, wanting the CRC of the data without its first byte and forcing a read with
    // repair.flag must list the file.
    std::string big(3 * 65'536 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
    g.add("big.bin", big);
    EXPECT_TRUE(g.scan().empty());
    g.work[0].crc = crc_of(big.substr(1));
    write_file(g.dir / "repair.flag", "");
    EXPECT_EQ(g.scan(), Strings{"big.bin"});
}

TEST(Scan, HostileGameFilesAndCacheAreAnsweredAtOnce) {
    // A FIFO would hold a scan thread for good, /dev/zero never ends and a
    // sparse terabyte takes hours: as game files they are listed, as the cache
    // they are an empty cache that the scan replaces.
    testing::HangGuard guard(60s);
    // Each round makes both a game file and the cache hostile, and x.dat states size 6, the length
    // of the wanted content. The scan must list x.dat, replace the cache with a regular file
    // (symlink_status keeps a link from passing) and keep ok.dat in it. HangGuard limits the whole
    // loop to 60 seconds.
    for (const auto kind : testing::kHostileKinds) {
        Game g;
        g.add("ok.dat", "good");
        ASSERT_TRUE(testing::make_hostile(g.dir / "x.dat", kind)) << name(kind);
        g.work.push_back({"x.dat", crc_of("wanted"), 6});
        ASSERT_TRUE(testing::make_hostile(g.dir / "launcher-check.json", kind)) << name(kind);
        EXPECT_EQ(g.scan(), Strings{"x.dat"}) << name(kind);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(g.dir / "launcher-check.json")))
            << name(kind);
        const auto cache = g.cache();
        EXPECT_EQ(cache.size(), 1u) << name(kind);
        EXPECT_TRUE(cache.contains("ok.dat")) << name(kind);
    }
}

TEST(Scan, FileLargerThanItsStatedSizeIsListedUnread) {
    Game g;
    write_file(g.dir / "grown.dat", "abcdef");
    g.work.push_back({"grown.dat", crc_of("abcdef"), 3});  // cannot be the manifest's file
    write_file(g.dir / "exact.dat", "abc");
    g.work.push_back({"exact.dat", crc_of("abc"), 3});
    write_file(g.dir / "short.dat", "ab");
    g.work.push_back({"short.dat", crc_of("ab"), 3});  // read as ever: its CRC decides
    write_file(g.dir / "unsized.dat", "abcdef");
    g.work.push_back({"unsized.dat", crc_of("abcdef"), std::nullopt});  // no size stated: no bound
    // The stated size bounds reading: a file longer than it is listed without being read or
    // cached, while a shorter file is read and its CRC decides.
    EXPECT_EQ(g.scan(), Strings{"grown.dat"});
    const auto cache = g.cache();
    EXPECT_FALSE(cache.contains("grown.dat"));
    EXPECT_EQ(cache.size(), 3u);

    // A cache entry that vouches for it changes nothing.
    CheckCache vouching = cache;
    const auto stamp = stamp_of(g.dir / "grown.dat");
    ASSERT_TRUE(stamp);
    // Even a cache entry that matches grown.dat's stamp and CRC does not keep it off the list.
    vouching["grown.dat"] = {stamp->size, stamp->mtime_ns, crc_of("abcdef")};
    write_check_cache(g.dir, vouching);
    EXPECT_EQ(g.scan(), Strings{"grown.dat"});
}

TEST(Scan, WorkListCarriesTheStatedSizes) {
    Manifest m;
    m.files.set_crc("a.dat", "1");
    m.files.set_size("a.dat", 42);
    m.files.set_crc("b.dat", "2");
    // work_list copies the manifest's size where one was set and leaves it empty otherwise.
    const auto work = work_list(m);
    ASSERT_EQ(work.size(), 2u);
    for (const auto& item : work) {
        EXPECT_EQ(item.size,
                  item.path == "a.dat" ? std::optional<std::uint64_t>(42) : std::nullopt);
    }
}

}  // namespace
}  // namespace talmor::updater
