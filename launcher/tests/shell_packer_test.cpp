// The build-time asset packer run on a folder of its own: what it generates
// decodes back to every file, large incompressible files included, and carries
// the script hash of main.js.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include "app/context_assets.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace talmor {
namespace {

namespace fs = std::filesystem;

const fs::path kPacker = fs::path(TALMOR_BINARY_DIR) / "asset_packer";

// A C++ string literal's text with its escapes (octal, \" and \\) undone.
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out.push_back(text[i]);
        } else if (text[i + 1] >= '0' && text[i + 1] <= '7' && i + 3 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(text[++i]);
        }
    }
    return out;
}

// The stored streams of a generated table, by path, read back from its source
// (plain scanning: the arrays are megabytes long).
std::map<std::string, std::string> stored_streams(const std::string& source) {
    std::map<std::string, std::string> arrays;
    const std::string array_start = "const unsigned char kAsset";
    for (std::size_t at = source.find(array_start); at != std::string::npos;
         at = source.find(array_start, at + 1)) {
        const std::size_t name_begin = at + array_start.size() - 6;
        const std::string name = source.substr(name_begin, source.find('[', at) - name_begin);
        const std::size_t open = source.find('{', at);
        const std::size_t close = source.find('}', open);
        std::string bytes;
        unsigned value = 0;
        bool in_number = false;
        for (std::size_t k = open + 1; k < close; ++k) {
            const char c = source[k];
            if (c >= '0' && c <= '9') {
                value = value * 10 + static_cast<unsigned>(c - '0');
                in_number = true;
            } else if (in_number) {
                bytes.push_back(static_cast<char>(value));
                value = 0;
                in_number = false;
            }
        }
        arrays[name] = bytes;
    }
    std::map<std::string, std::string> out;
    const std::regex entry(R"re(^    \{"((?:[^"\\]|\\.)+)", \{(kAsset\d+), (\d+)\}\},$)re");
    std::istringstream lines(source);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (line.size() > 200 || !std::regex_match(line, m, entry)) continue;
        std::string bytes = arrays.at(m[2].str());
        bytes.resize(std::stoul(m[3].str()));
        out[unescape(m[1].str())] = bytes;
    }
    return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

TEST(ShellPacker, PacksAnyFolderIntoStreamsThatDecodeToItsFiles) {
    ASSERT_TRUE(fs::exists(kPacker));
    testing::TempDir dir;
    const fs::path site = dir / "site";
    std::map<std::string, std::string> files = {
        {"/index.html",
         "<!doctype html><title>x</title><script type=module src=/main.js></script>"},
        {"/main.js", "const a = 1;\r\nconsole.log(a);\r\n"},
        {"/nested/deeper/data.json", std::string(5000, '{')},
        {"/big.bin", random_bytes(1'500'000, 1)},  // one meta-block, six length nibbles
        {"/mid.bin", random_bytes(70'000, 2)},     // five nibbles
        {"/small.bin", random_bytes(300, 3)},      // four nibbles
        {"/empty", ""},
        {"/ação.txt", "não"},
    };
    for (const auto& [path, bytes] : files) {
        fs::create_directories((site / path.substr(1)).parent_path());
        testing::write_file(site / path.substr(1), bytes);
    }
    const fs::path out = dir / "table.cpp";
    ASSERT_EQ(testing::run_program(kPacker.string(),
                                   {site.string(), out.string(), "talmor::probe::table"}),
              0);
    const std::string source = testing::read_file(out);
    const auto streams = stored_streams(source);
    ASSERT_EQ(streams.size(), files.size());
    for (const auto& [path, bytes] : files) {
        SCOPED_TRACE(path);
        ASSERT_EQ(streams.count(path), 1u);
        auto decoded = brotli_decode(as_bytes(streams.at(path)));
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        EXPECT_EQ(decoded.value(), bytes);
    }
    // Random data is stored as uncompressed meta-blocks: the file and 4 or 5 bytes of framing.
    EXPECT_EQ(streams.at("/small.bin").size(), 300u + 4u);
    EXPECT_EQ(streams.at("/mid.bin").size(), 70'000u + 5u);
    EXPECT_EQ(streams.at("/big.bin").size(), 1'500'000u + 5u);
    EXPECT_LT(streams.at("/nested/deeper/data.json").size(), 100u);
    // The hash of main.js with CR LF turned into LF ("const a = 1;\nconsole.log(a);\n").
    EXPECT_NE(source.find("'sha256-"), std::string::npos);
    EXPECT_NE(source.find("namespace talmor::probe {"), std::string::npos);
}

TEST(ShellPacker, RefusesAnIconThatIsNotAnIcon) {
    testing::TempDir dir;
    testing::write_file(dir / "site" / "index.html", "x");
    testing::write_file(dir / "icon.ico", "not an icon");
    EXPECT_NE(
        testing::run_program(kPacker.string(), {(dir / "site").string(), (dir / "t.cpp").string(),
                                                "talmor::t", (dir / "icon.ico").string()}),
        0);
    // A missing icon is no error: the table simply has no icon images.
    EXPECT_EQ(
        testing::run_program(kPacker.string(), {(dir / "site").string(), (dir / "t.cpp").string(),
                                                "talmor::t", (dir / "missing.ico").string()}),
        0);
}

}  // namespace
}  // namespace talmor
