/*
 * Checks the base helpers against fixed expectations: CRC-32 text and chunked updates, SHA-256
 * digests including reset and move, the text and classification of IoError codes, current_exe, and
 * the JSON quoting and writer output. Each test builds its inputs inline and compares exact
 * strings or numbers, so a change in formatting shows up as a mismatch.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/hash.h"
#include "base/json_writer.h"
#include "base/os.h"

namespace talmor {
namespace {

// crc_text writes the value in lower-case hex with no padding: 6699 is 0x1a2b and becomes "1a2b",
// and 0 becomes "0". The last check shows that the CRC of no bytes is 0.
TEST(CrcText, LowerCaseHexWithoutLeadingZeros) {
    EXPECT_EQ(crc_text(6699), "1a2b");
    EXPECT_EQ(crc_text(0), "0");
    EXPECT_EQ(crc_text(0xdeadbeef), "deadbeef");
    EXPECT_EQ(crc_text(crc32({})), "0");
}

// 0xcbf43926 is the standard CRC-32 check value for "123456789". Feeding "12345" and then "6789"
// through crc32_update, starting from 0, gives the same value, so an update continues from the
// previous result.
TEST(Crc32, MatchesKnownValuesAndChunking) {
    EXPECT_EQ(crc32(as_bytes("123456789")), 0xcbf43926u);
    std::uint32_t c = crc32_update(0, as_bytes("12345"));
    c = crc32_update(c, as_bytes("6789"));
    EXPECT_EQ(c, 0xcbf43926u);
}

TEST(Sha256, KnownDigestsAndRunningDigest) {
    EXPECT_EQ(to_hex(sha256(as_bytes(""))),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Sha256 h;
    h.update(as_bytes("a"));
    EXPECT_EQ(h.hex(), "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
    // The second digest is the one for "abc", which shows that h.hex() read the running state
    // without ending it.
    h.update(as_bytes("bc"));  // digest() does not end the hasher
    EXPECT_EQ(h.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Reset, in place and on a hasher moved from, starts over.
    h.reset();
    h.update(as_bytes("a"));
    EXPECT_EQ(h.hex(), "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
    Sha256 moved = std::move(h);
    // A moved-from hasher becomes usable again after reset and then digests as if it had seen no
    // bytes.
    h.reset();
    EXPECT_EQ(h.hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(moved.hex(), "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
}

// An os error reads as the system message followed by "(os error N)", while other() keeps its text
// exactly as given.
TEST(IoErrorText, SystemMessageThenCode) {
    EXPECT_EQ(IoError::os(EACCES).text(), "Permission denied (os error 13)");
    EXPECT_EQ(IoError::os(ENOENT).text(), "No such file or directory (os error 2)");
    EXPECT_EQ(IoError::other("corrupt deflate stream").text(), "corrupt deflate stream");
}

TEST(IoErrorText, Classification) {
    struct Case {
        int code;
        bool not_found, denied;
    } cases[] = {{ENOENT, true, false}, {ENOTDIR, true, false}, {EACCES, false, true},
                 {EPERM, false, true},  {ENOSPC, false, false}, {0, false, false}};
    for (const auto& c : cases) {
        IoError e = IoError::os(c.code);
        EXPECT_EQ(e.is_not_found(), c.not_found) << c.code;
        EXPECT_EQ(e.is_permission_denied(), c.denied) << c.code;
    }
}

TEST(CurrentExe, IsThisTestBinary) {
    auto exe = current_exe();
    ASSERT_TRUE(exe.ok());
    EXPECT_EQ(exe->filename(), "base_test");
    EXPECT_TRUE(exe->is_absolute());
}

TEST(JsonString, EscapesExactlyTheControlSet) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"/ \x7f é 日本", "\"/ \x7f é 日本\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json::quote(c.in), c.out);
}

TEST(JsonWriter, NestedContainersKeepKeyOrder) {
    json::Writer w;
    w.begin_object()
        .key("z")
        .boolean(true)
        .key("files")
        .begin_array()
        .string("a")
        .string("b")
        .end_array()
        .key("n")
        .number(std::uint64_t{18446744073709551615u})
        .key("neg")
        .number(-3)
        .key("none")
        .null()
        .key("empty")
        .begin_object()
        .end_object()
        .key("raw")
        .raw("[1,2]")
        .end_object();
    // Keys come out in the order they were written, not sorted; the u64 maximum is printed in
    // full, and raw text is inserted verbatim.
    EXPECT_EQ(w.str(),
              R"({"z":true,"files":["a","b"],"n":18446744073709551615,"neg":-3,"none":null,)"
              R"("empty":{},"raw":[1,2]})");
}

TEST(JsonWriter, OptionalTextIsStringOrNull) {
    json::Writer w;
    w.begin_array()
        .string_or_null(std::string("a\"b"))
        .string_or_null(std::nullopt)
        .string_or_null(std::string())
        .end_array();
    // An empty std::string is written as "" and only std::nullopt is written as null.
    EXPECT_EQ(w.str(), R"(["a\"b",null,""])");
}

}  // namespace
}  // namespace talmor
