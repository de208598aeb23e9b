// Decompression of ".gz.part" files: the decoder's failures, the checks of the
// decoded bytes and which files stay behind.
#include "updater/gunzip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/hash.h"
#include "support/content.h"
#include "support/hostile_files.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace talmor::updater {
namespace {

using talmor::testing::crc_of;

using talmor::testing::gzip_encode;
using talmor::testing::read_file;
using talmor::testing::TempDir;
using talmor::testing::write_file;
namespace fs = std::filesystem;

// Lines of 'linha ' and a number i * 7919 % 1000 (0, 919, 838 for i = 0, 1, 2), cut to exactly n
// bytes, so the text is not one repeated byte.
std::string text_of(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; s.size() < n; ++i)
        s += "linha " + std::to_string(i * 7919 % 1000) + "\n";
    s.resize(n);
    return s;
}

TEST(Gunzip, DecoderFailuresKeepBothFiles) {
    const std::string plain = text_of(300'000);
    const std::string gz = gzip_encode(plain);
    // The gzip trailer ends with the CRC-32 of the data and then its length, four bytes each, so a
    // bit flipped at size - 8 spoils the CRC and one at size - 4 spoils the length; both are
    // reported with the same text.
    std::string bad_crc = gz;
    bad_crc[gz.size() - 8] ^= 0x01;
    std::string bad_length = gz;
    bad_length[gz.size() - 4] ^= 0x01;
    std::string bad_header = gz;
    // This changes the first byte of the gzip magic, so the header is rejected before any data is
    // decoded.
    bad_header[0] = 0x1e;
    std::string bad_block = gz;
    bad_block[10] = 0x07;  // final block of the reserved type 3
    struct Case {
        const char* name;
        std::string data;
        std::string text;
    } cases[] = {
        {"trailer CRC", bad_crc, "corrupt gzip stream does not have a matching checksum"},
        {"trailer length", bad_length, "corrupt gzip stream does not have a matching checksum"},
        {"header", bad_header, "invalid gzip header"},
        {"deflate data", bad_block, "corrupt deflate stream"},
        {"cut short", gz.substr(0, gz.size() - 20), "unexpected end of file"},
        {"empty", "", "unexpected end of file"},
    };
    // Each case starts in a fresh folder with an old output file; a decoder failure must neither
    // delete nor replace either file, and the error must name the compressed input.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path gz_part = tmp / "a.dat.gz.part";
        const fs::path part = tmp / "a.dat.part";
        write_file(gz_part, c.data);
        write_file(part, "old");
        auto r = gunzip_part(gz_part, part, crc_of(plain), std::nullopt, "a.dat");
        ASSERT_FALSE(r.ok());
        const auto* disk = r.error().get<kind::Disk>();
        ASSERT_NE(disk, nullptr) << r.error().message();
        EXPECT_EQ(disk->path, gz_part.string());
        EXPECT_EQ(disk->error.text(), c.text);
        EXPECT_TRUE(fs::exists(gz_part));
        EXPECT_TRUE(fs::exists(part));
    }
}

TEST(Gunzip, DecodesOneMemberAndChecks) {
    const std::string plain = text_of(200'000);
    const std::string sha = to_hex(sha256(as_bytes(plain)));
    TempDir tmp;
    const fs::path gz_part = tmp / "a.gz.part";
    const fs::path part = tmp / "a.part";

    // Bytes after the first member are ignored; the output is truncated first.
    write_file(gz_part, gzip_encode(plain) + gzip_encode("second member") + "junk");
    // The output starts longer than the decoded text, so any leftover tail would show up in the
    // comparison below.
    write_file(part, std::string(500'000, 'z'));
    ASSERT_TRUE(gunzip_part(gz_part, part, crc_of(plain), sha, "a").ok());
    EXPECT_EQ(read_file(part), plain);

    // An empty file decodes to an empty file with CRC "0".
    write_file(gz_part, gzip_encode(""));
    ASSERT_TRUE(gunzip_part(gz_part, part, "0", std::nullopt, "a").ok());
    EXPECT_EQ(fs::file_size(part), 0u);

    // A decoded file that fails a check takes both files with it.
    struct Case {
        std::string crc;
        std::optional<std::string> sha;
        std::size_t kind;
    } cases[] = {
        {"0" + crc_of(plain), sha, 3},
        {"1", std::string(64, 'a'), 3},
        {crc_of(plain), std::string(64, 'a'), 6},
    };
    // The first two rows have a wrong CRC, the second also a wrong SHA-256, and both report the
    // same error kind; the third has the right CRC and a wrong SHA-256 and reports another. A
    // leading zero alone makes the stated CRC differ.
    for (const auto& c : cases) {
        write_file(gz_part, gzip_encode(plain));
        auto r = gunzip_part(gz_part, part, c.crc, c.sha, "dir/a.dat");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().index(), c.kind) << r.error().message();
        EXPECT_FALSE(fs::exists(gz_part));
        EXPECT_FALSE(fs::exists(part));
        // Only rows whose error is CrcMismatch check its fields: the path is the name passed in,
        // not a disk path, and got is the CRC of the decoded bytes.
        if (auto* m = r.error().get<kind::CrcMismatch>()) {
            EXPECT_EQ(m->path, "dir/a.dat");
            EXPECT_EQ(m->got, crc_of(plain));
            EXPECT_EQ(m->expected, c.crc);
        }
    }
}

TEST(Gunzip, MissingInputAndUnwritableOutput) {
    TempDir tmp;
    // A missing input is a Disk error on the input path whose error reports not found.
    auto missing = gunzip_part(tmp / "none.gz.part", tmp / "none.part", "0", std::nullopt, "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().get<kind::Disk>()->path, (tmp / "none.gz.part").string());
    EXPECT_TRUE(missing.error().get<kind::Disk>()->error.is_not_found());

    write_file(tmp / "a.gz.part", gzip_encode("abc"));
    // A folder at the output's name blocks the write, which is reported as a Disk error on the
    // output path.
    fs::create_directories(tmp / "a.part");
    auto blocked = gunzip_part(tmp / "a.gz.part", tmp / "a.part", "0", std::nullopt, "x");
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().get<kind::Disk>()->path, (tmp / "a.part").string());
}

TEST(Gunzip, DecodedDataPastTheStatedSizeStopsAtOnce) {
    // A gzip bomb: 64 KiB that decode to 64 MiB. With the file's size stated,
    // decoding stops before the partial file grows past it (the disk here
    // refuses any file past that size), and both partial files go.
    const std::string bomb = gzip_encode(std::string(64u << 20, '\0'));
    // The compressed bomb stays under 100,000 bytes, so it is the stated size, not the input's
    // size, that has to stop it.
    ASSERT_LT(bomb.size(), 100'000u);
    const std::string wanted = text_of(120'000);
    struct Case {
        const char* name;
        std::string gz;
        std::uint64_t size;
        bool passes;
    } cases[] = {
        {"gzip bomb", bomb, wanted.size(), false},
        {"one byte more than stated", gzip_encode(wanted), wanted.size() - 1, false},
        {"exactly the stated size", gzip_encode(wanted), wanted.size(), true},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        write_file(tmp / "a.dat.gz.part", c.gz);
        testing::FileSizeCeiling disk(c.size);
        ASSERT_TRUE(disk.active());
        // The stated size is the last argument; decoding past it counts as a CRC mismatch for the
        // named file and removes both partial files, as the checks below require.
        auto r = gunzip_part(tmp / "a.dat.gz.part", tmp / "a.dat.part", crc_of(wanted),
                             std::nullopt, "a.dat", c.size);
        if (c.passes) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
            EXPECT_EQ(read_file(tmp / "a.dat.part"), wanted) << c.name;
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.name;
        ASSERT_TRUE(r.error().is<kind::CrcMismatch>()) << c.name << ": " << r.error().message();
        EXPECT_EQ(r.error().get<kind::CrcMismatch>()->path, "a.dat") << c.name;
        EXPECT_EQ(r.error().get<kind::CrcMismatch>()->expected, crc_of(wanted)) << c.name;
        EXPECT_FALSE(fs::exists(tmp / "a.dat.part")) << c.name;
        EXPECT_FALSE(fs::exists(tmp / "a.dat.gz.part")) << c.name;
    }
}

TEST(Gunzip, HostileInputOrOutputIsAFailedOpen) {
    testing::HangGuard guard(std::chrono::seconds(60));
    // Each kind is tried first as the input and then as the output, each time in a fresh folder.
    for (const auto kind : {testing::Hostile::Fifo, testing::Hostile::DevZeroLink}) {
        TempDir tmp;
        ASSERT_TRUE(testing::make_hostile(tmp / "a.gz.part", kind));
        // A hostile entry at the input's name fails as a Disk error on the input path.
        auto in = gunzip_part(tmp / "a.gz.part", tmp / "a.part", "0", std::nullopt, "x");
        ASSERT_FALSE(in.ok()) << name(kind);
        ASSERT_TRUE(in.error().is<kind::Disk>()) << name(kind) << ": " << in.error().message();
        EXPECT_EQ(in.error().get<kind::Disk>()->path, (tmp / "a.gz.part").string());

        write_file(tmp / "b.gz.part", gzip_encode("abc"));
        ASSERT_TRUE(testing::make_hostile(tmp / "b.part", kind));
        auto out = gunzip_part(tmp / "b.gz.part", tmp / "b.part", crc_of("abc"), std::nullopt, "x");
        if (kind == testing::Hostile::DevZeroLink) {
            // A link at the output's name is replaced, never written through.
            ASSERT_TRUE(out.ok()) << name(kind) << ": " << out.error().message();
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp / "b.part")));
            EXPECT_EQ(read_file(tmp / "b.part"), "abc");
            continue;
        }
        // A fifo at the output's name is not replaced, and it fails as a Disk error on the output
        // path.
        ASSERT_FALSE(out.ok()) << name(kind);
        ASSERT_TRUE(out.error().is<kind::Disk>()) << name(kind) << ": " << out.error().message();
        EXPECT_EQ(out.error().get<kind::Disk>()->path, (tmp / "b.part").string());
    }
}

}  // namespace
}  // namespace talmor::updater
