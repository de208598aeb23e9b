// talmor-publish and manifest-probe run as real processes: a folder published and signed
// by the one is read and verified by the other.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/hash.h"
#include "support/command.h"
#include "support/temp_dir.h"
#include "talmor/config.h"

namespace talmor {
namespace {

using Outcome = testing::CommandRun;

Outcome run(const std::string& command) {
    return testing::run_command(command);
}

std::string tool(const char* name) {
    return std::string(TALMOR_BINARY_DIR) + "/" + name;
}

// Wraps a path in single quotes for the shell, so names with spaces such as "src/bin/x y.bin" or
// the temp folder reach the tools as one argument.
std::string q(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

// Strips only trailing newlines and spaces, so tool output such as a key printed with a final
// newline compares equal to the bare hex.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Window bits 15 + 16 make zlib accept only a gzip wrapper, not raw zlib data. One inflate call
// with Z_FINISH must fit in the fixed 64 KiB buffer. Anything longer, or a bad stream, yields the
// text "inflate failed" rather than an exception, so the caller's comparison simply fails.
std::string gunzip(const std::string& data) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string out(1 << 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    // total_out is what inflate actually wrote, so the buffer shrinks from 65536 bytes to, for
    // example, 5 for "alpha".
    out.resize(z.total_out);
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : "inflate failed";
}

// Each test gets a fresh temporary folder, with source files, a news file, a notice, a launcher
// binary and a new key pair made by the real tool before the test body runs.
class PublishAndProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::write_file(dir / "src/data/a.dat", "alpha");
        testing::write_file(dir / "src/bin/x y.bin", std::string(5000, 'z'));
        testing::write_file(dir / "news.json",
                            R"([{"date":"04/11/2026","title":"Patch","featured":true}])");
        testing::write_file(dir / "notice.json", R"({"text":"Manutencao"})");
        testing::write_file(dir / "Talmor.exe", "new launcher");
        // keygen writes the secret seed and the public key to the two files and also prints the
        // public key. The test checks that both agree and that the key is 64 hex digits, that is
        // 32 bytes.
        const Outcome keygen = run(tool("talmor-publish") + " keygen " + q(dir / "seed.hex") + " " +
                                   q(dir / "pub.hex"));
        ASSERT_EQ(keygen.status, 0) << keygen.out;
        pub = trim(testing::read_file(dir / "pub.hex"));
        ASSERT_EQ(trim(keygen.out), pub);
        ASSERT_EQ(pub.size(), 64u);
    }

    Outcome publish(const std::string& options) {
        return run(tool("talmor-publish") + " publish --key " + q(dir / "seed.hex") + " --src " +
                   q(dir / "src") + " --manifest " + q(dir / "manifest.json") + " " + options);
    }
    Outcome probe(const std::string& options) {
        // manifest-probe reads the signed manifest on its standard input through a shell redirect,
        // so "options" holds only its flags.
        return run(tool("manifest-probe") + " " + options + " < " + q(dir / "manifest.json"));
    }

    testing::TempDir dir;
    std::string pub;
};

TEST_F(PublishAndProbe, ByCrcLayoutWithGzipFormsAndEveryPart) {
    const Outcome pub_run =
        publish("--url http://localhost:8080/ --out " + q(dir / "www") +
                " --layout by-crc --gz --version 2.0 --delete old.dat --delete "
                "data/a.dat --news " +
                q(dir / "news.json") + " --notice " + q(dir / "notice.json") + " --launcher " +
                q(dir / "Talmor.exe") + " --launcher-version 0.9.0");
    ASSERT_EQ(pub_run.status, 0) << pub_run.out;

    // Without the override flag the local http address is refused…
    const Outcome refused = probe("--key " + pub);
    // Exit status 1 means a refused manifest, as opposed to the 2 that publish gives for bad
    // options.
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out,
              "endereço de download fora dos servidores do Talmor: 'http://localhost:8080/'\n");
    // …with it the manifest verifies, and carries what was published.
    const Outcome ok = probe("--override --key " + pub);
    ASSERT_EQ(ok.status, 0) << ok.out;
    const std::string a = "alpha";
    const std::string a_crc = crc_text(crc32(as_bytes(a)));
    const std::string a_sha = to_hex(sha256(as_bytes(a)));
    EXPECT_NE(ok.out.find(R"("layout":"by-crc")"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find(R"("version":"2.0")"), std::string::npos) << ok.out;
    // data/a.dat was also passed to --delete but is a published file, so only old.dat survives in
    // the list.
    EXPECT_NE(ok.out.find(R"("delete":["old.dat"])"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find(R"("data/a.dat":")" + a_crc + "\""), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find(R"("data/a.dat":")" + a_sha + "\""), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find(R"("bin/x y.bin":5000)"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find(R"("title":"Patch")"), std::string::npos) << ok.out;
    // Fields missing from notice.json come back as empty strings.
    EXPECT_NE(ok.out.find(R"("notice":{"level":"","title":"","text":"Manutencao"})"),
              std::string::npos)
        << ok.out;
    const std::string exe = "new launcher";
    const std::string exe_crc = crc_text(crc32(as_bytes(exe)));
    EXPECT_NE(ok.out.find(R"("launcher":{"version":"0.9.0","file":"Talmor.exe","crc":")" + exe_crc),
              std::string::npos)
        << ok.out;
    EXPECT_NE(ok.out.find(R"("launcher_skip_reason":null)"), std::string::npos) << ok.out;

    // The served tree: f/<crc>/<path> and its gzip form, whose CRC is listed under "gz".
    EXPECT_EQ(testing::read_file(dir / ("www/f/" + a_crc + "/data/a.dat")), a);
    const std::string packed = testing::read_file(dir / ("www/f/" + a_crc + "/data/a.dat.gz"));
    EXPECT_EQ(gunzip(packed), a);
    // The "gz" entry records the size and CRC of the compressed file itself, not of "alpha".
    EXPECT_NE(ok.out.find(R"("data/a.dat":{"size":)" + std::to_string(packed.size()) +
                          R"(,"crc":")" + crc_text(crc32(as_bytes(packed))) + "\"}"),
              std::string::npos)
        << ok.out;
    EXPECT_EQ(testing::read_file(dir / ("www/f/" + exe_crc + "/Talmor.exe")), exe);

    // Another key does not verify it.
    const Outcome other = probe("--override --key " + std::string(64, '1'));
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.out.find("recusada"), std::string::npos) << other.out;
}

TEST_F(PublishAndProbe, PlainLayoutCopiesFilesAndServiceHostNeedsNoFlag) {
    // An https address on the service host passes the probe without --override.
    const Outcome pub_run = publish("--url https://talmor.games/files/ --out " + q(dir / "www"));
    ASSERT_EQ(pub_run.status, 0) << pub_run.out;
    EXPECT_EQ(testing::read_file(dir / "www/bin/x y.bin"), std::string(5000, 'z'));
    const Outcome ok = probe("--key " + pub);
    ASSERT_EQ(ok.status, 0) << ok.out;
    // Without --layout, --gz or --launcher, these parts are null or empty, not absent.
    EXPECT_NE(ok.out.find(R"("layout":null)"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find(R"("gz":{})"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find(R"("launcher":null)"), std::string::npos) << ok.out;

    // Bad options are refused with a usage error.
    EXPECT_EQ(publish("--url x --gz").status, 2);
    EXPECT_EQ(publish("--url x --layout by-crc").status, 2);
    EXPECT_EQ(publish("--url x --layout other").status, 2);
}

TEST_F(PublishAndProbe, SignAndVerifyCommands) {
    testing::write_file(dir / "msg", "abc");
    const std::string sig = trim(
        run(tool("talmor-publish") + " sign --key " + q(dir / "seed.hex") + " " + q(dir / "msg"))
            .out);
    // 128 hex digits is a 64-byte signature.
    ASSERT_EQ(sig.size(), 128u);
    EXPECT_EQ(trim(run(tool("talmor-publish") + " pubkey --key " + q(dir / "seed.hex")).out), pub);
    // --verify takes the public key, the message in hex and the signature in hex. Here the message
    // is the bytes of "msg". 616264 differs from it only in the last byte, which must give a
    // mismatch.
    const std::string verify = tool("manifest-probe") + " --verify " + pub + " ";
    EXPECT_EQ(run(verify + "616263 " + sig).out, "ok\n");
    EXPECT_EQ(run(verify + "616264 " + sig).out, "assinatura nao confere\n");
    // Dropping the last two hex digits leaves 63 bytes, which is reported as a malformed signature
    // rather than a mismatch.
    EXPECT_EQ(run(verify + "616263 " + sig.substr(0, 126)).out, "assinatura mal formada\n");
    const Outcome bad_key =
        run(tool("manifest-probe") + " --verify " + pub.substr(0, 62) + " 616263 " + sig);
    EXPECT_EQ(bad_key.status, 1);
    EXPECT_EQ(bad_key.out,
              "chave publica invalida: invalid key length: expected 32 bytes, got 31\n");
}

TEST_F(PublishAndProbe, DemoKeyMatchesTheCompiledInKey) {
    const std::string demo = std::string(TALMOR_SOURCE_DIR) + "/tools/demo-key/";
    // The test only makes sense when the build embeds the demo public key, so any other build
    // skips it.
    if (trim(testing::read_file(demo + "DEMO-ONLY-public.hex")) != config::kManifestPublicKeyHex) {
        GTEST_SKIP() << "built with a key other than the demo key";
    }
    const Outcome pub_run = run(
        tool("talmor-publish") + " publish --key '" + demo + "DEMO-ONLY-secret-seed.hex' --src " +
        q(dir / "src") + " --url https://talmor.games/ --manifest " + q(dir / "manifest.json"));
    ASSERT_EQ(pub_run.status, 0) << pub_run.out;
    // With no --key the probe checks against the compiled-in key. The https service address needs
    // no --override.
    const Outcome ok = probe("");
    EXPECT_EQ(ok.status, 0) << ok.out;
}

}  // namespace
}  // namespace talmor
