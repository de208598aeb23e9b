/*
 * Exercises the JSON reader from raw text to typed values. Grammar-only reads go through `skip()`
 * and `finish()`. Typed reads go through `read_document<T>`, and hand-driven reads use
 * `begin_array`, `next_element`, `string` and their kin. Records are declared with `json_record`,
 * `record` and `field`. Nearly every check compares the full error text, which ends with " at line
 * L column C" counted over the raw bytes. Other tests check that decoding a string in place, or
 * handing read bytes back through `on_release`, changes neither the decoded values nor those
 * positions. A seeded mutation loop checks that broken input always fails with a placed error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/json_record.h"

namespace talmor::json {
namespace {

// The error text of reading `text` as T, or "" when it reads.
template <class T>
std::string read_error(std::string_view text) {
    // A failed read yields its message; a successful one yields "", which the tables below use to
    // mean "reads".
    auto r = read_document<T>(text);
    return r ? std::string() : r.error().text();
}

// Reading any one value (grammar only) and then the end of input.
std::string skip_error(std::string_view text) {
    // `skip` reads one value and checks only the grammar. `finish` then accepts nothing but
    // whitespace, so "1 2" fails on the second number at column 3.
    Reader r(text);
    if (auto s = r.skip(); !s) return s.error().text();
    if (auto s = r.finish(); !s) return s.error().text();
    return "";
}

TEST(JsonReaderSyntax, ErrorsAndPositions) {
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"x", "expected value at line 1 column 1"},
        {"\n\n  x", "expected value at line 3 column 3"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"\"a", "EOF while parsing a string at line 1 column 2"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
        {std::string("\"a\x01\""),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"NaN", "expected value at line 1 column 1"},
        {"[1,2,{\"a\":[true,false,null,-0.5e-3,\"\\u00e9\"]}]", ""},
        {" {} ", ""},
    };
    // A row whose expected error is "" must read as exactly one value.
    for (const auto& c : cases) {
        EXPECT_EQ(skip_error(c.text), c.error) << c.text;
    }
}

TEST(JsonReaderStrings, EscapesDecodeAndUtf8IsChecked) {
    EXPECT_EQ(*read_document<std::string>(R"("a\u00e9\ud83d\ude00\n\/\"\\\t")"),
              "a\xc3\xa9\xf0\x9f\x98\x80\n/\"\\\t");
    EXPECT_EQ(*read_document<std::string>("\"\xc3\xa9\""), "\xc3\xa9");
    EXPECT_EQ(read_error<std::string>(R"("\ud800")"),
              "unexpected end of hex escape at line 1 column 8");
    EXPECT_EQ(read_error<std::string>(R"("\ud800\u0041")"),
              "lone leading surrogate in hex escape at line 1 column 13");
    EXPECT_EQ(read_error<std::string>(R"("\udc00")"),
              "lone leading surrogate in hex escape at line 1 column 7");
    // Raw bytes that are not UTF-8: a stray continuation, an overlong form, a surrogate.
    for (const char* bad : {"\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xe2\x82\""}) {
        // Only the wording is checked here, not where the error is placed.
        EXPECT_NE(read_error<std::string>(bad).find("invalid unicode code point"),
                  std::string::npos)
            << bad;
    }
}

// Reads `text` as [string, value] through string() or, over a writable copy,
// through string_in_place(); then the rest of the array. The decoded string
// or the error text.
std::string read_pair(std::string text, bool in_place) {
    // `copy` is the buffer that the in-place reader may rewrite, while `text` stays untouched for
    // the other reader. `copy` is declared before `r` so it outlives it.
    std::string copy = text;
    Reader r =
        in_place ? Reader::writable(std::span<char>(copy.data(), copy.size())) : Reader(text);
    // Decode target for `string_in_place` when the text can't be rewritten.
    std::string scratch;
    // Turns a failed step into its error text, or `nullopt` to go on.
    auto step = [](auto&& s) -> std::optional<std::string> {
        if (!s) return s.error().text();
        return std::nullopt;
    };
    if (auto e = step(r.begin_array("a tuple"))) return *e;
    if (auto e = step(r.next_element())) return *e;
    std::string decoded;
    if (in_place) {
        auto v = r.string_in_place(scratch);
        if (!v) return v.error().text();
        // The result is made into an owned string before any further read.
        decoded = std::string(*v);
    } else {
        auto v = r.string();
        if (!v) return v.error().text();
        decoded = std::move(*v);
    }
    // A value after the string: its errors are placed counting the bytes as
    // written, not as decoded.
    if (auto e = step(r.next_element())) return *e;
    if (auto e = step(r.boolean())) return *e;
    if (auto e = step(r.end_array())) return *e;
    if (auto e = step(r.finish())) return *e;
    // The "ok " prefix keeps a decoded string from ever equalling an error text.
    return "ok " + decoded;
}

// Each case must give the same value, or the same error at the same line and column, whether
// decoded in place or into a copy.
TEST(JsonReaderStrings, DecodedInPlaceAsACopyWouldBe) {
    const char* cases[] = {
        R"(["plain", true])",
        R"(["a\u00e9\ud83d\ude00\n\/\"\\\t", false])",
        "[\"\xc3\xa9 \xf0\x9f\x98\x80\", true]",
        R"(["{\"k\":[\"v\",1]}", true])",
        // Errors inside the string, placed where they were found.
        R"(["\x", true])",
        R"(["a\ud800", true])",
        R"(["\udc00", true])",
        "[\"a\\n\xff\", true]",
        "[\"\\u00e9\xe2\x82\", true]",
        "[\"a\x01\", true]",
        R"(["abc)",
        // Errors after it: the decoded line breaks are not counted as lines.
        "[\"a\\nb\\nc\",\n  tru]",
        "[\"a\\nb\\nc\", 1]",
        "[\"x\\ty\"\n,\n true, 2]",
        R"(["x", true] 1)",
        // Not a string at all.
        R"([1, true])",
    };
    for (const char* text : cases) {
        EXPECT_EQ(read_pair(text, true), read_pair(text, false)) << text;
    }
    EXPECT_EQ(read_pair("[\"a\\nb\\nc\",\n  tru]", true), "expected ident at line 2 column 6");
    // In-place decoding keeps the decoded quotes as part of the value.
    EXPECT_EQ(read_pair(R"(["\"q\"", true])", true), "ok \"q\"");
}

TEST(JsonReaderStrings, AReaderOfReadOnlyTextDecodesIntoTheScratch) {
    const std::string text = R"("a\"b")";
    Reader r(text);
    std::string scratch;
    // A `Reader` built over read-only text has no bytes to rewrite, so it decodes into `scratch`
    // and leaves `text` as written.
    auto v = r.string_in_place(scratch);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "a\"b");
    EXPECT_EQ(text, R"("a\"b")");
}

// Reads lines of [n, "s"] entries up to the first error, handing back the
// bytes read after each entry; with `wipe`, the bytes handed back are
// overwritten with line breaks, as if their owner had dropped them. The error
// text and the ranges handed back.
std::pair<std::string, std::vector<std::pair<std::size_t, std::size_t>>> read_entries(
    const std::string& text, bool wipe) {
    std::string copy = text;
    // All reads here are in place, over `copy`.
    Reader r = Reader::writable(std::span<char>(copy.data(), copy.size()));
    std::vector<std::pair<std::size_t, std::size_t>> released;
    if (wipe) {
        // `on_release` reports half-open byte ranges [from, to) of `copy`. Wiping them with '\n'
        // proves the reader never reads those bytes again, not even to count lines for a later
        // error.
        r.on_release([&](std::size_t from, std::size_t to) {
            released.emplace_back(from, to);
            std::fill(copy.begin() + static_cast<std::ptrdiff_t>(from),
                      copy.begin() + static_cast<std::ptrdiff_t>(to), '\n');
        });
    }
    std::string scratch;
    if (!r.begin_array("a sequence")) return {"no array", released};
    // Entry i must be [i, "e\n<i>"]. A wrong index or text stops the run with its own marker
    // rather than a reader error.
    for (std::uint64_t i = 0;; ++i) {
        auto more = r.next_element();
        if (!more) return {more.error().text(), released};
        if (!*more) return {"", released};
        if (auto s = r.begin_array("a tuple"); !s) return {s.error().text(), released};
        (void)r.next_element();
        auto n = r.u64();
        if (!n) return {n.error().text(), released};
        if (*n != i) return {"wrong number", released};
        (void)r.next_element();
        auto s = r.string_in_place(scratch);
        if (!s) return {s.error().text(), released};
        if (*s != "e\n" + std::to_string(i)) return {"wrong text", released};
        if (auto e = r.end_array(); !e) return {e.error().text(), released};
        // Hands every byte read so far to the release callback, once per entry.
        r.release_read();
    }
}

TEST(JsonReaderRelease, ReadBytesGoBackAndLaterErrorsKeepTheirPlace) {
    std::string head = "[\n";
    for (int i = 0; i < 50; ++i)
        head += " [" + std::to_string(i) + ", \"e\\n" + std::to_string(i) + "\"],\n";
    // The four tails fail in four ways: a bad value, a missing separator, a bad escape after two
    // blank lines, and an entry numbered 51 where 50 was due.
    for (const std::string tail :
         {" [50, x]]", " [50, \"e\\n50\" 1]]", " [50,\n\n  \"\\q\"]]", " [51]]"}) {
        const auto [kept, none] = read_entries(head + tail, false);
        const auto [wiped, released] = read_entries(head + tail, true);
        EXPECT_NE(kept, "") << tail;
        // Wiping released bytes must not change the error text or its position.
        EXPECT_EQ(wiped, kept) << tail;
        EXPECT_TRUE(none.empty());
        // Every byte read before the error went back once, in order.
        ASSERT_GE(released.size(), 50u) << tail;
        EXPECT_EQ(released.front().first, 0u);
        for (std::size_t k = 1; k < released.size(); ++k) {
            EXPECT_EQ(released[k].first, released[k - 1].second);
        }
    }
    // The entry with the error is on line 52.
    EXPECT_NE(read_entries(head + " [50, x]]", true).first.find(" at line 52 column 7"),
              std::string::npos);
}

// 18446744073709551615 (2^64-1) is the largest u64. One more is read as floating point, and its
// message shows `float_text` of the rounded double. Negative integers are "invalid value" rather
// than "invalid type". "-0" counts as floating point `-0.0`. 1e-400 underflows to 0.0 but is still
// a float, while 1e400 is out of range. A sequence or map is placed before its opening bracket
// (column 0 or 1). Scalars are placed after their last byte.
TEST(JsonReaderTypes, InvalidTypeNamesWhatWasFound) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"0", ""},
        {"18446744073709551615", ""},
        {"18446744073709551616",
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
        {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {"-9223372036854775808",
         "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20"},
        {"-9223372036854775809",
         "invalid value: integer `-9223372036854775809`, expected u64 at line 1 column 20"},
        {"-18446744073709551616",
         "invalid value: integer `-18446744073709551616`, expected u64 at line 1 column 21"},
        {"-1.0", "invalid type: floating point `-1.0`, expected u64 at line 1 column 4"},
        {"-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
        {"1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
        {"1.5e2", "invalid type: floating point `150.0`, expected u64 at line 1 column 5"},
        {"1e400", "number out of range at line 1 column 5"},
        {"1e-400", "invalid type: floating point `0.0`, expected u64 at line 1 column 6"},
        {" \"5\"", "invalid type: string \"5\", expected u64 at line 1 column 4"},
        {"\"a\\\"b\\n\"", "invalid type: string \"a\\\"b\\n\", expected u64 at line 1 column 8"},
        {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
        {"null", "invalid type: null, expected u64 at line 1 column 4"},
        {"[1]", "invalid type: sequence, expected u64 at line 1 column 0"},
        {" {}", "invalid type: map, expected u64 at line 1 column 1"},
        {"5 x", "trailing characters at line 1 column 3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_error<std::uint64_t>(c.text), c.error) << c.text;
    }
    EXPECT_EQ(*read_document<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(read_error<std::string>("12"),
              "invalid type: integer `12`, expected a string at line 1 column 2");
    EXPECT_EQ(read_error<bool>("\"t\""),
              "invalid type: string \"t\", expected a boolean at line 1 column 3");
    EXPECT_EQ(read_error<std::vector<std::string>>("null"),
              "invalid type: null, expected a sequence at line 1 column 4");
    using BoolMap = std::map<std::string, bool>;
    EXPECT_EQ(read_error<BoolMap>("[]"),
              "invalid type: sequence, expected a map at line 1 column 0");
}

TEST(JsonReaderFloatText, ShortestRoundTripWithDecimalPoint) {
    // Shortest text that reads back as the same double, always with a decimal point and never with
    // an exponent: 1.5e-7 is spelled out as 0.00000015, and 1e21 as 22 digits plus ".0".
    EXPECT_EQ(float_text(1.0), "1.0");
    EXPECT_EQ(float_text(0.1), "0.1");
    EXPECT_EQ(float_text(-2.5), "-2.5");
    EXPECT_EQ(float_text(123.456), "123.456");
    EXPECT_EQ(float_text(1.5e-7), "0.00000015");
    EXPECT_EQ(float_text(1e21), "1000000000000000000000.0");
    EXPECT_EQ(float_text(-0.0), "-0.0");
}

using Entry = std::tuple<std::string, std::string, std::uint64_t>;

TEST(JsonReaderContainers, TuplesMapsAndMembers) {
    // A tuple reads from an array of exactly its size. In `["a","b",1,2]` the extra element is
    // rejected where it starts, at column 12.
    EXPECT_EQ(*read_document<Entry>(R"(["a", "b", 7])"), Entry("a", "b", 7));
    EXPECT_EQ(read_error<Entry>(R"(["a"])"),
              "invalid length 1, expected a tuple of size 3 at line 1 column 5");
    EXPECT_EQ(read_error<Entry>("[]"),
              "invalid length 0, expected a tuple of size 3 at line 1 column 2");
    EXPECT_EQ(read_error<Entry>(R"(["a","b",1,2])"), "trailing characters at line 1 column 12");
    EXPECT_EQ(read_error<Entry>(R"({"a":1})"),
              "invalid type: map, expected a tuple of size 3 at line 1 column 0");
    EXPECT_EQ(read_error<Entry>(R"(["a",2,3])"),
              "invalid type: integer `2`, expected a string at line 1 column 6");

    // A check-cache style file: a repeated key replaces the earlier value.
    using Cache =
        std::unordered_map<std::string, std::tuple<std::uint64_t, std::uint64_t, std::string>>;
    // An `unordered_map` reads from an object, and the last of two equal keys wins. That leaves 2
    // entries, with "a/b" holding 5, 6, "1".
    auto cache =
        read_document<Cache>(R"({"a/b": [1, 2, "ff"], "c": [3, 4, "0"], "a/b": [5, 6, "1"]})");
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->size(), 2u);
    EXPECT_EQ(cache->at("a/b"),
              std::make_tuple(std::uint64_t{5}, std::uint64_t{6}, std::string("1")));

    // Object members in order, repeats kept.
    using Members = std::vector<std::pair<std::string, std::uint64_t>>;
    // A vector of pairs reads an object member by member, keeping text order and repeated keys.
    auto members = read_document<Members>(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(members);
    EXPECT_EQ(*members, (Members{{"b", 1}, {"a", 2}, {"b", 3}}));

    // JSON null reads as `nullopt` for an optional element.
    auto opt = read_document<std::vector<std::optional<std::string>>>(R"([null, "x"])");
    ASSERT_TRUE(opt);
    EXPECT_EQ(*opt, (std::vector<std::optional<std::string>>{std::nullopt, "x"}));
}

// A record for the rule tests: required, defaulted, nullable, and a nested record.
struct Inner {
    // Required: there is no `Presence` argument in its `field`.
    std::string name;
    // The initializer 9 survives whenever "n" is absent, because its field is `kDefault`.
    std::uint64_t n = 9;
};
struct Outer {
    std::string id;
    // `kDefault` lets "note" be absent, and null sets it to `nullopt`.
    std::optional<std::string> note;
    bool on = false;
    std::vector<Inner> items;
    // Declared without `kDefault`, so "extra" must appear even though null is accepted.
    std::optional<Inner> extra;
};
// `json_record` takes a null-typed pointer and returns the field list that `read_document` uses
// for `Inner`. The object form matches keys by name; the array form takes the fields in
// declaration order.
constexpr auto json_record(const Inner*) {
    return record<Inner>("Inner", field<&Inner::name>("name"),
                         field<&Inner::n>("n", Presence::kDefault));
}
constexpr auto json_record(const Outer*) {
    return record<Outer>(
        "Outer", field<&Outer::id>("id"), field<&Outer::note>("note", Presence::kDefault),
        field<&Outer::on>("on", Presence::kDefault),
        field<&Outer::items>("items", Presence::kDefault), field<&Outer::extra>("extra"));
}

// Missing fields are reported at the closing brace, naming the first missing field in declaration
// order. A duplicate key is rejected where the second occurrence ends, unlike a map. `kDefault`
// fields still refuse null for bool and vector. Unknown members are skipped. Keys match after
// escape decoding and are case-sensitive. In array form the elements follow field order, and extra
// elements are trailing characters.
TEST(JsonRecord, ObjectAndArrayFormsWithTheirErrors) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({})", "missing field `id` at line 1 column 2"},
        // The first missing field in field order is named, not the first in the text.
        {R"({"on":true})", "missing field `id` at line 1 column 11"},
        {R"({"id":"a"})", "missing field `extra` at line 1 column 10"},
        {R"({"id":"a","extra":null})", ""},
        {R"({"id":"a","extra":null,"note":null})", ""},
        {R"({"id":"a","note":null,"note":"x","extra":null})",
         "duplicate field `note` at line 1 column 28"},
        {R"({"id":"a","on":null,"extra":null})",
         "invalid type: null, expected a boolean at line 1 column 19"},
        {R"({"id":"a","items":null,"extra":null})",
         "invalid type: null, expected a sequence at line 1 column 22"},
        {R"({"id":"a","items":[{}],"extra":null})", "missing field `name` at line 1 column 21"},
        {R"({"id":"a","items":[["x", 1, 2]],"extra":null})",
         "trailing characters at line 1 column 29"},
        {R"({"id":"a","items":[[]],"extra":null})",
         "invalid length 0, expected struct Inner with 2 elements at line 1 column 21"},
        {R"({"id":"a","extra":5})",
         "invalid type: integer `5`, expected struct Inner at line 1 column 19"},
        {R"({"id":"a","extra":null,"zzz":{"deep":[1,{"x":null}]}})", ""},
        {R"({"id":"a","extra":null,"zzz":{"deep":[1,}]}})", "expected value at line 1 column 41"},
        {R"({"\u0069d":"a","extra":null})", ""},
        {R"({"ID":"a","extra":null})", "missing field `id` at line 1 column 23"},
        {R"([])", "invalid length 0, expected struct Outer with 5 elements at line 1 column 2"},
        {R"(["a"])", "invalid length 4, expected struct Outer with 5 elements at line 1 column 5"},
        {R"(["a", null, true, [["n"]], ["m", 3]])", ""},
        {R"(["a", null, true, [], null, 1])", "trailing characters at line 1 column 29"},
        {R"("a")", "invalid type: string \"a\", expected struct Outer at line 1 column 3"},
        {R"({"id":"a","extra":null} {)", "trailing characters at line 1 column 25"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_error<Outer>(c.text), c.error) << c.text;
    }

    // Array form throughout: `items` mixes the array and object forms of `Inner`, and `["m", 3]`
    // fills `extra` by position.
    auto full =
        read_document<Outer>(R"(["a", null, true, [["n"], {"n": 4, "name": "o"}], ["m", 3]])");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->id, "a");
    EXPECT_FALSE(full->note);
    EXPECT_TRUE(full->on);
    ASSERT_EQ(full->items.size(), 2u);
    EXPECT_EQ(full->items[0].name, "n");
    EXPECT_EQ(full->items[0].n, 9u);  // default kept
    EXPECT_EQ(full->items[1].name, "o");
    EXPECT_EQ(full->items[1].n, 4u);
    ASSERT_TRUE(full->extra);
    EXPECT_EQ(full->extra->n, 3u);
}

struct Nest {
    // Each level is a record whose only field "k" is a list of further records, so every level
    // costs two nesting steps.
    std::vector<Nest> kids;
};
constexpr auto json_record(const Nest*) {
    return record<Nest>("Nest", field<&Nest::kids>("k"));
}

TEST(JsonRecord, NestingIsCappedAndSkippingDoesNotRecurse) {
    // [[[…]]] as nested records: each level is a record and its list.
    std::string deep;
    for (int i = 0; i < 200; ++i) deep += "[[";
    // Two hundred pairs of "[[" trip the cap on byte 128 of the first line.
    EXPECT_EQ(read_error<Nest>(deep), "recursion limit exceeded at line 1 column 128");

    std::string ok = "[[]]";
    // Thirty wraps of "[[…]]" around "[[]]" give 31 levels, which stays under the cap.
    for (int i = 0; i < 30; ++i) ok = "[[" + ok + "]]";
    EXPECT_EQ(read_error<Nest>(ok), "");

    // An unknown member of any depth is walked without recursion.
    std::string skipped =
        "{\"k\":[],\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
    // The unknown member "x" nests 200000 brackets. It is walked without recursion, so only the
    // record's own depth counts.
    EXPECT_EQ(read_error<Nest>(skipped), "");
    std::string unclosed = "{\"k\":[],\"x\":" + std::string(200000, '[');
    // The 12 bytes of `{"k":[],"x":` plus 200000 brackets put the end of input at column 200012.
    EXPECT_EQ(read_error<Nest>(unclosed), "EOF while parsing a list at line 1 column 200012");
}

TEST(JsonRecord, NoInputCrashesAndEveryErrorIsPlaced) {
    const std::string valid =
        R"({"id":"a\u00e9\ud83d\ude00","note":null,"on":true,"items":[["n",1],{"name":"m","n":2}],)"
        R"("extra":["x",18446744073709551615],"skip":[{"a":[1.5e3,-2,"\"",false]},null]})";
    ASSERT_EQ(read_error<Outer>(valid), "");
    // A linear congruential generator with a fixed seed, so every run mutates the text the same
    // way. The low 8 bits are dropped on return.
    std::uint32_t state = 12345;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    // Bytes that steer the JSON grammar, plus a control byte and bytes that can't start valid
    // UTF-8.
    const std::string alphabet = "{}[]\",:0-9.eE+ntfalsu\\ \n\x01\xc3\xff";
    std::size_t failures = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = valid;
        // The first rounds cut `valid` to every length from 0 upward. The rest apply 1 to 4 random
        // edits: replace a byte, erase 1 to 3 bytes, or insert a byte.
        if (round < static_cast<int>(valid.size())) {
            text.resize(static_cast<std::size_t>(round));  // every truncation
        } else {
            const int edits = 1 + static_cast<int>(next() % 4);
            for (int e = 0; e < edits && !text.empty(); ++e) {
                const std::size_t at = next() % text.size();
                switch (next() % 3) {
                    case 0:
                        text[at] = alphabet[next() % alphabet.size()];
                        break;
                    case 1:
                        text.erase(at, 1 + next() % 3);
                        break;
                    default:
                        text.insert(at, 1, alphabet[next() % alphabet.size()]);
                }
            }
        }
        auto r = read_document<Outer>(text);
        if (!r) {
            ++failures;
            // Every failure must carry a position, and its text must spell it out.
            ASSERT_TRUE(r.error().position.has_value()) << text;
            EXPECT_NE(r.error().text().find(" at line "), std::string::npos) << text;
        }
    }
    // Guards that the mutations really produce broken input; otherwise the checks inside the loop
    // would never run.
    EXPECT_GT(failures, 1000u);
}

TEST(JsonReaderByHand, ArgumentsObjectWithAList) {
    Reader r(R"( {"files": ["a", "b/c"], "other": {"x": [1]}} )");
    // The name passed to `begin_object` is what a type error would report as expected.
    ASSERT_TRUE(r.begin_object("struct Args"));
    std::vector<std::string> files;
    while (true) {
        // `next_key` returns an empty optional after the last member; otherwise `**key` is the
        // decoded key.
        auto key = r.next_key();
        ASSERT_TRUE(key);
        if (!*key) break;
        if (**key == "files") {
            ASSERT_TRUE(r.begin_array("a sequence"));
            while (true) {
                auto more = r.next_element();
                ASSERT_TRUE(more);
                if (!*more) break;
                auto s = r.string();
                ASSERT_TRUE(s);
                files.push_back(*s);
            }
            ASSERT_TRUE(r.end_array());
        } else {
            auto skipped = r.skip();
            ASSERT_TRUE(skipped);
            // `skip` returns the raw text of the value it passed over, spacing included.
            EXPECT_EQ(*skipped, R"({"x": [1]})");
        }
    }
    ASSERT_TRUE(r.end_object());
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(files, (std::vector<std::string>{"a", "b/c"}));

    Reader bad(R"({"files": 3})");
    ASSERT_TRUE(bad.begin_object("struct Args"));
    ASSERT_TRUE(bad.next_key());
    auto e = bad.begin_array("a sequence");
    ASSERT_FALSE(e);
    // Placed after the `3`, at column 11.
    EXPECT_EQ(e.error().text(),
              "invalid type: integer `3`, expected a sequence at line 1 column 11");
}

}  // namespace
}  // namespace talmor::json
