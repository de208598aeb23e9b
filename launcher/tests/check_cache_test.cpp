#include "updater/check_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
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

TEST(CheckCacheRead, Accepts) {
    const auto c = parse_check_cache(
        " \t\r\n{ \"a.dat\" : [ 1 , 2 , \"ff\" ] "
        ",\n\"d\\u00e9/\\\"q\\\"\\ud83d\\ude00\":[0,0,\"\"],"
        "\"max\":[18446744073709551615,18446744073709551615,\"0\"]} \n");
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c.at("a.dat"), (CheckCacheEntry{1, 2, "ff"}));
    EXPECT_EQ(c.at("d\xc3\xa9/\"q\"\xf0\x9f\x98\x80"), (CheckCacheEntry{0, 0, ""}));
    EXPECT_EQ(c.at("max"),
              (CheckCacheEntry{18446744073709551615ull, 18446744073709551615ull, "0"}));
    EXPECT_TRUE(parse_check_cache("{}").empty());
    EXPECT_TRUE(parse_check_cache(" { } ").empty());
}

TEST(CheckCacheRead, LaterDuplicateWins) {
    const auto c = parse_check_cache(R"({"a":[1,1,"1"],"b":[5,5,"5"],"a":[2,2,"2"]})");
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
    for (const auto& text : cases) EXPECT_TRUE(parse_check_cache(text).empty()) << text;
    EXPECT_EQ(parse_check_cache(std::string("{") + good + "}").size(), 1u);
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
        EXPECT_EQ(parse_check_cache(text), cache);
    }
}

}  // namespace
}  // namespace talmor::updater

namespace talmor::updater {
namespace {

// A cache of `n` entries with long paths, as text.
std::string long_cache_text(int n) {
    CheckCache cache;
    for (int i = 0; i < n; ++i) {
        cache["folder/with/a/long/name/" + std::to_string(i) + ".dat"] = {
            static_cast<std::uint64_t>(i), 1'700'000'000'000'000'000ull + i,
            "c" + std::to_string(i)};
    }
    return check_cache_json(cache);
}

TEST(CheckCacheFile, WrittenInPiecesReadsBackWhole) {
    testing::TempDir tmp;
    const std::string text = long_cache_text(5000);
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

    auto pages = read_check_cache_pages(tmp.path(), text.size());
    ASSERT_TRUE(pages);
    EXPECT_EQ(pages->view(), text);
    // One byte over the bound: not read.
    EXPECT_FALSE(read_check_cache_pages(tmp.path(), text.size() - 1));
    EXPECT_FALSE(read_check_cache_pages(tmp / "missing", text.size()));
}

TEST(CheckCacheRead, TheTextLetGoOfWhileReadingGivesTheSameEntries) {
    // Several parts of a hand-back long.
    const std::string text = long_cache_text(50000);
    ASSERT_GT(text.size(), 3'000'000u);
    using Entry = std::tuple<std::string, std::uint64_t, std::uint64_t, std::string>;
    const auto visit = [](std::string_view t, bool release, std::size_t* released) {
        std::vector<Entry> out;
        PageBuffer pages;
        EXPECT_TRUE(pages.append(t));
        const auto take = [&](std::string_view p, std::uint64_t s, std::uint64_t m,
                              std::string_view c) { out.emplace_back(p, s, m, c); };
        bool ok;
        if (release) {
            ok = visit_check_cache(pages.view(), take, [&](std::size_t from, std::size_t to) {
                *released += to - from;
                pages.release(from, to);
            });
        } else {
            ok = visit_check_cache(pages.view(), take);
        }
        if (!ok) out.clear();
        return out;
    };
    std::size_t released = 0;
    const auto kept = visit(text, false, nullptr);
    ASSERT_EQ(kept.size(), 50000u);
    EXPECT_EQ(visit(text, true, &released), kept);
    EXPECT_GT(released, text.size() / 2);
    // A fault near the end still makes the whole text invalid.
    std::string broken = text;
    broken[broken.size() - 3] = 'x';
    EXPECT_TRUE(visit(broken, true, &released).empty());
}

TEST(CheckCacheRead, TheFileReadAsItIsParsedGivesWhatTheWholeTextGives) {
    // Texts longer than what is read ahead, with values, keys and runs of
    // white space across the places where reading ahead stops, and faults
    // near the end.
    const std::string base = long_cache_text(60000);
    ASSERT_GT(base.size(), 3'000'000u);
    const std::string long_key(700'000, 'k');
    const std::string blanks(600'000, ' ');
    std::string broken_end = base;
    broken_end[broken_end.size() - 3] = 'x';
    const std::string cases[] = {
        base,
        "{\"" + long_key + "\":[1,2,\"3\"]," + base.substr(1),
        blanks + base + blanks,
        "{" + blanks + "\"a\"" + blanks + ":" + blanks + "[1," + blanks + "2,\"3\"]" + blanks +
            "," + base.substr(1),
        base.substr(0, base.size() - 1) + ",\"" + long_key + "\":[4,5,\"6\"]}",
        // Part of an entry read when the text so far ends: a key, or the
        // first digits of a number (where reading ahead may stop).
        "{\"a\":" + blanks + "[1,2,\"3\"]," + base.substr(1),
        "{\"a\":[1," + std::string(589'815, ' ') + "1234567890123,2,\"3\"]," + base.substr(1),
        "{\"a\":[1," + std::string(524'280, ' ') + "1234567890123,2,\"3\"]," + base.substr(1),
        broken_end,
        base + "x",
        base.substr(0, base.size() - 1),
        base.substr(0, 2'000'000),
        "",
        "{}",
        blanks,
    };
    using Entry = std::tuple<std::string, std::uint64_t, std::uint64_t, std::string>;
    testing::TempDir tmp;
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const std::string& text = cases[k];
        std::vector<Entry> whole, streamed;
        const bool whole_ok =
            visit_check_cache(text, [&](std::string_view p, std::uint64_t s, std::uint64_t m,
                                        std::string_view c) { whole.emplace_back(p, s, m, c); });
        write_file(tmp / "cache.json", text);
        const UniqueFd fd(::open((tmp / "cache.json").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd) << "case " << k;
        const bool streamed_ok =
            visit_check_cache_file(fd.get(), text.size(),
                                   [&](std::string_view p, std::uint64_t s, std::uint64_t m,
                                       std::string_view c) { streamed.emplace_back(p, s, m, c); });
        EXPECT_EQ(streamed_ok, whole_ok) << "case " << k;
        if (whole_ok) {
            EXPECT_EQ(streamed, whole) << "case " << k;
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
