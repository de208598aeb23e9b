#include "base/http_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace talmor::http {
namespace {

TEST(HttpAddress, TheClientIsGivenTheSerialisedFormBothParsersAgreeOn) {
    struct Case {
        const char* address;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"HTTP://LocalHost:80/a\\b%20c", "http://localhost/a/b%20c"},
        {"http://127.0.0.1:8080\\@evil.test/x", "http://127.0.0.1:8080/@evil.test/x"},
        {"http://127.0.0.1:8080/y?q#f", "http://127.0.0.1:8080/y?q#f"},
        {"https://user:pw@[::1]:443/x", "https://user:pw@[::1]/x"},
        {"  http://127.0.0.1/a b\n", "http://127.0.0.1/a%20b"},
        // curl reads these hosts differently, or refuses them.
        {"http://a{b}.test/x", std::nullopt},
        {"http://a$b.test/x", std::nullopt},
        // The WHATWG parser refuses these.
        {"no scheme", std::nullopt},
        {"http://", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(request_address(c.address), c.want) << c.address;
}

TEST(HttpAddress, AnAddressUnderAKnownOriginIsTakenAsItIsOnlyWhereNeitherParserChangesIt) {
    ASSERT_EQ(request_address("http://127.0.0.1:8080/first"), "http://127.0.0.1:8080/first");
    struct Case {
        const char* address;
        std::optional<std::string> want;
        bool as_it_is;  // taken without a parse
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/a/b-c_d~e.dat", "http://127.0.0.1:8080/a/b-c_d~e.dat", true},
        {"http://127.0.0.1:8080/a%20b/%C3%A9", "http://127.0.0.1:8080/a%20b/%C3%A9", true},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/", true},
        {"http://127.0.0.1:8080/a/./b", "http://127.0.0.1:8080/a/b", false},
        {"http://127.0.0.1:8080/a/../b", "http://127.0.0.1:8080/b", false},
        {"http://127.0.0.1:8080/a/%2e%2E/b", "http://127.0.0.1:8080/b", false},
        {"http://127.0.0.1:8080/a/.%2e", "http://127.0.0.1:8080/", false},
        {"http://127.0.0.1:8080/a b", "http://127.0.0.1:8080/a%20b", false},
        {"http://127.0.0.1:8080/a\\b", "http://127.0.0.1:8080/a/b", false},
        {"http://127.0.0.1:8080/a?q#f", "http://127.0.0.1:8080/a?q#f", false},
        {"http://127.0.0.1:8080/%zz", "http://127.0.0.1:8080/%zz", false},
        {"http://127.0.0.1:80800/x", std::nullopt, false},
        {"HTTP://127.0.0.1:8080/x", "http://127.0.0.1:8080/x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_request_form(c.address), c.as_it_is) << c.address;
        EXPECT_EQ(request_address(c.address), c.want) << c.address;
    }
}

}  // namespace
}  // namespace talmor::http
