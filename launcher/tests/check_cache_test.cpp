#include "updater/check_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/files.h"
#include "support/hostile_files.h"
#include "support/temp_dir.h"

namespace talmor::updater {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using namespace std::chrono_literals;

// `text` as the cache file of a folder of its own, read as the launcher reads it.
CheckCache read_text(std::string_view text) {
    TempDir tmp;
    write_file(tmp / "launcher-check.json", text);
    return read_check_cache(tmp.path());
}

TEST(CheckCacheRead, Accepts) {
    const auto c = read_text(
        " \t\r\n{ \"a.dat\" : [ 1 , 2 , \"ff\" ] "
        ",\n\"d\\u00e9/\\\"q\\\"\\ud83d\\ude00\":[0,0,\"\"],"
        "\"max\":[18446744073709551615,18446744073709551615,\"0\"]} \n");
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c.at("a.dat"), (CheckCacheEntry{1, 2, "ff"}));
    EXPECT_EQ(c.at("d\xc3\xa9/\"q\"\xf0\x9f\x98\x80"), (CheckCacheEntry{0, 0, ""}));
    EXPECT_EQ(c.at("max"),
              (CheckCacheEntry{18446744073709551615ull, 18446744073709551615ull, "0"}));
    EXPECT_TRUE(read_text("{}").empty());
    EXPECT_TRUE(read_text(" { } ").empty());
}

TEST(CheckCacheRead, LaterDuplicateWins) {
    const auto c = read_text(R"({"a":[1,1,"1"],"b":[5,5,"5"],"a":[2,2,"2"]})");
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c.at("a"), (CheckCacheEntry{2, 2, "2"}));
}

TEST(CheckCacheRead, AnyDeviationEmptiesTheWholeCache) {
    const char* const good = R"("ok":[1,2,"3"])";
    const std::string cases[] = {
        "",
        " ",
        "[]",
        "null",
        "\"x\"",
        std::string("{") + good + R"(,"a":[1,2]})",
        std::string("{") + good + R"(,"a":[1,2,"3","4"]})",
        std::string("{") + good + R"(,"a":[1.0,2,"3"]})",
        std::string("{") + good + R"(,"a":[-1,2,"3"]})",
        std::string("{") + good + R"(,"a":[-0,2,"3"]})",
        std::string("{") + good + R"(,"a":[1e3,2,"3"]})",
        std::string("{") + good + R"(,"a":[01,2,"3"]})",
        std::string("{") + good + R"(,"a":[null,2,"3"]})",
        std::string("{") + good + R"(,"a":[18446744073709551616,2,"3"]})",
        std::string("{") + good + R"(,"a":[1,2,3]})",
        std::string("{") + good + R"(,"a":[1,2,null]})",
        std::string("{") + good + R"(,"a":{"size":1}})",
        std::string("{") + good + R"(,"a":"x"})",
        std::string("{") + good + "} x",
        std::string("{") + good + "}}",
        std::string("{") + good + "}\f",
        std::string("{") + good + ",}",
        std::string("{") + good,
        std::string("{") + good + R"(,"a":[1,2,"3",]})",
        std::string("{") + good + R"(,"a\x":[1,2,"3"]})",
        std::string("{") + good + R"(,"\ud800":[1,2,"3"]})",
        std::string("{") + good + R"(,"\udc00\ud800":[1,2,"3"]})",
        std::string("{") + good + ",\"\xff\":[1,2,\"3\"]}",
        std::string("{") + good + ",\"a\tb\":[1,2,\"3\"]}",
        std::string("{") + good + ",'a':[1,2,\"3\"]}",
        std::string("{") + good + " \"b\":[1,2,\"3\"]}",
    };
    for (const auto& text : cases) EXPECT_TRUE(read_text(text).empty()) << text;
    EXPECT_EQ(read_text(std::string("{") + good + "}").size(), 1u);
}

TEST(CheckCacheFile, RoundTripAndFailures) {
    TempDir tmp;
    EXPECT_TRUE(read_check_cache(tmp / "missing").empty());
    EXPECT_TRUE(read_check_cache(tmp.path()).empty());
    fs::create_directories(tmp / "dir/launcher-check.json");
    EXPECT_TRUE(read_check_cache(tmp / "dir").empty());

    CheckCache cache;
    cache["a.dat"] = {10, 1'700'000'000'000'000'001ull, "deadbeef"};
    cache["sub/\xc3\xa9\n.dat"] = {0, 0, "0"};
    write_check_cache(tmp.path(), cache);
    EXPECT_EQ(read_check_cache(tmp.path()), cache);
    EXPECT_FALSE(fs::exists(tmp / "launcher-check.json.tmp"));

    write_check_cache(tmp.path(), {});
    EXPECT_EQ(testing::read_file(tmp / "launcher-check.json"), "{}");

    // A folder where the cache should go: nothing written, nothing thrown.
    write_check_cache(tmp / "missing", cache);
    EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST(CheckCacheFile, WriterOutputIsCompact) {
    CheckCache cache;
    cache["a\\b"] = {1, 2, "c"};
    EXPECT_EQ(check_cache_json(cache), R"({"a\\b":[1,2,"c"]})");
    EXPECT_EQ(check_cache_json({}), "{}");
}

TEST(CheckCacheFile, AnythingButARegularFileIsTheEmptyCacheAndIsReplaced) {
    // A FIFO would wait for a writer, /dev/zero never ends and 1 TiB does not fit
    // in memory: each must be the empty cache at once, and the next write must
    // replace it.
    testing::HangGuard guard(60s);
    CheckCache cache;
    cache["a.dat"] = {10, 20, "abc"};
    for (const auto kind : testing::kHostileKinds) {
        TempDir tmp;
        ASSERT_TRUE(testing::make_hostile(tmp / "launcher-check.json", kind)) << name(kind);
        EXPECT_TRUE(read_check_cache(tmp.path()).empty()) << name(kind);
        write_check_cache(tmp.path(), cache);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp / "launcher-check.json")))
            << name(kind);
        EXPECT_EQ(read_check_cache(tmp.path()), cache) << name(kind);
    }
}

TEST(CheckCacheFile, WriterDoesNotWaitOnAHostileTemporaryFile) {
    testing::HangGuard guard(60s);
    CheckCache cache;
    cache["a.dat"] = {10, 20, "abc"};
    for (const auto kind : {testing::Hostile::Fifo, testing::Hostile::DevZeroLink}) {
        TempDir tmp;
        write_check_cache(tmp.path(), cache);
        ASSERT_TRUE(testing::make_hostile(tmp / "launcher-check.json.tmp", kind)) << name(kind);
        write_check_cache(tmp.path(), {});
        if (kind == testing::Hostile::DevZeroLink) {
            // The link is replaced by a file of the launcher's own.
            EXPECT_TRUE(read_check_cache(tmp.path()).empty()) << name(kind);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp / "launcher-check.json")));
        } else {
            // It cannot be written: the old cache stays.
            EXPECT_EQ(read_check_cache(tmp.path()), cache) << name(kind);
        }
    }
}

TEST(CheckCacheFile, LongerThanTheBoundIsTheEmptyCache) {
    TempDir tmp;
    CheckCache cache;
    cache["a.dat"] = {10, 20, "abc"};
    write_check_cache(tmp.path(), cache);
    const auto size = fs::file_size(tmp / "launcher-check.json");
    EXPECT_EQ(read_check_cache(tmp.path(), size), cache);
    EXPECT_TRUE(read_check_cache(tmp.path(), size - 1).empty());
}

TEST(CheckCacheFile, NoCacheOfAListIsLongerThanItsBound) {
    // The longest entries there are: names of control characters (six bytes
    // each once escaped), the largest numbers and an eight-digit CRC. Such a
    // cache reaches the bound but for the separator after its last entry.
    struct Case {
        std::vector<std::string> paths;
        bool longest;
    } cases[] = {
        {{std::string(40, '\x01'), std::string("\x1f\x00", 2), ""}, true},
        {{std::string(40, '\x01'), "a.dat", "\"\\\n", "\xc3\xa9"}, false},
    };
    for (const auto& c : cases) {
        CheckCache cache;
        std::uint64_t bound = 2;
        for (const auto& p : c.paths) {
            cache[p] = {UINT64_MAX, UINT64_MAX, "ffffffff"};
            bound += check_cache_entry_limit(p);
        }
        const std::string text = check_cache_json(cache);
        EXPECT_LT(text.size(), bound);
        if (c.longest) {
            EXPECT_EQ(text.size() + 1, bound);
        }
        EXPECT_EQ(read_text(text), cache);
    }
}

}  // namespace
}  // namespace talmor::updater

namespace talmor::updater {
namespace {

// A cache of `n` entries with long paths.
CheckCache long_cache(int n) {
    CheckCache cache;
    for (int i = 0; i < n; ++i) {
        cache["folder/with/a/long/name/" + std::to_string(i) + ".dat"] = {
            static_cast<std::uint64_t>(i), 1'700'000'000'000'000'000ull + i,
            "c" + std::to_string(i)};
    }
    return cache;
}

using Entry = std::tuple<std::string, std::uint64_t, std::uint64_t, std::string>;

// The entries of `cache` in the order check_cache_json writes them.
std::vector<Entry> entries_of(const CheckCache& cache) {
    std::vector<Entry> out;
    for (const auto& [path, e] : cache) out.emplace_back(path, e.size, e.mtime_ns, e.crc);
    return out;
}

// How many bytes of the `size` bytes from the page holding `at` are not in
// memory (given back, or never there).
std::size_t bytes_not_resident(const char* at, std::size_t size) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(at) / page * page;
    std::vector<unsigned char> resident((size + page - 1) / page);
    if (::mincore(reinterpret_cast<void*>(start), size, resident.data()) != 0) return 0;
    std::size_t gone = 0;
    for (const unsigned char r : resident) gone += (r & 1) ? 0 : page;
    return gone;
}

TEST(CheckCacheFile, WrittenInPiecesReadsBackWhole) {
    testing::TempDir tmp;
    const CheckCache cache = long_cache(5000);
    const std::string text = check_cache_json(cache);
    ASSERT_GT(text.size(), 200'000u);
    // Pieces of uneven sizes, the last one empty.
    EXPECT_TRUE(write_check_cache_pieces(
        tmp.path(), [&](const std::function<void(std::string_view)>& flush) {
            std::size_t at = 0;
            for (std::size_t len = 1; at < text.size(); len = len * 3 + 7) {
                flush(std::string_view(text).substr(at, len));
                at += std::min(len, text.size() - at);
            }
            flush("");
        }));
    EXPECT_EQ(testing::read_file(tmp / "launcher-check.json"), text);
    EXPECT_FALSE(std::filesystem::exists(tmp / "launcher-check.json.tmp"));

    EXPECT_EQ(read_check_cache(tmp.path(), text.size()), cache);
    // One byte over the bound: not read.
    EXPECT_TRUE(read_check_cache(tmp.path(), text.size() - 1).empty());
    EXPECT_TRUE(read_check_cache(tmp / "missing", text.size()).empty());
}

TEST(CheckCacheRead, TheTextLetGoOfWhileReadingGivesTheSameEntries) {
    // Several parts of a hand-back long.
    const CheckCache cache = long_cache(50000);
    const std::string text = check_cache_json(cache);
    ASSERT_GT(text.size(), 3'000'000u);
    testing::TempDir tmp;
    // The entries read from `t`, and how much of the text read so far was
    // out of memory when the last of them came.
    const auto visit = [&](const std::string& t, std::size_t* released) {
        write_file(tmp / "cache.json", t);
        const UniqueFd fd(::open((tmp / "cache.json").c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd);
        std::vector<Entry> out;
        const char* first_path = nullptr;
        const bool ok = visit_check_cache_file(
            fd.get(), t.size(),
            [&](std::string_view p, std::uint64_t s, std::uint64_t m, std::string_view c) {
                // The first path is a view into the text's first page.
                if (first_path == nullptr) first_path = p.data();
                out.emplace_back(p, s, m, c);
                if (out.size() == cache.size()) {
                    *released = bytes_not_resident(first_path, t.size());
                }
            });
        if (!ok) out.clear();
        return out;
    };
    std::size_t released = 0;
    EXPECT_EQ(visit(text, &released), entries_of(cache));
    EXPECT_GT(released, text.size() / 2);
    // A fault near the end still makes the whole text invalid.
    std::string broken = text;
    broken[broken.size() - 3] = 'x';
    EXPECT_TRUE(visit(broken, &released).empty());
}

TEST(CheckCacheRead, TheFileReadAsItIsParsedGivesTheEntriesWritten) {
    // Texts longer than what is read ahead, with values, keys and runs of
    // white space across the places where reading ahead stops, and faults
    // near the end.
    const CheckCache cache = long_cache(60000);
    const std::string base = check_cache_json(cache);
    ASSERT_GT(base.size(), 3'000'000u);
    const std::vector<Entry> entries = entries_of(cache);
    const auto with = [&entries](std::vector<Entry> before, std::vector<Entry> after) {
        before.insert(before.end(), entries.begin(), entries.end());
        before.insert(before.end(), after.begin(), after.end());
        return before;
    };
    const std::string long_key(700'000, 'k');
    const std::string blanks(600'000, ' ');
    std::string broken_end = base;
    broken_end[broken_end.size() - 3] = 'x';
    const Entry a{"a", 1, 2, "3"};
    const Entry big_a{"a", 1234567890123, 2, "3"};
    // The entries read, or nothing when the text is not a valid cache.
    const std::pair<std::string, std::optional<std::vector<Entry>>> cases[] = {
        {base, entries},
        {"{\"" + long_key + "\":[1,2,\"3\"]," + base.substr(1), with({{long_key, 1, 2, "3"}}, {})},
        {blanks + base + blanks, entries},
        {"{" + blanks + "\"a\"" + blanks + ":" + blanks + "[1," + blanks + "2,\"3\"]" + blanks +
             "," + base.substr(1),
         with({a}, {})},
        {base.substr(0, base.size() - 1) + ",\"" + long_key + "\":[4,5,\"6\"]}",
         with({}, {{long_key, 4, 5, "6"}})},
        // Part of an entry read when the text so far ends: a key, or the
        // first digits of a number (where reading ahead may stop).
        {"{\"a\":" + blanks + "[1,2,\"3\"]," + base.substr(1), with({a}, {})},
        {"{\"a\":[1," + std::string(589'815, ' ') + "1234567890123,2,\"3\"]," + base.substr(1),
         std::nullopt},
        {"{\"a\":[1," + std::string(524'280, ' ') + "1234567890123,2,\"3\"]," + base.substr(1),
         std::nullopt},
        {"{\"a\":[" + std::string(589'817, ' ') + "1234567890123,2,\"3\"]," + base.substr(1),
         with({big_a}, {})},
        {"{\"a\":[" + std::string(524'282, ' ') + "1234567890123,2,\"3\"]," + base.substr(1),
         with({big_a}, {})},
        {broken_end, std::nullopt},
        {base + "x", std::nullopt},
        {base.substr(0, base.size() - 1), std::nullopt},
        {base.substr(0, 2'000'000), std::nullopt},
        {"", std::nullopt},
        {"{}", std::vector<Entry>{}},
        {blanks, std::nullopt},
    };
    testing::TempDir tmp;
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const auto& [text, expected] = cases[k];
        std::vector<Entry> streamed;
        write_file(tmp / "cache.json", text);
        const UniqueFd fd(::open((tmp / "cache.json").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd) << "case " << k;
        const bool streamed_ok =
            visit_check_cache_file(fd.get(), text.size(),
                                   [&](std::string_view p, std::uint64_t s, std::uint64_t m,
                                       std::string_view c) { streamed.emplace_back(p, s, m, c); });
        EXPECT_EQ(streamed_ok, expected.has_value()) << "case " << k;
        if (streamed_ok && expected) {
            EXPECT_EQ(streamed, *expected) << "case " << k;
        }
    }
    // A valid cache passes only within its bound.
    write_file(tmp / "cache.json", base);
    const UniqueFd fd(::open((tmp / "cache.json").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_FALSE(visit_check_cache_file(
        fd.get(), base.size() - 1,
        [](std::string_view, std::uint64_t, std::uint64_t, std::string_view) {}));
}

}  // namespace
}  // namespace talmor::updater
