/*
 * Checks which download URLs `check_download_host` accepts, with and without the override flag,
 * and how it reports a refusal. A table of URLs gives the expected answer for each flag value, and
 * every service host in `config::kServiceHosts` must pass over https.
 */
#include <gtest/gtest.h>

#include <string>

#include "talmor/config.h"
#include "updater/manifest.h"

namespace talmor::updater {
namespace {

// Each URL runs twice, once without the flag and once with it. The flag only widens the accepted
// set to local hosts and never admits credentials or other schemes.
TEST(CheckDownloadHost, SchemesHostsAndTheOverrideFlag) {
    struct Case {
        std::string url;
        bool allowed_without_flag;
        bool allowed_with_flag;
    } cases[] = {
        // The service hosts over https, with any port, path, query or fragment.
        {"https://talmor.games/files/", true, true},
        {"https://cdn.talmor-launcher.games/x?y#z", true, true},
        {"https://downloads.talmor.games:8443/", true, true},
        {"https://talmor.games.", false, false},
        {"https://evil.talmor.games/", false, false},
        {"https://talmor.games.evil.example/", false, false},
        {"http://talmor.games/", false, false},
        // Scheme and host are judged in lower case.
        {"HTTPS://TALMOR.GAMES/Files/", true, true},
        {"HtTp://LocalHost:8080/", false, true},
        // Local hosts only with the flag: http with a port, https to 127.0.0.1, IPv6.
        {"http://localhost:8080/files/", false, true},
        {"https://127.0.0.1/", false, true},
        {"http://[::1]:9000/", false, true},
        {"https://[0:0:0:0:0:0:0:1]/", false, true},
        {"http://127.0.0.2/", false, false},
        {"http://localhost.localdomain/", false, false},
        // Other schemes never.
        {"ftp://talmor.games/", false, false},
        {"ftp://localhost/", false, false},
        {"file:///tmp/x", false, false},
        {"ws://localhost/", false, false},
        // Credentials never.
        {"https://user@talmor.games/", false, false},
        {"https://:secret@talmor.games/", false, false},
        {"http://user:pw@localhost:8080/", false, false},
        // Not an absolute URL.
        {"", false, false},
        {"talmor.games/files", false, false},
        {"/files/", false, false},
        {"https://", false, false},
    };
    for (const auto& c : cases) {
        for (const bool flag : {false, true}) {
            const bool expected = flag ? c.allowed_with_flag : c.allowed_without_flag;
            // The second argument is the override flag. Only the outcome and the error are
            // checked, not any value returned on success.
            const auto r = check_download_host(c.url, flag);
            EXPECT_EQ(r.ok(), expected) << c.url << " flag=" << flag;
            if (!r.ok()) {
                // Every refusal has the same kind, whatever the reason: scheme, host, credentials
                // or a malformed URL.
                ASSERT_TRUE(r.error().is<kind::HostNotAllowed>());
                // The address as written, not normalised.
                EXPECT_EQ(r.error().get<kind::HostNotAllowed>()->address, c.url);
                // The message quotes the URL exactly as passed, so mixed-case input shows up
                // unchanged.
                EXPECT_EQ(r.error().message(),
                          "endereço de download fora dos servidores do Talmor: '" + c.url + "'");
            }
        }
    }
}

TEST(CheckDownloadHost, EveryCompiledInServiceHost) {
    for (const auto host : config::kServiceHosts) {
        EXPECT_TRUE(check_download_host("https://" + std::string(host) + "/", false).ok()) << host;
    }
}

}  // namespace
}  // namespace talmor::updater
