/*
 * Tests manifest parsing, the file list and the strict Ed25519 check. Bodies are built as JSON
 * text and signed with a fixed-seed libsodium key. Each body goes through `parse`, which reads it
 * twice: from a read-only copy and from an owned `PageBuffer`. Both readings must give the same
 * manifest or the same error. Tests cover reading errors with their line and column, null versus
 * absent members, the array forms, and signature formats. They also check the order of the checks
 * (signature, then payload, then host) and how a bad launcher block is handled. Further tests
 * cover `FileList` storage, `filter_deletions`, and hand-built Ed25519 edge cases refused by
 * `check_signature`.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/ed25519.h"
#include "base/hash.h"
#include "base/hex.h"
#include "base/json_writer.h"
#include "support/temp_dir.h"
#include "talmor/config.h"
#include "updater/manifest.h"

namespace talmor::updater {
namespace {

// A test signing key made from a fixed seed.
struct Signer {
    // Public key; `key()` hands this to the parser as the verifying key.
    std::array<unsigned char, 32> pk{};
    // libsodium's 64-byte secret key, seed followed by public key, so `secret_scalar` can hash its
    // first 32 bytes.
    std::array<unsigned char, 64> sk{};

    // Every byte of the 32-byte seed is `seed_byte`, so the keys and every signature are the same
    // on each run. `sodium_init` must succeed before any libsodium call; a failure aborts the test
    // binary.
    explicit Signer(unsigned char seed_byte) {
        if (sodium_init() < 0) std::abort();
        std::array<unsigned char, 32> seed{};
        seed.fill(seed_byte);
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    }
    // Takes a seed read from a file; anything other than exactly 32 bytes aborts, because
    // `crypto_sign_seed_keypair` reads 32 bytes from it.
    explicit Signer(const std::vector<std::uint8_t>& seed) {
        if (sodium_init() < 0 || seed.size() != 32) std::abort();
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    }
    // A detached 64-byte Ed25519 signature over the raw bytes of `message`, as 128 hex characters
    // from `to_hex`.
    std::string sign_hex(std::string_view message) const {
        std::array<unsigned char, 64> sig{};
        crypto_sign_detached(sig.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             sk.data());
        return to_hex(sig);
    }
    Bytes key() const { return pk; }
};

// Built once, on first call, from seed byte 7 and shared by all tests. `parse` verifies against
// this same key, so any blob signed with another `Signer` fails its signature check.
const Signer& test_signer() {
    static const Signer s(7);
    return s;
}

// {"payload": …, "sig": …} for `payload` signed by `signer`.
std::string blob(std::string_view payload, const Signer& signer = test_signer()) {
    // The payload is embedded as a JSON string, so the parser must decode the string before
    // checking the signature over its bytes.
    return R"({"payload":)" + json::quote(payload) + R"(,"sig":")" + signer.sign_hex(payload) +
           "\"}";
}

// With the defaults this is a one-file payload of version "1.2.3". The files map is pasted in
// unquoted, so callers pass JSON text.
std::string client_payload(std::string_view files = R"({"data/a.dat":["1a2b","ABCDEF01",10]})",
                           std::string_view kind = "talmor-client") {
    return R"({"kind":")" + std::string(kind) + R"(","version":"1.2.3","files":)" +
           std::string(files) + "}";
}

constexpr const char* kUrl = "https://talmor.games/files/";

// A body with the given url and signed block text, plus extra members.
std::string body(std::string_view signed_text, std::string_view extra = "",
                 std::string_view url = kUrl) {
    // `extra` is pasted after the signed block and before the closing brace, so it must start with
    // a comma. `url` comes first, which is why member positions in error messages depend on the
    // url length.
    return R"({"url":)" + json::quote(url) + R"(,"signed":)" + std::string(signed_text) +
           std::string(extra) + "}";
}

// The body read as the fetch reads it: from pages of its own, its signed texts
// decoded in place and its pages let go of as the file list is read. Checked
// against the reading of a read-only copy: the same manifest or the same error.
UpdateResult<Manifest> parse(std::string_view text, bool override_flag = false) {
    // The read-only reading; the one returned below is the owned reading.
    auto copied = parse_manifest(text, override_flag, test_signer().key());
    PageBuffer pages;
    // The owned reading takes its text from pages the buffer holds, so a failed append ends the
    // comparison early.
    EXPECT_TRUE(pages.append(text));
    auto owned = parse_manifest(std::move(pages), override_flag, test_signer().key());
    // Both readings must agree on success or failure. Messages, which include line and column, are
    // compared only when both fail.
    EXPECT_EQ(owned.ok(), copied.ok()) << text;
    // On any failure the owned result is returned, so callers check the owned reading's error.
    if (!owned || !copied) {
        if (!owned && !copied) {
            EXPECT_EQ(owned.error().message(), copied.error().message()) << text;
        }
        return owned;
    }
    EXPECT_EQ(owned->files.size(), copied->files.size());
    // Records are compared by index, so the two readings must also keep the same file order.
    for (std::size_t i = 0; i < std::min(owned->files.size(), copied->files.size()); ++i) {
        const ManifestFile a = owned->files.at_index(i), b = copied->files.at_index(i);
        // The `has_` flags are compared as well, so a value left out must not read as an empty
        // value in one reading only.
        EXPECT_EQ(std::tie(a.path, a.crc, a.sha256, a.size, a.has_crc, a.has_sha256, a.has_size),
                  std::tie(b.path, b.crc, b.sha256, b.size, b.has_crc, b.has_sha256, b.has_size));
    }
    EXPECT_EQ(owned->version, copied->version);
    EXPECT_EQ(owned->url, copied->url);
    EXPECT_EQ(owned->delete_, copied->delete_);
    EXPECT_EQ(owned->launcher.has_value(), copied->launcher.has_value());
    if (owned->launcher && copied->launcher) {
        EXPECT_EQ(owned->launcher->file, copied->launcher->file);
        EXPECT_EQ(owned->launcher->sha256, copied->launcher->sha256);
    }
    // The launcher is checked through its file and SHA-256, plus the skip reason, so a launcher
    // block dropped in only one reading also fails.
    EXPECT_EQ(owned->launcher_skip_reason, copied->launcher_skip_reason);
    return owned;
}

// The message of the failure, or "" on success.
std::string failure(std::string_view text, bool override_flag = false) {
    auto m = parse(text, override_flag);
    // `""` on success means tests compare against `kBad + reason` or `kRejected + reason`
    // directly.
    return m ? std::string() : m.error().message();
}

// Prefix of every `BadResponse` message; the reading error follows it.
const std::string kBad = "o servidor respondeu algo que eu nao entendi: ";
// Prefix of every `SignatureRejected` message; the refusal reason follows it.
const std::string kRejected =
    "a lista de arquivos do servidor foi recusada na conferência de segurança: ";

// Structural errors in the body are all `BadResponse`, with 1-based line and a column at the
// character where reading stopped. For example, `"{}"` fails at column 2, the closing brace,
// because `url` is required.
TEST(ParseManifest, ReadingErrorsAreBadResponseWithPosition) {
    struct Case {
        std::string text;
        std::string reason;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \n\t", "EOF while parsing a value at line 2 column 1"},
        {"{}", "missing field `url` at line 1 column 2"},
        {R"({"url":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
        {R"({"url":"x","news":null})",
         "invalid type: null, expected a sequence at line 1 column 22"},
        {R"({"url":"x","delete":null})",
         "invalid type: null, expected a sequence at line 1 column 24"},
        {R"({"url":"x","gz":null})", "invalid type: null, expected a map at line 1 column 20"},
        {R"({"url":"x","news":[],"news":[]})", "duplicate field `news` at line 1 column 27"},
        {R"({"url":"x","notice":null,"notice":null})",
         "duplicate field `notice` at line 1 column 33"},
        {"[]", "invalid length 0, expected struct WireManifest with 8 elements at line 1 column 2"},
        {R"({"url":"x","notice":["warning"]})",
         "invalid length 2, expected struct Notice with 3 elements at line 1 column 31"},
        {R"({"url":"x","news":[{"date":"d"}]})", "missing field `title` at line 1 column 31"},
        {R"({"url":"x","gz":{"a":[1,"c"],"b":[1]}})",
         "invalid length 1, expected struct GzEntry with 2 elements at line 1 column 36"},
        {R"({"url":"x","signed":{"payload":"p"}})", "missing field `sig` at line 1 column 35"},
        {R"({"url":"x","signed":"s"})",
         "invalid type: string \"s\", expected struct SignedBlob at line 1 column 23"},
        {R"({"url":"x"}{})", "trailing characters at line 1 column 12"},
        {R"(["x",null,{},[],[],null,null,null,1])", "trailing characters at line 1 column 35"},
    };
    // These bodies fail before any signature work, because the whole body is read before the
    // signed block is checked.
    for (const auto& c : cases) {
        auto m = parse(c.text);
        ASSERT_FALSE(m) << c.text;
        EXPECT_TRUE(m.error().is<kind::BadResponse>()) << c.text;
        EXPECT_EQ(m.error().message(), kBad + c.reason) << c.text;
    }
}

// Per member, null may mean absent or may be a type error. layout, notice and launcherSigned
// accept null; within news and notice entries, and within the delete and gz values, a null is a
// type error.
TEST(ParseManifest, NullVersusAbsentPerField) {
    struct Case {
        std::string extra;   // members added to a valid body
        std::string reason;  // "" when the body verifies
    } cases[] = {
        {R"(,"layout":null)", ""},
        {R"(,"notice":null)", ""},
        {R"(,"launcherSigned":null)", ""},
        {R"(,"gz":{},"delete":[],"news":[])", ""},
        {R"(,"news":[{"date":"d","title":"t","url":null,"tag":null,"summary":null,"image":null}])",
         ""},
        {R"(,"news":[{"date":null,"title":"t"}])",
         "invalid type: null, expected a string at line 1 column 51"},
        {R"(,"news":[{"date":"d","title":"t","featured":null}])",
         "invalid type: null, expected a boolean at line 1 column 78"},
        {R"(,"notice":{"text":"x"})", ""},
        {R"(,"notice":{"level":null,"text":"x"})",
         "invalid type: null, expected a string at line 1 column 53"},
        {R"(,"notice":{"title":"x"})", "missing field `text` at line 1 column 53"},
        {R"(,"gz":{"a":{"size":null,"crc":"1"}})",
         "invalid type: null, expected u64 at line 1 column 53"},
        {R"(,"gz":{"a":{"crc":"1"}})", "missing field `size` at line 1 column 52"},
        {R"(,"delete":[null])", "invalid type: null, expected a string at line 1 column 45"},
    };
    // One signed text shared by every case, so only `extra` changes between cases.
    const std::string signed_text = blob(client_payload());
    for (const auto& c : cases) {
        // The extra members come before the signed block, so positions do not depend on it.
        const std::string text =
            R"({"url":"https://talmor.games/")" + c.extra + ",\"signed\":" + signed_text + "}";
        EXPECT_EQ(failure(text), c.reason.empty() ? "" : kBad + c.reason) << c.extra;
    }
    // A null `url` is a type error, not an absent url.
    EXPECT_EQ(failure(R"({"url":null})"),
              kBad + "invalid type: null, expected a string at line 1 column 11");
}

TEST(ParseManifest, MissingSignedBlock) {
    // A signed block that is absent or null is a signature refusal, not a reading error. This
    // holds even when the url `"x"` is no URL at all, because the host is judged only after the
    // signature.
    for (const char* text :
         {R"({"url":"https://talmor.games/"})", R"({"url":"https://talmor.games/","signed":null})",
          R"(["https://talmor.games/"])",
          R"({"url":"x","layout":null,"notice":null,"launcherSigned":null})"}) {
        auto m = parse(text);
        ASSERT_FALSE(m) << text;
        EXPECT_TRUE(m.error().is<kind::SignatureRejected>());
        EXPECT_EQ(m.error().message(), kRejected + "lista sem assinatura") << text;
    }
}

// Builds a body with every optional part, including duplicates, unknown members and both entry
// forms, and checks what each part becomes once verified.
TEST(ParseManifest, VerifiedManifestCarriesEveryPart) {
    // `"data/a.dat"` appears twice. The later entry replaces the earlier one, so three entries
    // give two paths.
    const std::string files = R"({"data/a.dat":["00AB","ABCDEF01",10],"b.bin":["ff","x",0],)"
                              R"("data/a.dat":["1a2b","DeadBeef",12]})";  // the later entry wins
    const std::string launcher = blob(
        R"({"kind":"talmor-launcher","version":"0.3.0","file":"Talmor.exe","crc":"C0FFEE","sha256":"AbC"})");
    // gz lists `"b.bin"` twice, first as an object, then as a `[size, crc]` pair; the pair wins.
    // The delete list holds a signed path, its upper-case spelling and a duplicate. News mixes
    // object and array entries with an unknown member, and the body ends with an unknown top-level
    // member.
    const std::string extra =
        R"(,"layout":"by-crc","gz":{"b.bin":{"size":5,"crc":"9"},"b.bin":[6,"7"]},)"
        R"("delete":["old.dat","data/a.dat","DATA/A.DAT","old.dat"],)"
        R"("news":[{"date":"04/11/2026","title":"T","url":null,"featured":true,"other":[1]},["d","t"]],)"
        R"("notice":["warning","","Manutencao"],"launcherSigned":)" +
        launcher + R"(,"unknown":{"a":null})";
    auto m = parse(body(blob(client_payload(files)), extra, "HTTPS://TALMOR.GAMES/Files/"));
    ASSERT_TRUE(m) << m.error().message();
    // The url is kept as written, though the host check judges it in lower case.
    EXPECT_EQ(m->url, "HTTPS://TALMOR.GAMES/Files/");
    EXPECT_EQ(m->layout, "by-crc");
    EXPECT_EQ(m->version, "1.2.3");
    ASSERT_EQ(m->crc_by_path.size(), 2u);
    EXPECT_EQ(m->sha256_by_path.size(), 2u);
    EXPECT_EQ(m->size_by_path.size(), 2u);
    EXPECT_EQ(m->crc_by_path.at("data/a.dat"), "1a2b");
    // SHA-256 texts are lower-cased (`"DeadBeef"` becomes `"deadbeef"`), while CRC texts keep
    // their case.
    EXPECT_EQ(m->sha256_by_path.at("data/a.dat"), "deadbeef");
    EXPECT_EQ(m->size_by_path.at("data/a.dat"), 12u);
    EXPECT_EQ(m->crc_by_path.at("b.bin"), "ff");
    EXPECT_EQ(m->size_by_path.at("b.bin"), 0u);
    ASSERT_EQ(m->gz.size(), 1u);
    EXPECT_EQ(m->gz.at("b.bin").size, 6u);
    EXPECT_EQ(m->gz.at("b.bin").crc, "7");
    // Only the exact signed path `"data/a.dat"` is dropped. The upper-case spelling and the
    // repeated `"old.dat"` stay, in order.
    EXPECT_EQ(m->delete_, (std::vector<std::string>{"old.dat", "DATA/A.DAT", "old.dat"}));
    ASSERT_EQ(m->news.size(), 2u);
    EXPECT_TRUE(m->news[0].featured);
    // A null `url` in a news entry reads as absent, and `featured` defaults to false when left
    // out.
    EXPECT_FALSE(m->news[0].url);
    EXPECT_EQ(m->news[1].date, "d");
    EXPECT_FALSE(m->news[1].featured);
    ASSERT_TRUE(m->notice);
    EXPECT_EQ(m->notice->level, "warning");
    EXPECT_EQ(m->notice->text, "Manutencao");
    ASSERT_TRUE(m->launcher);
    EXPECT_EQ(m->launcher->version, "0.3.0");
    EXPECT_EQ(m->launcher->file, "Talmor.exe");
    EXPECT_EQ(m->launcher->crc, "C0FFEE");
    // The launcher's SHA-256 is lower-cased too (`"AbC"` becomes `"abc"`); its crc stays
    // `"C0FFEE"`.
    EXPECT_EQ(m->launcher->sha256, "abc");
    // No skip reason, because the launcher block verified and read.
    EXPECT_FALSE(m->launcher_skip_reason);
    // Lookups by string_view work on every map.
    EXPECT_TRUE(m->crc_by_path.contains(std::string_view("b.bin")));
}

// Texts of the file list written with escapes read as their decoded bytes,
// each on its own and mixed with texts read in place.
TEST(ParseManifest, FileListTextsWithEscapes) {
    struct Case {
        const char* files;   // the "files" map as written in the payload
        const char* path;    // decoded
        const char* crc;     // decoded, as written otherwise
        const char* sha256;  // decoded and lower-cased
    };
    const Case cases[] = {
        {R"({"d\"q/a\u00e7.dat":["1a","AB",1]})", "d\"q/a\xc3\xa7.dat", "1a", "ab"},
        {R"({"p":["\u0031A","\u0041b\n",2]})", "p", "1A", "ab\n"},
        {R"({"x":["1","2",3],"\u0078":["4","5",6],"y\\z":["7","8",9]})", "x", "4", "5"},
        {R"({"y\\z":["7","8",9],"plain":["\t","c",0]})", "plain", "\t", "c"},
    };
    for (const auto& c : cases) {
        auto m = parse(body(blob(client_payload(c.files))));
        ASSERT_TRUE(m) << c.files << ": " << m.error().message();
        EXPECT_EQ(m->crc_by_path.at(c.path), c.crc) << c.files;
        EXPECT_EQ(m->sha256_by_path.at(c.path), c.sha256) << c.files;
        // Every path map has one entry per file in the list, so a duplicate decoded path never
        // adds a second record.
        EXPECT_EQ(m->crc_by_path.size(), m->files.size()) << c.files;
    }
    // The path given twice, once escaped, ends with its later entry only.
    auto twice = parse(body(blob(client_payload(cases[2].files))));
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->files.size(), 2u);
    EXPECT_EQ(twice->size_by_path.at("x"), 6u);
    EXPECT_EQ(twice->size_by_path.at("y\\z"), 9u);
}

TEST(ParseManifest, ArrayFormsAndNullsThatReadAsAbsent) {
    const std::string signed_text = blob(client_payload());
    // The whole manifest, its signed block and the payload in array form.
    const std::string payload = R"(["ruvik-client","9",{"p":["1","2",3]}])";
    // Seven elements: url, layout (null), gz, delete, news, notice as `[level, title, text]`, and
    // the signed block as `[payload, sig]`.
    const std::string array_body =
        R"(["https://talmor.games/",null,{},[],[],["info","","only text"],[)" +
        json::quote(payload) + ",\"" + test_signer().sign_hex(payload) + "\"]]";
    auto m = parse(array_body);
    ASSERT_TRUE(m) << array_body << ": " << m.error().message();
    EXPECT_EQ(m->version, "9");
    EXPECT_EQ(m->size_by_path.at("p"), 3u);
    ASSERT_TRUE(m->notice);
    EXPECT_EQ(m->notice->level, "info");
    EXPECT_EQ(m->notice->title, "");
    EXPECT_EQ(m->notice->text, "only text");
    EXPECT_FALSE(m->launcher);

    // Null for layout, notice and launcherSigned leaves each unset. gz, delete and news, left out,
    // read as empty.
    auto nulls = parse(body(signed_text, R"(,"layout":null,"notice":null,"launcherSigned":null)"));
    ASSERT_TRUE(nulls) << nulls.error().message();
    EXPECT_FALSE(nulls->layout);
    EXPECT_FALSE(nulls->notice);
    EXPECT_FALSE(nulls->launcher);
    EXPECT_FALSE(nulls->launcher_skip_reason);
    EXPECT_TRUE(nulls->gz.empty());
    EXPECT_TRUE(nulls->delete_.empty());
    EXPECT_TRUE(nulls->news.empty());
}

// Accepted and refused hex forms of the 64-byte signature. Wrong length, odd length or non-hex
// text is malformed; well-formed hex that does not match is a mismatch.
TEST(ParseManifest, SignatureForms) {
    const std::string payload = client_payload();
    const std::string sig = test_signer().sign_hex(payload);
    auto with_sig = [&](const std::string& s) {
        return body(R"({"payload":)" + json::quote(payload) + R"(,"sig":")" + s + "\"}");
    };
    std::string upper = sig;
    // Upper-cased hex decodes to the same bytes, so it still verifies.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string flipped = sig;
    // Index 10 becomes '0' or '1', whichever differs from the original, so the text stays 128 hex
    // digits but one byte changes.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    struct Case {
        std::string sig;
        const char* reason;  // nullptr: verifies
    } cases[] = {
        {sig, nullptr},
        {upper, nullptr},
        {sig.substr(0, 127), "assinatura mal formada"},
        {sig.substr(0, 126), "assinatura mal formada"},
        {sig + "00", "assinatura mal formada"},
        {"zz" + sig.substr(2), "assinatura mal formada"},
        {"", "assinatura mal formada"},
        {flipped, "assinatura nao confere"},
    };
    for (const auto& c : cases) {
        auto m = parse(with_sig(c.sig));
        if (c.reason == nullptr) {
            EXPECT_TRUE(m) << c.sig << ": " << m.error().message();
        } else {
            ASSERT_FALSE(m) << c.sig;
            EXPECT_TRUE(m.error().is<kind::SignatureRejected>());
            EXPECT_EQ(m.error().message(), kRejected + c.reason) << c.sig;
        }
    }
}

// The signature decoder accepts `"+x"` as a two-character piece where the hex has `"0x"`, and the
// result still verifies.
TEST(ParseManifest, PlusPieceInSignatureVerifies) {
    // Find a payload whose signature has a byte below 0x10, and write it as "+x".
    for (int n = 0; n < 200; ++n) {
        // Inserting `"n":<n>` as the first payload member changes the signed bytes, and so the
        // signature, on each try. Each byte has a 1 in 16 chance of a high digit of '0', so the
        // first try almost always has one.
        const std::string payload = client_payload().substr(0, 1) + "\"n\":" + std::to_string(n) +
                                    "," + client_payload().substr(1);
        std::string sig = test_signer().sign_hex(payload);
        // Only even positions start a byte's two hex digits, so only the high digit of a byte is
        // replaced.
        for (std::size_t i = 0; i < sig.size(); i += 2) {
            if (sig[i] != '0') continue;
            sig[i] = '+';
            auto m =
                parse(body(R"({"payload":)" + json::quote(payload) + R"(,"sig":")" + sig + "\"}"));
            EXPECT_TRUE(m) << m.error().message();
            // One replaced digit is enough; the test stops at the first found.
            return;
        }
    }
    FAIL() << "no signature with a small byte found";
}

// The signature covers the payload after JSON string decoding, not the escaped text in the body.
TEST(ParseManifest, SignedBytesAreTheDecodedPayload) {
    const std::string payload = client_payload();
    const std::string sig = test_signer().sign_hex(payload);
    std::string quoted = json::quote(payload);
    // A letter of the payload written as a \u escape: the same decoded bytes.
    const auto at = quoted.find("talmor");
    ASSERT_NE(at, std::string::npos);
    std::string escaped = quoted;
    escaped.replace(at, 1, "\\u0074");
    auto same = parse(body(R"({"payload":)" + escaped + R"(,"sig":")" + sig + "\"}"));
    EXPECT_TRUE(same) << same.error().message();

    // One byte of the payload changed after signing.
    std::string changed = quoted;
    // Upper-casing the same letter changes the decoded bytes, so the unchanged signature no longer
    // matches.
    changed[at] = 'T';
    auto m = parse(body(R"({"payload":)" + changed + R"(,"sig":")" + sig + "\"}"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), kRejected + "assinatura nao confere");
}

// Once the signature holds, the payload's kind must match exactly, case included, and the payload
// must read. Its reading errors carry positions within the decoded payload text, not the body.
TEST(ParseManifest, PayloadRulesAfterTheSignature) {
    struct Case {
        std::string payload;
        std::string reason;
    } cases[] = {
        {client_payload(R"({})", "talmor-launcher"),
         "bloco assinado de outro tipo ('talmor-launcher')"},
        {client_payload(R"({})", "Talmor-Client"),
         "bloco assinado de outro tipo ('Talmor-Client')"},
        {R"({"kind":"talmor-client","version":"1"})",
         "conteudo assinado ilegivel: missing field `files` at line 1 column 38"},
        {client_payload(R"({"a":["1","2"]})"),
         "conteudo assinado ilegivel: invalid length 2, expected a tuple of size 3 at line 1 "
         "column "
         "64"},
        {client_payload(R"({"a":"x"})"),
         "conteudo assinado ilegivel: invalid type: string \"x\", expected a tuple of size 3 at "
         "line 1 column 58"},
        {client_payload(R"({"a":["1","2",-3]})"),
         "conteudo assinado ilegivel: invalid value: integer `-3`, expected u64 at line 1 column "
         "66"},
        {client_payload() + " x",
         "conteudo assinado ilegivel: trailing characters at line 1 column 90"},
        {client_payload(R"({})", "ruvik-client"), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(body(blob(c.payload))), c.reason.empty() ? "" : kRejected + c.reason)
            << c.payload;
    }
}

// A long list (its payload is read beside the signature check and its maps are
// filled side by side) follows the same rules as a short one: the signature
// first, then the payload's reading; a path given twice keeps its later entry.
TEST(ParseManifest, LongFileListFollowsTheSameRules) {
    // 8000 entries make the payload at least 256 KiB, which the assertion below checks. A change
    // to the entry text that shrinks it would fail that assertion rather than quietly test a short
    // list.
    constexpr int kFiles = 8000;
    std::string files = "{";
    for (int i = 0; i < kFiles; ++i) {
        files += "\"d/f" + std::to_string(i) + ".dat\":[\"" + std::to_string(i) + "\",\"ABCDEF" +
                 std::to_string(i) + "\"," + std::to_string(i) + "],";
    }
    // A repeat of `"d/f7.dat"` as the very last entry must still replace entry 7 in all three
    // maps.
    files += R"("d/f7.dat":["later","LATER",77]})";
    const std::string payload = client_payload(files);
    ASSERT_GE(payload.size(), 256u * 1024);

    auto m = parse(body(blob(payload)));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->crc_by_path.size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(m->sha256_by_path.size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(m->size_by_path.size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(m->crc_by_path.at("d/f7999.dat"), "7999");
    EXPECT_EQ(m->sha256_by_path.at("d/f7999.dat"), "abcdef7999");
    EXPECT_EQ(m->size_by_path.at("d/f7999.dat"), 7999u);
    EXPECT_EQ(m->crc_by_path.at("d/f7.dat"), "later");
    // `"LATER"` reads back as `"later"`, since SHA-256 texts are lower-cased whatever they hold.
    EXPECT_EQ(m->sha256_by_path.at("d/f7.dat"), "later");
    EXPECT_EQ(m->size_by_path.at("d/f7.dat"), 77u);

    // An unreadable long payload: its reading error only once the signature holds.
    const std::string unreadable = payload.substr(0, payload.size() - 1);
    // `rfind(prefix, 0) == 0` checks that the message starts with the prefix; the position after
    // it is not checked here.
    EXPECT_EQ(failure(body(blob(unreadable))).rfind(kRejected + "conteudo assinado ilegivel: ", 0),
              0u);
    const Signer other(9);
    // Signed with another key, the unreadable payload gives the signature refusal, not its reading
    // error, so the signature is judged first.
    EXPECT_EQ(failure(body(blob(unreadable, other))), kRejected + "assinatura nao confere");
    EXPECT_EQ(failure(body(blob(payload, other))), kRejected + "assinatura nao confere");
}

// A list whose text is let go of in several parts while it is read, with a
// launcher block and unsigned parts after it in the body: read as a
// read-only copy of the body reads (parse() compares the two).
TEST(ParseManifest, ListLetGoOfWhileReadReadsAsACopy) {
    constexpr int kFiles = 40000;
    std::string files = "{";
    for (int i = 0; i < kFiles; ++i) {
        files += "\"dir/\\u00e9/f" + std::to_string(i) + ".dat\":[\"" + std::to_string(i) +
                 "\",\"" + std::string(64, 'A') + "\"," + std::to_string(i) + "],\n";
    }
    files += R"("dir/f1.dat":["later","LATER",77]})";
    const std::string payload = client_payload(files);
    ASSERT_GE(payload.size(), 4u << 20);
    const std::string launcher =
        R"({"kind":"talmor-launcher","version":"9","file":"l.exe","crc":"1","sha256":"AB"})";
    // The launcher block, news and delete list come after the large signed block, so they are read
    // after its text has been let go of.
    const std::string text = body(
        blob(payload), R"(,"launcherSigned":)" + blob(launcher) +
                           R"(,"news":[{"date":"d","title":"t\nu"}],"delete":["x","dir/f1.dat"])");
    auto m = parse(text);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->files.size(), static_cast<std::size_t>(kFiles) + 1);
    EXPECT_EQ(m->crc_by_path.at("dir/\xc3\xa9/f39999.dat"), "39999");
    // 64 upper-case A's read back lower-cased.
    EXPECT_EQ(m->sha256_by_path.at("dir/\xc3\xa9/f0.dat"), std::string(64, 'a'));
    EXPECT_EQ(m->crc_by_path.at("dir/f1.dat"), "later");
    ASSERT_TRUE(m->launcher);
    EXPECT_EQ(m->launcher->sha256, "ab");
    EXPECT_EQ(m->news.at(0).title, "t\nu");
    // `"dir/f1.dat"` is a signed path, so only `"x"` stays in the delete list.
    EXPECT_EQ(m->delete_, std::vector<std::string>{"x"});

    // Broken near its end, after parts were let go of: the same error, placed
    // the same.
    std::string broken = payload;
    broken.insert(broken.size() - 40, "\n\n  ?");
    const std::string reason = failure(body(blob(broken)));
    EXPECT_NE(reason.find("conteudo assinado ilegivel: "), std::string::npos) << reason;
    EXPECT_NE(reason.find(" at line 40002 column 3"), std::string::npos) << reason;
}

// A bad client signature is reported even when the url's scheme would be refused. Only with a
// valid client block does the host decide, and it does so before the launcher block is judged.
TEST(ParseManifest, ClientBlockIsVerifiedBeforeTheHost) {
    const std::string refused_url = "ftp://talmor.games/";
    std::string bad_sig = blob(client_payload());
    // `blob` ends with the sig and `"}`, so the fifth character from the end is a hex digit.
    // Switching it between '0' and '1' keeps the text well-formed hex but changes the signature.
    bad_sig[bad_sig.size() - 5] = bad_sig[bad_sig.size() - 5] == '0' ? '1' : '0';
    EXPECT_EQ(failure(body(bad_sig, "", refused_url)), kRejected + "assinatura nao confere");

    // With a valid client block the host decides, whatever the launcher block holds.
    const std::string launchers[] = {
        "", R"(,"launcherSigned":null)", R"(,"launcherSigned":{"payload":"{}","sig":"00"})",
        ",\"launcherSigned\":" +
            blob(R"({"kind":"talmor-launcher","version":"9","file":"a","crc":"1","sha256":"2"})")};
    for (const auto& launcher : launchers) {
        auto m = parse(body(blob(client_payload()), launcher, refused_url));
        ASSERT_FALSE(m) << launcher;
        ASSERT_TRUE(m.error().is<kind::HostNotAllowed>()) << launcher;
        EXPECT_EQ(m.error().get<kind::HostNotAllowed>()->address, refused_url);
    }
    // A launcher block that does not even read is still a reading error first.
    auto unreadable = parse(body(blob(client_payload()), R"(,"launcherSigned":5)", refused_url));
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().is<kind::BadResponse>());
}

// Any failure in the launcher block only drops the launcher and records why. The client manifest
// is still returned.
TEST(ParseManifest, LauncherBlockIsNeverFatal) {
    const std::string launcher_payload =
        R"({"kind":"talmor-launcher","version":"0.3.0","file":"a.exe","crc":"1","sha256":"2"})";
    std::string bad = blob(launcher_payload);
    // Same fifth-from-end hex digit switch as above, so the launcher signature no longer matches.
    bad[bad.size() - 5] = bad[bad.size() - 5] == '0' ? '1' : '0';
    const Signer other(9);
    struct Case {
        std::string block;
        std::string reason;
    } cases[] = {
        {bad, "assinatura nao confere"},
        {blob(launcher_payload, other), "assinatura nao confere"},
        {R"({"payload":"x","sig":"abc"})", "assinatura mal formada"},
        {blob(R"({"kind":"talmor-client","version":"1","file":"a","crc":"1","sha256":"2"})"),
         "bloco assinado de outro tipo ('talmor-client')"},
        // A client payload is no launcher payload: it is read before its kind is judged.
        {blob(client_payload()),
         "conteudo assinado ilegivel: missing field `file` at line 1 column 88"},
        {blob(R"({"kind":"ruvik-launcher","version":"1"})"),
         "conteudo assinado ilegivel: missing field `file` at line 1 column 39"},
    };
    for (const auto& c : cases) {
        auto m = parse(body(blob(client_payload()), ",\"launcherSigned\":" + c.block));
        ASSERT_TRUE(m) << m.error().message();
        EXPECT_FALSE(m->launcher);
        EXPECT_EQ(m->launcher_skip_reason, c.reason);
        EXPECT_EQ(m->version, "1.2.3");
    }
}

// Runs only when the build's key equals the demo public key in the source tree. It then signs with
// the demo seed and verifies through `parse_manifest` without a key argument, which uses the
// compiled-in key.
TEST(ParseManifest, CompiledInKeyVerifiesTheDemoSignature) {
    const std::string dir = std::string(TALMOR_SOURCE_DIR) + "/tools/demo-key/";
    auto trim = [](std::string s) {
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
        return s;
    };
    const std::string public_hex = trim(testing::read_file(dir + "DEMO-ONLY-public.hex"));
    if (public_hex != config::kManifestPublicKeyHex) {
        GTEST_SKIP() << "built with a key other than the demo key";
    }
    const auto seed = decode_hex(trim(testing::read_file(dir + "DEMO-ONLY-secret-seed.hex")));
    ASSERT_TRUE(seed);
    const Signer demo(*seed);
    // The seed must give the stored public key, so the two files belong together.
    EXPECT_EQ(to_hex(demo.pk), public_hex);
    const std::string text = body(blob(client_payload(), demo));
    auto m = parse_manifest(text, false);
    EXPECT_TRUE(m) << m.error().message();
    // The test key is not the compiled-in key.
    auto other = parse_manifest(body(blob(client_payload())), false);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), kRejected + "assinatura nao confere");
}

// `FileList` lower-cases every SHA-256 text as it is stored, whatever its length or content. A
// 64-digit digest, a short or long text, a non-hex letter and an empty text all read back that
// way.
TEST(FileList, Sha256TextsReadBackAsStoredWhateverTheirForm) {
    const std::string upper = "0123456789ABCDEF" + std::string(48, 'F');
    const std::string lower = "0123456789abcdef" + std::string(48, 'f');
    struct Case {
        std::string path, sha256, stored;
    } cases[] = {
        {"digest", lower, lower},
        {"upper", upper, lower},
        {"mixed", "0123456789ABCdef" + std::string(48, 'f'), lower},
        {"short", lower.substr(1), lower.substr(1)},
        {"long", lower + "0", lower + "0"},
        {"not-hex", std::string(63, 'a') + "G", std::string(63, 'a') + "g"},
        {"empty", "", ""},
        {"word", "LATER", "later"},
    };
    FileList list;
    for (const auto& c : cases) list.set(c.path, "1", c.sha256, 5);
    for (const auto& c : cases) {
        EXPECT_EQ(list.sha256_of(c.path), c.stored) << c.path;
        const ManifestFile f = list.at_index(*list.index_of(c.path));
        EXPECT_EQ(f.sha256, c.stored) << c.path;
        // A copy reads the same, after the first has been read and before.
        const ManifestFile g = list.at_index(*list.index_of(c.path));
        // A `Sha256Text` copied out of a record must read the same text as the record it came
        // from.
        const Sha256Text copied = g.sha256;
        EXPECT_EQ(copied.view(), c.stored) << c.path;
        EXPECT_EQ(std::string(f.sha256.view()), c.stored) << c.path;
    }
    // Another value of a file keeps its SHA-256 text.
    list.set_crc("upper", "2");
    list.set_size("digest", 9);
    EXPECT_EQ(list.sha256_of("upper"), lower);
    EXPECT_EQ(list.sha256_of("digest"), lower);
    EXPECT_EQ(list.crc_of("upper"), "2");
    list.set_sha256("digest", "ABC");
    // `set_sha256` lower-cases just as `set` does.
    EXPECT_EQ(list.sha256_of("digest"), "abc");
    list.set_sha256("word", upper);
    EXPECT_EQ(list.sha256_of("word"), lower);
    // Replacing only the SHA-256 keeps the size first set with it.
    EXPECT_EQ(list.size_of("word"), 5u);
}

TEST(FileList, ValuesOfEveryLengthAndSizeReadBackAsSet) {
    // Lengths and sizes on both sides of each byte a packed record spends on
    // them, texts with every byte value, and values left out.
    std::string all_bytes;
    // Bytes 0 through 255, used as a path suffix and as a crc, so no byte value is lost or
    // changed.
    for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
    struct Case {
        std::string path;
        std::optional<std::string> crc, sha256;
        std::optional<std::uint64_t> size;
    } cases[] = {
        {"", "0", "", 0},
        {"a", std::nullopt, std::nullopt, std::nullopt},
        {std::string(127, 'p'), std::string(127, 'c'), std::string(127, 's'), 127},
        {std::string(128, 'p'), std::string(128, 'c'), std::string(128, 's'), 128},
        {std::string(16384, 'q'), "ffffffff", std::nullopt, std::uint64_t{1} << 35},
        {"bytes/" + all_bytes, all_bytes, std::nullopt, std::numeric_limits<std::uint64_t>::max()},
        {"no-size", "1", "2", std::nullopt},
        {"no-crc", std::nullopt, "3", 16383},
        {"size-only", std::nullopt, std::nullopt, 16384},
    };
    FileList list;
    for (int round = 0; round < 2; ++round) {
        // The second round lists every path again: the later values win, in place.
        for (const auto& c : cases) {
            // In round 1 every size is one more, so the maximum size wraps around to 0.
            list.set(c.path, c.crc, c.sha256,
                     c.size ? std::optional<std::uint64_t>(*c.size + round) : std::nullopt);
        }
        ASSERT_EQ(list.size(), std::size(cases));
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.path.substr(0, 16) + " round " + std::to_string(round));
            // Indexes follow first insertion, and the second round reuses them, so `index_of`
            // gives each case's position in the table both times.
            ASSERT_EQ(list.index_of(c.path), i);
            const ManifestFile f = list.at_index(i);
            EXPECT_EQ(f.path, c.path);
            EXPECT_EQ(f.has_crc, c.crc.has_value());
            // An absent value reads as an empty text with its `has_` flag false.
            EXPECT_EQ(f.crc, c.crc.value_or(""));
            EXPECT_EQ(f.has_sha256, c.sha256.has_value());
            EXPECT_EQ(f.sha256.view(), c.sha256.value_or(""));
            EXPECT_EQ(f.has_size, c.size.has_value());
            EXPECT_EQ(list.size_of(c.path),
                      c.size ? std::optional<std::uint64_t>(*c.size + round) : std::nullopt);
        }
    }
    EXPECT_FALSE(list.contains("b"));
    // A path one character longer than a listed one, with the same prefix, must not be found.
    EXPECT_FALSE(list.contains(std::string(129, 'p')));
    // Counts of values present in the table: 6 crc, 5 sha256 and 7 sizes.
    EXPECT_EQ(list.crc_count(), 6u);
    EXPECT_EQ(list.sha256_count(), 5u);
    EXPECT_EQ(list.size_count(), 7u);
}

// 70000 paths spread over 97 directories. Lookups must keep working as the list's index grows.
TEST(FileList, ManyPathsAreFoundThroughTheGrowingIndex) {
    FileList list;
    constexpr int kFiles = 70'000;
    for (int i = 0; i < kFiles; ++i) {
        list.set("d" + std::to_string(i % 97) + "/f" + std::to_string(i), std::to_string(i),
                 std::nullopt, static_cast<std::uint64_t>(i));
    }
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kFiles));
    // A copy, a copy assigned over another list and a moved list hold the
    // same records, in texts of their own: they read the same once the
    // first list is gone.
    FileList copy(list);
    FileList assigned;
    assigned.set("other", "1", std::nullopt, 1);
    assigned = copy;
    FileList moved_from(copy);
    const FileList moved(std::move(moved_from));
    // Replacing the original with an empty list must leave the copies readable, so they share no
    // text with it.
    list = FileList{};
    EXPECT_EQ(list.size(), 0u);
    for (const FileList* l : std::initializer_list<const FileList*>{&copy, &assigned, &moved}) {
        ASSERT_EQ(l->size(), static_cast<std::size_t>(kFiles));
        // Assigning `copy` over `assigned` drops the record `assigned` held before.
        EXPECT_FALSE(l->contains("other"));
        for (int i = 0; i < kFiles; ++i) {
            const std::string path = "d" + std::to_string(i % 97) + "/f" + std::to_string(i);
            ASSERT_EQ(l->index_of(path), static_cast<std::size_t>(i)) << path;
            ASSERT_EQ(l->at_index(static_cast<std::size_t>(i)).crc, std::to_string(i));
            ASSERT_EQ(l->size_of(path), static_cast<std::uint64_t>(i));
            // A path with one more character is not found, so lookups match the whole text.
            ASSERT_FALSE(l->contains(path + "x"));
        }
    }
}

// Only exact matches of signed paths are dropped. Other case, a backslash and a leading space all
// stay, and the remaining entries keep their order and duplicates.
TEST(FilterDeletions, DropsSignedPathsInPlaceKeepingOrder) {
    PathMap<std::string> crc{{"data/a.dat", "1"}};
    std::vector<std::string> list{"old.dat", "data/a.dat", "old.dat"};
    filter_deletions(list, crc);
    EXPECT_EQ(list, (std::vector<std::string>{"old.dat", "old.dat"}));

    std::vector<std::string> other{"Data/A.dat", "data\\a.dat", " data/a.dat", "data/a.dat", "x"};
    filter_deletions(other, crc);
    EXPECT_EQ(other, (std::vector<std::string>{"Data/A.dat", "data\\a.dat", " data/a.dat", "x"}));
}

// Strict Ed25519: the edge cases a permissive verifier would accept.
// The reason a check gives, or nullopt when it passes.
std::optional<std::string> refusal(const Result<void, std::string>& check) {
    // nullopt on success; otherwise the reason text the check returned.
    if (check) return std::nullopt;
    return check.error();
}

// Builds Ed25519 signatures by hand from the test key's secret scalar, so tests can choose R and
// S. The edge cases are a non-canonical S, a small-order R and a small-order key.
class Ed25519Strict : public ::testing::Test {
  protected:
    const Signer& s = test_signer();
    const std::string msg = "talmor";

    // The secret scalar a (reduced) and the challenge k = H(R || A || M) (reduced).
    std::array<unsigned char, 32> secret_scalar() const {
        std::array<unsigned char, 64> h{};
        // Standard Ed25519 derivation: the first half of SHA-512 of the 32-byte seed, clamped,
        // then reduced mod L as a 64-byte little-endian value with its upper half zero.
        crypto_hash_sha512(h.data(), s.sk.data(), 32);
        h[0] &= 248;
        h[31] &= 127;
        h[31] |= 64;
        std::array<unsigned char, 64> wide{};
        std::copy(h.begin(), h.begin() + 32, wide.begin());
        std::array<unsigned char, 32> a{};
        crypto_core_ed25519_scalar_reduce(a.data(), wide.data());
        return a;
    }
    // The challenge is computed over the fixed message `msg`, so forged signatures are valid only
    // for it.
    std::array<unsigned char, 32> challenge(const unsigned char* r) const {
        crypto_hash_sha512_state st;
        crypto_hash_sha512_init(&st);
        crypto_hash_sha512_update(&st, r, 32);
        crypto_hash_sha512_update(&st, s.pk.data(), 32);
        crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(msg.data()),
                                  msg.size());
        std::array<unsigned char, 64> h{};
        crypto_hash_sha512_final(&st, h.data());
        std::array<unsigned char, 32> k{};
        crypto_core_ed25519_scalar_reduce(k.data(), h.data());
        return k;
    }
    // A signature (R, S = r + k·a) for a chosen R = encoded point whose discrete log is r
    // (r = 0 for the identity).
    std::string forge(const std::array<unsigned char, 32>& r_point,
                      const std::array<unsigned char, 32>& r_scalar) const {
        // S = r + k·a mod L with k = H(R || A || M). Then [S]B = [r]B + [k]A, which equals R +
        // [k]A whenever R = [r]B.
        const auto a = secret_scalar();
        const auto k = challenge(r_point.data());
        std::array<unsigned char, 32> ka{}, sum{};
        crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
        crypto_core_ed25519_scalar_add(sum.data(), r_scalar.data(), ka.data());
        std::array<unsigned char, 64> sig{};
        std::copy(r_point.begin(), r_point.end(), sig.begin());
        std::copy(sum.begin(), sum.end(), sig.begin() + 32);
        return to_hex(sig);
    }
};

TEST_F(Ed25519Strict, RefusesNonCanonicalS) {
    std::string sig = s.sign_hex(msg);
    EXPECT_EQ(refusal(check_signature(s.key(), msg, sig)), std::nullopt);
    // S + L: the same scalar modulo the group order, but not below it.
    auto bytes = *decode_hex(sig);
    // L, the group order, little-endian, for the byte-wise add below.
    static const unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                         0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                         0,    0,    0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    // Adds L to S little-endian, byte by byte with carry. S is below L, so S + L is below 2L, fits
    // in 32 bytes, and leaves no carry.
    for (int i = 0; i < 32; ++i) {
        const unsigned v = bytes[32 + i] + kL[i] + carry;
        bytes[32 + i] = static_cast<std::uint8_t>(v);
        carry = v >> 8;
    }
    ASSERT_EQ(carry, 0u);
    // The same scalar mod L, so a verifier that reduces S would accept it; the strict check
    // refuses it.
    EXPECT_EQ(refusal(check_signature(s.key(), msg, to_hex(bytes))), "assinatura nao confere");
}

TEST_F(Ed25519Strict, RefusesSmallOrderR) {
    // Control: the forging arithmetic makes a valid signature with an ordinary R.
    std::array<unsigned char, 32> r{}, point{};
    r[0] = 5;
    // point = [5]B, computed without clamping, so its discrete log is exactly 5 and `forge` yields
    // a genuine signature.
    crypto_scalarmult_ed25519_base_noclamp(point.data(), r.data());
    EXPECT_EQ(refusal(check_signature(s.key(), msg, forge(point, r))), std::nullopt);
    // R = the identity (order 1): [S]B = R + [k]A holds with S = k·a, but R is small order.
    std::array<unsigned char, 32> identity{}, zero{};
    // The encoding with y = 1 and sign bit clear, which is the identity point.
    identity[0] = 1;
    EXPECT_EQ(refusal(check_signature(s.key(), msg, forge(identity, zero))),
              "assinatura nao confere");
}

TEST_F(Ed25519Strict, RefusesSmallOrderKey) {
    // With the identity as the key, [S]B = R holds for any message when S is R's log.
    std::array<unsigned char, 32> identity{}, r{}, point{};
    identity[0] = 1;
    // R = [3]B and S = 3: [S]B = R, and [k]·identity adds nothing, so the equation holds for any
    // message.
    r[0] = 3;
    crypto_scalarmult_ed25519_base_noclamp(point.data(), r.data());
    std::array<unsigned char, 64> sig{};
    std::copy(point.begin(), point.end(), sig.begin());
    std::copy(r.begin(), r.end(), sig.begin() + 32);
    EXPECT_EQ(refusal(ed25519::check_public_key(identity)), std::nullopt);  // it decodes…
    EXPECT_EQ(refusal(check_signature(identity, msg, to_hex(sig))),
              "assinatura nao confere");  // …but no
}

// Key decoding errors are wrapped with a prefix in `check_signature`. A bad signature text is
// reported ahead of a bad key.
TEST_F(Ed25519Strict, KeysThatDoNotDecode) {
    const std::string sig = s.sign_hex(msg);
    EXPECT_EQ(refusal(check_signature(Bytes(s.pk.data(), 31), msg, sig)),
              "chave publica invalida: invalid key length: expected 32 bytes, got 31");
    // Every y either gives a point (libsodium agrees it is on the curve) or is refused.
    int refused = 0;
    // Candidate keys are little-endian y values 2 to 39, with the sign bit clear.
    for (unsigned char y = 2; y < 40; ++y) {
        std::array<unsigned char, 32> key{};
        key[0] = y;
        const auto fault = refusal(ed25519::check_public_key(key));
        // Only one direction is checked: a key libsodium calls a valid point must be accepted. A
        // refusal for any other key is allowed.
        if (crypto_core_ed25519_is_valid_point(key.data())) {
            EXPECT_EQ(fault, std::nullopt);
        }
        if (fault) {
            ++refused;
            EXPECT_EQ(*fault, "Cannot decompress Edwards point");
            EXPECT_EQ(refusal(check_signature(key, msg, sig)),
                      "chave publica invalida: Cannot decompress Edwards point");
        }
    }
    // Of the 38 candidates, more than 5 and fewer than 33 must be refused, so the decoder is
    // neither accepting nor refusing nearly all of them.
    EXPECT_GT(refused, 5);
    EXPECT_LT(refused, 33);
    // The malformed signature is reported before the key.
    EXPECT_EQ(refusal(check_signature(Bytes(s.pk.data(), 31), msg, "00")),
              "assinatura mal formada");
}

}  // namespace
}  // namespace talmor::updater
