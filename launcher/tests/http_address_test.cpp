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

}  // namespace
}  // namespace talmor::http
