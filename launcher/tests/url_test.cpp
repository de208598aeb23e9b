// The URL parser on the addresses the launcher meets: manifest and download addresses,
// loopback test servers, IDNA hosts, and what must be refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"

namespace talmor::url {
namespace {

// One expected parse, field by field. The const char* fields are compared as strings, while the
// optional fields tell absent (none or {}) apart from empty ("").
struct Parsed {
    const char* input;
    const char* scheme;
    const char* username;
    const char* password;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    const char* path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

TEST(UrlParse, Components) {
    const std::optional<std::string> none;
    const Parsed cases[] = {
        // Scheme and host are lower-cased; the default port is dropped.
        {"HTTPS://Talmor.GAMES/x", "https", "", "", "talmor.games", {}, "/x", none, none},
        {"https://talmor.games:443/m.json",
         "https",
         "",
         "",
         "talmor.games",
         {},
         "/m.json",
         none,
         none},
        {"http://talmor.games:80", "http", "", "", "talmor.games", {}, "/", none, none},
        {"https://talmor.games:8443/", "https", "", "", "talmor.games", 8443, "/", none, none},
        {"http://h:0080/", "http", "", "", "h", {}, "/", none, none},
        {"ws://h:443/", "ws", "", "", "h", 443, "/", none, none},
        {"http://h:65535/", "http", "", "", "h", 65535, "/", none, none},
        {"http://h:/", "http", "", "", "h", {}, "/", none, none},
        // Credentials, percent-encoded with the userinfo set.
        {"https://user:pa ss@h/", "https", "user", "pa%20ss", "h", {}, "/", none, none},
        {"https://us@er:x:y@h/", "https", "us%40er", "x%3Ay", "h", {}, "/", none, none},
        {"https://:secret@h/", "https", "", "secret", "h", {}, "/", none, none},
        {"https://@h/", "https", "", "", "h", {}, "/", none, none},
        // Addresses.
        {"http://[::1]:8080/", "http", "", "", "[::1]", 8080, "/", none, none},
        {"http://[0:0:0:0:0:0:0:1]/", "http", "", "", "[::1]", {}, "/", none, none},
        {"http://[1:0:0:2:0:0:0:3]/", "http", "", "", "[1:0:0:2::3]", {}, "/", none, none},
        {"http://[1:0::0:2]/", "http", "", "", "[1::2]", {}, "/", none, none},
        {"http://[::ffff:127.0.0.1]/", "http", "", "", "[::ffff:7f00:1]", {}, "/", none, none},
        {"http://[1:2:3:4:5:6:7:8]/", "http", "", "", "[1:2:3:4:5:6:7:8]", {}, "/", none, none},
        {"http://127.0.0.1:39421/f", "http", "", "", "127.0.0.1", 39421, "/f", none, none},
        {"http://0x7f.1/", "http", "", "", "127.0.0.1", {}, "/", none, none},
        {"http://0177.0.0.1/", "http", "", "", "127.0.0.1", {}, "/", none, none},
        {"http://2130706433/", "http", "", "", "127.0.0.1", {}, "/", none, none},
        {"http://127.1/", "http", "", "", "127.0.0.1", {}, "/", none, none},
        {"http://192.168.257/", "http", "", "", "192.168.1.1", {}, "/", none, none},
        {"http://0x/", "http", "", "", "0.0.0.0", {}, "/", none, none},
        {"http://1.2.3.4./", "http", "", "", "1.2.3.4", {}, "/", none, none},
        {"http://1.2.3.09a/", "http", "", "", "1.2.3.09a", {}, "/", none, none},
        // Percent-encoded and international hosts.
        {"http://%74alm%6Fr.games/", "http", "", "", "talmor.games", {}, "/", none, none},
        {"http://%31%32%37.0.0.1/", "http", "", "", "127.0.0.1", {}, "/", none, none},
        {"http://\xc3\x84.com", "http", "", "", "xn--4ca.com", {}, "/", none, none},
        {"http://fa\xc3\x9f.de/", "http", "", "", "xn--fa-hia.de", {}, "/", none, none},
        {"http://\xef\xbc\xa7o.com/", "http", "", "", "go.com", {}, "/", none, none},
        {"http://a\u3002b/", "http", "", "", "a.b", {}, "/", none, none},
        {"http://-\xc3\xa4-.x/", "http", "", "", "xn-----via.x", {}, "/", none, none},
        {"http://\xe2\x98\x83.net/", "http", "", "", "xn--n3h.net", {}, "/", none, none},
        {"http://a.\u05d0/", "http", "", "", "a.xn--4db", {}, "/", none, none},
        {"http://\u05d0-\u05d1/", "http", "", "", "xn----zhce", {}, "/", none, none},
        // Paths, query and fragment.
        {"https://h/a/./b/../c/%2e%2E/d", "https", "", "", "h", {}, "/a/d", none, none},
        {"https://h\\a\\b", "https", "", "", "h", {}, "/a/b", none, none},
        {"https://h/a b/\xc3\xa9?q 'x'#f `y`",
         "https",
         "",
         "",
         "h",
         {},
         "/a%20b/%C3%A9",
         "q%20%27x%27",
         "f%20%60y%60"},
        {"https://h?#", "https", "", "", "h", {}, "/", "", ""},
        {"file:///C|/dir/../x", "file", "", "", "", {}, "/C:/x", none, none},
        {"file://localhost/etc", "file", "", "", "", {}, "/etc", none, none},
        // Non-special schemes keep an opaque host or an opaque path.
        {"sc://Ex%41mple.\xc3\xb1:99/p", "sc", "", "", "Ex%41mple.%C3%B1", 99, "/p", none, none},
        {"sc://h/a/../b", "sc", "", "", "h", {}, "/b", none, none},
        {"sc://", "sc", "", "", "", {}, "", none, none},
        {"mailto:Someone@Example.com",
         "mailto",
         "",
         "",
         none,
         {},
         "Someone@Example.com",
         none,
         none},
        {"sc:/a/b", "sc", "", "", none, {}, "/a/b", none, none},
        {"  \thttp://h/x\n\r ", "http", "", "", "h", {}, "/x", none, none},
    };
    for (const Parsed& c : cases) {
        // Tags every failure in this iteration with the input, since the expectations below do not
        // print it.
        SCOPED_TRACE(c.input);
        const auto u = parse(c.input);
        // An assertion rather than an expectation, because the lines below dereference u.
        ASSERT_TRUE(u.has_value());
        EXPECT_EQ(u->scheme, c.scheme);
        EXPECT_EQ(u->username, c.username);
        EXPECT_EQ(u->password, c.password);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->path, c.path);
        EXPECT_EQ(u->query, c.query);
        EXPECT_EQ(u->fragment, c.fragment);
        // The serialisation parses back to itself.
        const auto again = parse(u->href());
        ASSERT_TRUE(again.has_value()) << u->href();
        EXPECT_EQ(again->href(), u->href());
    }
}

TEST(UrlParse, Failures) {
    const char* const cases[] = {
        "",
        "http://",
        "https://",
        "http:///",
        "talmor.games/manifest.json",  // no scheme and no base
        "http://user@/",
        "http://h:65536/",
        "http://h:8a/",
        "http://h:-1/",
        "http://a b/",
        "http://a<b/",
        "http://a^b/",
        "http://a|b/",
        "http://a%00b/",
        "http://a%25b/",
        "http://a%2Fb/",
        "http://a%7Fb/",
        "http://a%ff/",          // not UTF-8 once decoded
        "http://\xef\xbf\xbd/",  // U+FFFD
        "http://a\u200cb/",      // ZWNJ outside its context
        "http://0.\u05d0/",      // bidi: a label of a right-to-left domain starts with a digit
        "http://\u05d0-/",       // bidi: a right-to-left label ends with a hyphen
        "http://a-\u05d0/",      // bidi: a left-to-right label holds a right-to-left letter
        "http://1.2.3.4.5/",
        "http://256.0.0.1/",
        "http://1.2.3.256/",
        "http://0x100000000/",
        "http://1.2.3.08/",
        "http://foo.09/",
        "http://[::1/",
        "http://[1:2:3:4:5:6:7:8:9]/",
        "http://[1::2::3]/",
        "http://[:1]/",
        "http://[1:]/",
        "http://[::1.2.3]/",
        "http://[::1.2.3.04]/",
        "http://[::g]/",
        "http://[1:2:3:4:5:6:7:1.2.3.4]/",
        "sc://a b/",
        "sc://a[b/",
        "sc://[x]/",
        "file://a:1/",
    };
    for (const char* input : cases) {
        const auto u = parse(input);
        // The streamed message, and with it u->href(), is only evaluated when the expectation
        // fails, that is when u holds a value.
        EXPECT_FALSE(u.has_value()) << input << " parsed as " << u->href();
    }
}

TEST(UrlParse, NulInADomainThatNeedsIdnaIsRefused) {
    using namespace std::string_view_literals;
    // The sv literals keep the embedded NUL and the bytes after it. A plain C string would end at
    // the NUL, and only the prefix would be parsed.
    const std::string_view cases[] = {
        "https://downloads.talmor.games\0\xc3\xbc/"sv,
        "http://\xc3\xbc\0.evil/"sv,
        "http://talmor\0\xc3\xbc.games/"sv,
        "http://xn--tda\0x/"sv,
    };
    for (const std::string_view input : cases) {
        // parse receives the full length of the view, NUL included.
        const auto u = parse(input);
        EXPECT_FALSE(u.has_value()) << u->href();
    }
}

TEST(UrlParse, RelativeAgainstBase) {
    // The base carries a query and a fragment. A relative reference never keeps the base's
    // fragment, and keeps its query only for the empty input or a fragment-only reference.
    const auto base = parse("https://cdn.talmor.games/v2/files/index.json?x=1#top");
    ASSERT_TRUE(base.has_value());
    // Worked resolutions: "../up.bin" drops "index.json" and then "files", giving /v2/up.bin.
    // "https:rel" has the base's own special scheme, so it is taken as a relative path. "http:rel"
    // has a different scheme, so it is parsed alone and "rel" becomes its host.
    const std::pair<const char*, const char*> cases[] = {
        {"a/b.bin", "https://cdn.talmor.games/v2/files/a/b.bin"},
        {"../up.bin", "https://cdn.talmor.games/v2/up.bin"},
        {"/root", "https://cdn.talmor.games/root"},
        {"//other.host/p", "https://other.host/p"},
        {"?y=2", "https://cdn.talmor.games/v2/files/index.json?y=2"},
        {"#f", "https://cdn.talmor.games/v2/files/index.json?x=1#f"},
        {"", "https://cdn.talmor.games/v2/files/index.json?x=1"},
        {"https:rel", "https://cdn.talmor.games/v2/files/rel"},
        {"http:rel", "http://rel/"},
        {"sc:x", "sc:x"},
    };
    for (const auto& [input, expected] : cases) {
        // Passes a pointer to the parsed base; base lives until the end of the test.
        const auto u = parse(input, &*base);
        ASSERT_TRUE(u.has_value()) << input;
        EXPECT_EQ(u->href(), expected) << input;
    }
    const auto opaque = parse("mailto:x");
    ASSERT_TRUE(opaque.has_value());
    EXPECT_TRUE(opaque->has_opaque_path());
    // A path cannot be resolved against a base with an opaque path, so this fails, while the
    // fragment-only reference on the next line replaces the fragment.
    EXPECT_FALSE(parse("y", &*opaque).has_value());
    EXPECT_EQ(parse("#z", &*opaque)->href(), "mailto:x#z");
}

TEST(UrlHref, SerialisesEveryComponent) {
    // Worked serialisations: an empty password is dropped with its ":", but an empty username
    // before a password keeps the ":". "sc:/..//p" resolves to path "//p", so "/." is written
    // before it to keep it from reading as a host. In IPv6 the longest zero run is compressed, and
    // the first one on a tie: [1:0:0:1:0:0:1:1] gives "1::1:0:0:1:1". In the opaque path the last
    // space before "?" becomes %20.
    const std::pair<const char*, const char*> cases[] = {
        {"HTTP://U:P@EXAMPLE.com:8080/a?b#c", "http://U:P@example.com:8080/a?b#c"},
        {"http://:p@h/", "http://:p@h/"},
        {"http://u:@h/", "http://u@h/"},
        {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
        {"sc:/..//p", "sc:/.//p"},
        {"http://[0:0:1:0:0:0:0:0]/", "http://[0:0:1::]/"},
        {"http://[1:0:0:1:0:0:0:1]/", "http://[1:0:0:1::1]/"},
        {"http://[0:1:0:0:1:0:0:0]/", "http://[0:1:0:0:1::]/"},
        {"http://[1:0:0:1:0:0:1:1]/", "http://[1::1:0:0:1:1]/"},
        {"non-special:opaque  ?hi", "non-special:opaque %20?hi"},
    };
    for (const auto& [input, expected] : cases) {
        const auto u = parse(input);
        ASSERT_TRUE(u.has_value()) << input;
        EXPECT_EQ(u->href(), expected) << input;
        // is_special must be true exactly for the inputs beginning with http in either case; the
        // sc, web+demo and non-special schemes here are not special.
        EXPECT_EQ(u->is_special(), std::string_view(input).starts_with("HTTP") ||
                                       std::string_view(input).starts_with("http"));
    }
}

TEST(UrlParse, IllFormedUtf8BecomesReplacementCharacter) {
    // "\xff" and "\xc3" (a lead byte cut short by "?") each become one U+FFFD in the path. The
    // surrogate encoding "\xed\xa0\x80" gives three in the query, one per byte, each as %EF%BF%BD.
    const auto u = parse("https://h/\xff\xc3?\xed\xa0\x80");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->path, "/%EF%BF%BD%EF%BF%BD");
    EXPECT_EQ(u->query, "%EF%BF%BD%EF%BF%BD%EF%BF%BD");
}

}  // namespace
}  // namespace talmor::url
