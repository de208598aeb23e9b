// Runs the web-platform-tests URL suite (tests/data/urltestdata.json) through the parser.
// Every absolute case with a special scheme must pass; the suite as a whole must not
// fall below the pass count reached so far.
//
// Also runs the web-platform-tests IDNA cases (tests/data/IdnaTestV2.json: Unicode's
// IdnaTestV2 for the URL standard's domain to ASCII) through the host parser. Every case
// must pass but the listed differences. Where the data comes from: tests/data/README.md.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "base/url.h"
#include "base/url_unicode.h"
#include "support/mini_json.h"
#include "support/temp_dir.h"

namespace talmor {
namespace {

namespace json = testing::mini_json;

// 891 of 891 cases pass today; the floor leaves a small margin and catches regressions.
constexpr int kPassFloor = 885;

std::string source_dir() {
    const char* env = std::getenv("TALMOR_SOURCE_DIR");
    return env != nullptr && *env != '\0' ? env : TALMOR_SOURCE_DIR;
}

// IDNA cases that the test file expects otherwise, each with the host we give and why.
struct IdnaDifference {
    const char* input;
    const char* host;
    const char* reason;
};

constexpr IdnaDifference kIdnaDifferences[] = {
    {"\U0003E8AC\u3002\u0729\u3002\ucbd95", "xn--t92s.xn--znb.xn--5-y88f",
     "U+3E8AC is unassigned (V7) in the test file's Unicode version; our tables' Unicode 18 "
     "assigns U+3D000..U+3FC3F as valid ideographs"},
    {"\U0003E8AC\u3002\u0729\u3002\u110d\u1173\u11ac5", "xn--t92s.xn--znb.xn--5-y88f",
     "U+3E8AC is unassigned (V7) in the test file's Unicode version; our tables' Unicode 18 "
     "assigns U+3D000..U+3FC3F as valid ideographs"},
};

std::string member(const json::Value& c, std::string_view key) {
    const json::Value* v = c.find(key);
    return v != nullptr && v->is_string() ? v->string : std::string();
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// The scheme that the input names, lower-cased, or "" when it starts with none.
std::string input_scheme(std::string_view input) {
    std::string scheme;
    std::size_t i = 0;
    while (i < input.size() && static_cast<unsigned char>(input[i]) <= 0x20) ++i;
    for (; i < input.size(); ++i) {
        const char c = input[i];
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c == ':') return scheme;
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!alpha && !(other && !scheme.empty())) return "";
        scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    return "";
}

// Compares what the parser produced with the case's expectation; "" when they agree.
std::string mismatch(const json::Value& c, const std::optional<url::Url>& got) {
    const json::Value* failure = c.find("failure");
    const bool expect_failure = failure != nullptr && failure->boolean;
    if (expect_failure) return got ? "parsed as " + got->href() + ", expected failure" : "";
    if (!got) return "failed, expected " + member(c, "href");
    const url::Url& u = *got;
    const std::string port = u.port ? std::to_string(*u.port) : "";
    const std::string hostname = u.host.value_or("");
    const std::pair<std::string, std::string> fields[] = {
        {"href", u.href()},
        {"protocol", u.scheme + ":"},
        {"username", u.username},
        {"password", u.password},
        {"host", hostname + (port.empty() ? "" : ":" + port)},
        {"hostname", hostname},
        {"port", port},
        {"pathname", u.path},
        {"search", u.query && !u.query->empty() ? "?" + *u.query : ""},
        {"hash", u.fragment && !u.fragment->empty() ? "#" + *u.fragment : ""},
    };
    std::string out;
    for (const auto& [key, value] : fields) {
        if (c.find(key) != nullptr && member(c, key) != value) {
            out += key + " \"" + value + "\" != \"" + member(c, key) + "\"; ";
        }
    }
    return out;
}

TEST(UrlConformance, WebPlatformTestsSuite) {
    const std::string path = source_dir() + "/launcher/tests/data/urltestdata.json";
    const auto doc = json::parse(testing::read_file(path));
    ASSERT_TRUE(doc.has_value()) << "cannot read " << path;
    ASSERT_EQ(doc->kind, json::Value::Kind::Array);

    int passed = 0, run = 0, skipped = 0, required_failed = 0;
    for (const json::Value& c : doc->array) {
        if (c.is_string()) continue;  // a comment
        const std::string input = member(c, "input");
        const json::Value* base_value = c.find("base");
        std::optional<url::Url> base;
        const bool has_base = base_value != nullptr && !base_value->is_null();
        if (has_base) {
            base = url::parse(base_value->string);
            if (!base) {
                ++skipped;  // the suite's bases all parse; one that does not is not a case
                ADD_FAILURE() << "base does not parse: " << base_value->string;
                continue;
            }
        }
        ++run;
        const auto got = url::parse(input, has_base ? &*base : nullptr);
        const std::string problem = mismatch(c, got);
        if (problem.empty()) {
            ++passed;
            continue;
        }
        const bool absolute = !has_base || base_value->string == "about:blank";
        const bool special =
            is_special(input_scheme(input)) || is_special(input_scheme(member(c, "protocol")));
        if (absolute && special) {
            ++required_failed;
            ADD_FAILURE() << "input \"" << input << "\": " << problem;
        } else {
            std::cout << "  not passing: input \"" << input << "\""
                      << (has_base ? " base \"" + base_value->string + "\"" : "") << ": " << problem
                      << "\n";
        }
    }
    std::cout << "URL conformance: " << passed << " passed of " << run << " run (" << skipped
              << " skipped)\n";
    EXPECT_EQ(required_failed, 0);
    EXPECT_GE(passed, kPassFloor);
}

TEST(UrlConformance, IdnaTestV2) {
    const std::string path = source_dir() + "/launcher/tests/data/IdnaTestV2.json";
    std::string text;
    ASSERT_NO_THROW(text = testing::read_file(path)) << "cannot read " << path;
    const auto doc = json::parse(text);
    ASSERT_TRUE(doc.has_value()) << "cannot parse " << path;
    ASSERT_EQ(doc->kind, json::Value::Kind::Array);

    int passed = 0, run = 0, known = 0;
    for (const json::Value& c : doc->array) {
        if (c.is_string()) continue;  // a comment
        const std::string input = member(c, "input");
        // The empty host cannot be written in a URL (the web-platform-tests skip it too).
        if (input.empty()) continue;
        ++run;
        const json::Value* output = c.find("output");
        ASSERT_NE(output, nullptr) << input;
        const auto got = url::parse("https://" + input + "/x");
        std::string problem;
        if (output->is_null()) {
            if (got) problem = "gave host \"" + got->host.value_or("") + "\", expected failure";
        } else if (!got) {
            problem = "failed, expected \"" + output->string + "\"";
        } else if (got->host != output->string || got->path != "/x") {
            problem = "gave host \"" + got->host.value_or("") + "\" path \"" + got->path +
                      "\", expected \"" + output->string + "\"";
        }
        const auto* difference =
            std::find_if(std::begin(kIdnaDifferences), std::end(kIdnaDifferences),
                         [&](const IdnaDifference& d) { return input == d.input; });
        if (difference != std::end(kIdnaDifferences)) {
            ++known;
            EXPECT_FALSE(problem.empty()) << "now passes, drop it from the differences: " << input;
            EXPECT_TRUE(got.has_value() && got->host == difference->host)
                << input << ": " << difference->reason;
            continue;
        }
        if (problem.empty()) {
            ++passed;
        } else {
            ADD_FAILURE() << "input \"" << input << "\" (" << member(c, "comment")
                          << "): " << problem;
        }
    }
    std::cout << "IDNA conformance: " << passed << " passed of " << run << " run (" << known
              << " known differences; tables of " << url::detail::unicode_table_bytes()
              << " bytes from " << url::detail::unicode_data_source() << ")\n";
    EXPECT_EQ(known, static_cast<int>(std::size(kIdnaDifferences)));
    EXPECT_EQ(passed + known, run);
}

}  // namespace
}  // namespace talmor
