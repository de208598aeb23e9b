// The embedded asset table: packing, the request rule, the policy header and
// the script hash, over the tests' own page folder and the product's.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <filesystem>
#include <map>
#include <string>

#include "app/context.h"
#include "app/context_assets.h"
#include "base/hash.h"
#include "support/temp_dir.h"

namespace talmor::testing {
// The asset data built from the tests' own page folder, which the tests compare against
// kFixtureSite.
const EmbeddedData& fixture_data();
}

namespace talmor {
namespace {

namespace fs = std::filesystem;
using testing::fixture_data;

// TALMOR_SOURCE_DIR is the source tree root given at build time.
const fs::path kFixtureSite = fs::path(TALMOR_SOURCE_DIR) / "launcher/tests/fixtures/site";

// Maps each regular file to its bytes, keyed as the table keys them: "/" plus the path relative to
// root with forward slashes, e.g. "/assets/logo.png". A missing folder gives an empty map.
std::map<std::string, std::string> files_under(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::is_directory(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        out["/" + fs::relative(e.path(), root).generic_string()] = testing::read_file(e.path());
    }
    return out;
}

// Standard base64 with padding. A 32-byte digest makes 11 groups of three input bytes. The last
// group holds only 2 bytes, so it ends in one '=', for 44 characters in all.
std::string base64(const Sha256Digest& d) {
    static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < d.size(); i += 3) {
        std::uint32_t v = std::uint32_t{d[i]} << 16;
        if (i + 1 < d.size()) v |= std::uint32_t{d[i + 1]} << 8;
        if (i + 2 < d.size()) v |= d[i + 2];
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        // Padding is decided by how many input bytes the group really had, not by the value of v.
        out += i + 1 < d.size() ? k[(v >> 6) & 63] : '=';
        out += i + 2 < d.size() ? k[v & 63] : '=';
    }
    return out;
}

// Every file of a folder is in its table, and every entry decodes to exactly
// the file's bytes; the table holds nothing else.
void expect_table_matches_folder(const AssetTable& table, const fs::path& root) {
    // Equal sizes plus one lookup per file show the table has no entries beyond the folder's
    // files.
    const auto files = files_under(root);
    ASSERT_EQ(table.entries.size(), files.size());
    for (const auto& [path, bytes] : files) {
        SCOPED_TRACE(path);
        const AssetEntry* entry = find_asset(table, path);
        ASSERT_NE(entry, nullptr);
        // brotli_decode must accept the stored stream exactly as kept in the table.
        auto decoded = brotli_decode(entry->stored);
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        EXPECT_EQ(decoded.value(), bytes);
        // Stored compressed, or as uncompressed meta-blocks when that is smaller:
        // never more than the framing above the file's size.
        EXPECT_LE(entry->stored.size(), bytes.size() + 6);
    }
}

TEST(ShellAssets, EveryFixtureEntryDecodesToItsFile) {
    expect_table_matches_folder(fixture_data().assets, kFixtureSite);
}

TEST(ShellAssets, EveryProductEntryDecodesToItsFile) {
    expect_table_matches_folder(embedded_data().assets, fs::path(TALMOR_SOURCE_DIR) / "page");
    for (const auto& e : embedded_data().assets.entries) {
        if (e.path.ends_with(".woff2")) {
            // asset_get yields the decoded bytes, so each font must begin with the WOFF2 signature
            // "wOF2".
            EXPECT_EQ(asset_get(embedded_data().assets, e.path)->substr(0, 4), "wOF2") << e.path;
        }
    }
}

TEST(ShellAssets, IncompressibleFilesAreStoredAsUncompressedMetaBlocks) {
    const auto& table = fixture_data().assets;
    // 70,000 random bytes: one meta-block with a five-nibble length.
    const AssetEntry* noise = find_asset(table, "/assets/noise.bin");
    ASSERT_NE(noise, nullptr);
    EXPECT_EQ(noise->stored.size(), 70'000u + 5u);
    // An empty file is one byte: the window and an empty last meta-block.
    const AssetEntry* empty = find_asset(table, "/empty.txt");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->stored.size(), 1u);
    // Text shrinks.
    const AssetEntry* html = find_asset(table, "/index.html");
    ASSERT_NE(html, nullptr);
    // The HTML file must come out strictly smaller, showing that compression was chosen where it
    // helps.
    EXPECT_LT(html->stored.size(), testing::read_file(kFixtureSite / "index.html").size());
}

TEST(ShellAssets, RequestRuleFallsBackToIndex) {
    const auto& table = fixture_data().assets;
    const std::string index = testing::read_file(kFixtureSite / "index.html");
    const std::string docs = testing::read_file(kFixtureSite / "docs/index.html");
    const std::string logo = testing::read_file(kFixtureSite / "assets/logo.png");
    struct Case {
        const char* request;
        const char* key;
        const std::string* bytes;
    };
    // Each case gives the request, the key expected to be chosen, and the file whose bytes must be
    // served.
    const Case cases[] = {
        {"/", "/index.html", &index},
        {"", "/index.html", &index},
        {"/index.html", "/index.html", &index},
        {"/index", "/index.html", &index},      // the ".html" candidate
        {"/docs", "/docs/index.html", &docs},   // the "/index.html" candidate
        {"/docs/", "/docs/index.html", &docs},  // one trailing "/" dropped
        {"/assets/logo.png", "/assets/logo.png", &logo},
        {"/assets/%6Cogo.png", "/assets/logo.png", &logo},  // percent escapes decoded
        {"//assets//logo.png", "/assets/logo.png", &logo},  // empty components ignored
        {"/assets/missing.png", "/index.html", &index},     // no asset: the index
        {"/ASSETS/logo.png", "/index.html", &index},        // exact case only
        {"/../main.js", "/index.html", &index},             // nothing is resolved
        {"/no/such/page", "/index.html", &index},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // Any request with an index present gets an answer, falling back to "/index.html" when
        // nothing matches.
        auto served = resolve_asset(table, c.request);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->key, c.key);
        EXPECT_EQ(served->bytes, *c.bytes);
    }
    // "/" and "/index.html" are the same bytes.
    EXPECT_EQ(resolve_asset(table, "/")->bytes, resolve_asset(table, "/index.html")->bytes);
}

TEST(ShellAssets, NoIndexMeansNoAnswer) {
    // A default table has no "/index.html", so even the fallback finds nothing.
    const AssetTable empty{};
    EXPECT_FALSE(resolve_asset(empty, "/").has_value());
    EXPECT_FALSE(asset_get(empty, "/index.html").has_value());
}

// The stored hash equals the hash of the served main.js by the rule: CR LF
// turned into LF, SHA-256, base64, enclosed in 'sha256-…'.
void expect_stored_hash_matches(const AssetTable& table) {
    const auto served = resolve_asset(table, "/main.js");
    ASSERT_TRUE(served.has_value());
    ASSERT_EQ(served->key, "/main.js");
    std::string lf;
    // A CR is dropped only when an LF follows it, so "a\r\nb\r" becomes "a\nb\r".
    for (std::size_t i = 0; i < served->bytes.size(); ++i) {
        if (served->bytes[i] == '\r' && i + 1 < served->bytes.size() &&
            served->bytes[i + 1] == '\n')
            continue;
        lf += served->bytes[i];
    }
    const std::string expected = "'sha256-" + base64(sha256(as_bytes(lf))) + "'";
    // The 44 base64 characters plus "'sha256-" (8) and the closing quote (1) make 53.
    EXPECT_EQ(expected.size(), 53u);
    // The single hash shared by every page must be that value.
    ASSERT_EQ(table.hashes_for_every_page.size(), 1u);
    EXPECT_EQ(table.hashes_for_every_page[0], expected);
    // The page's own list is empty, so the page gets exactly that one hash.
    EXPECT_EQ(script_hashes(table, "/index.html"), std::vector<std::string>{expected});
    // A page the table does not know still gets the shared hash.
    EXPECT_EQ(script_hashes(table, "/unknown.html"), std::vector<std::string>{expected});
}

TEST(ShellAssets, StoredHashIsTheHashOfTheServedMainScript) {
    const auto served = resolve_asset(fixture_data().assets, "/main.js");
    ASSERT_TRUE(served.has_value());
    // The fixture's main.js uses CR LF, so the line-ending rule is really exercised. The product
    // page is checked only if it has a main.js.
    ASSERT_NE(served->bytes.find("\r\n"), std::string::npos) << "the fixture must use CR LF";
    expect_stored_hash_matches(fixture_data().assets);
    if (find_asset(embedded_data().assets, "/main.js") != nullptr) {
        SCOPED_TRACE("product page");
        expect_stored_hash_matches(embedded_data().assets);
    }
}

TEST(ShellAssets, PolicyHeaderAddsExactlyOneHashToScriptSrc) {
    const AppContext ctx = build_context_with(fixture_data());
    // 100 is the length of the base policy: the expected header below up to "script-src 'self'",
    // without the hash.
    EXPECT_EQ(ctx.security.csp.size(), 100u);
    const auto hashes = script_hashes(*ctx.assets, "/index.html");
    const std::string header = complete_csp(ctx.security.csp, hashes);
    EXPECT_EQ(header,
              "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; "
              "script-src 'self' " +
                  hashes.at(0));
    // Directive by directive: all kept, one source added to script-src only.
    std::map<std::string, std::string> before, after;
    // Splits at ';', trims leading spaces and keys each directive by its first word. For example,
    // "a b; c d" gives {"a": "a b", "c": "c d"}.
    auto split = [](const std::string& policy, std::map<std::string, std::string>& out) {
        std::size_t i = 0;
        while (i < policy.size()) {
            std::size_t j = policy.find(';', i);
            if (j == std::string::npos) j = policy.size();
            std::string d = policy.substr(i, j - i);
            while (!d.empty() && d.front() == ' ') d.erase(0, 1);
            out[d.substr(0, d.find(' '))] = d;
            i = j + 1;
        }
    };
    split(ctx.security.csp, before);
    split(header, after);
    // The same count means no directive was added or lost; the loop then checks each directive's
    // text.
    ASSERT_EQ(before.size(), after.size());
    for (const auto& [name, directive] : before) {
        if (name == "script-src") {
            EXPECT_EQ(after[name], directive + " " + hashes[0]);
        } else {
            EXPECT_EQ(after[name], directive);
        }
    }
}

TEST(ShellAssets, ContentTypeFollowsTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/main.js", "text/javascript"},
        {"/styles.css", "text/css"},
        {"/assets/bg.png", "image/png"},
        {"/a/b.svg", "image/svg+xml"},
        {"/assets/fonts/x.woff2", "font/woff2"},
        {"/LOGO.PNG", "image/png"},
        {"/assets/noise.bin", "application/octet-stream"},
        {"/no-extension", "application/octet-stream"},
    };
    // Extensions are matched without regard to case ("/LOGO.PNG"). Unknown or missing extensions
    // get application/octet-stream.
    for (const auto& [key, type] : cases) EXPECT_EQ(content_type_for(key), type) << key;
}

TEST(ShellAssets, CorruptOrTruncatedStreamsAreErrors) {
    const AssetEntry* entry = find_asset(fixture_data().assets, "/index.html");
    ASSERT_NE(entry, nullptr);
    // Half the stream ends before its last meta-block, so it must be rejected.
    auto truncated = brotli_decode(entry->stored.subspan(0, entry->stored.size() / 2));
    EXPECT_FALSE(truncated.ok());
    std::string extra(reinterpret_cast<const char*>(entry->stored.data()), entry->stored.size());
    extra += "junk";
    // A complete stream followed by bytes must also fail, so trailing data is not silently
    // ignored.
    EXPECT_FALSE(brotli_decode(as_bytes(extra)).ok());
    const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_FALSE(brotli_decode(garbage).ok());
}

TEST(ShellAssets, FixtureIconGroupHasItsFourteenImagesLargestFirst) {
    const auto& data = fixture_data();
    // Fourteen images, from 256 down to 16, in that order.
    const std::uint32_t sizes[] = {256, 128, 96, 72, 64, 60, 48, 40, 36, 32, 30, 24, 20, 16};
    ASSERT_EQ(data.icons.size(), std::size(sizes));
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        EXPECT_EQ(data.icons[i].size, sizes[i]);
        // Checks that at least bytes 1 to 3 exist before they are read as the "PNG" of the PNG
        // signature.
        EXPECT_EQ(data.icons[i].png.subspan(1, 3).size(), 3u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.icons[i].png.data()) + 1, 3),
                  "PNG");
    }
    EXPECT_EQ(data.default_icon.width, 256u);
    EXPECT_EQ(data.default_icon.height, 256u);
    // 256 × 256 pixels × 4 RGBA bytes = 262,144.
    EXPECT_EQ(data.default_icon.rgba.size(), 262'144u);
}

}  // namespace
}  // namespace talmor
