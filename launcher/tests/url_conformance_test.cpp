// Runs the web-platform-tests URL suite (tests/data/urltestdata.json) through the parser.
// Every absolute case with a special scheme must pass; the suite as a whole must not
// fall below the pass count reached so far.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "base/url.h"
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

}  // namespace
}  // namespace talmor
