/*
 * Builds manifest bodies signed with a key pair derived from the demo seed file, for updater
 * tests. demo_key derives the pair once and caches it in a function-local static.
 * build_uses_demo_key compares its public half with the compiled-in key. demo_signed_manifest
 * serializes a client payload, signs exactly those bytes detached, and wraps them with the url,
 * the deletes and the signature.
 */
#include "support/demo_manifest.h"

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "base/hex.h"
#include "base/json_writer.h"
#include "support/content.h"
#include "support/temp_dir.h"
#include "talmor/config.h"
#include "updater/manifest.h"

namespace talmor::testing {

namespace {

struct DemoKey {
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
};

const DemoKey& demo_key() {
    // The lambda runs on first use only; if it throws, the static stays uninitialized and the next
    // call tries again.
    static const DemoKey key = [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
        // A non-empty TALMOR_SOURCE_DIR in the environment wins; otherwise the compiled-in source
        // path is used.
        const char* src = std::getenv("TALMOR_SOURCE_DIR");
        const std::string seed_hex =
            read_file(std::filesystem::path(src && *src ? src : TALMOR_SOURCE_DIR) /
                      "tools/demo-key/DEMO-ONLY-secret-seed.hex");
        // Only the first 64 hex characters are decoded, so a trailing newline in the file does not
        // matter; they must yield exactly crypto_sign_SEEDBYTES bytes.
        auto seed = decode_hex(seed_hex.substr(0, 64));
        if (!seed || seed->size() != crypto_sign_SEEDBYTES) {
            throw std::runtime_error("the demo seed does not decode");
        }
        DemoKey k;
        crypto_sign_seed_keypair(k.public_key.data(), k.secret_key.data(), seed->data());
        return k;
    }();
    return key;
}

}  // namespace

bool build_uses_demo_key() {
    return to_hex(demo_key().public_key) == config::kManifestPublicKeyHex;
}

std::string demo_signed_manifest(std::string_view base_url,
                                 const std::vector<std::pair<std::string, std::string>>& files,
                                 const std::vector<std::string>& deletes, std::string_view version,
                                 std::string_view extra) {
    json::Writer p;
    p.begin_object().key("kind").string("talmor-client").key("version").string(version);
    p.key("files").begin_object();
    for (const auto& [path, content] : files) {
        p.key(path).begin_array();
        p.string(crc_of(content)).string(sha_of(content));
        p.number(static_cast<std::uint64_t>(content.size()));
        p.end_array();
    }
    p.end_object().end_object();
    // The payload is embedded as a JSON string, and the signature covers this exact text, so it
    // verifies only against the string as written.
    const std::string payload = p.take();
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         demo_key().secret_key.data());

    json::Writer w;
    w.begin_object().key("url").string(base_url);
    if (!deletes.empty()) {
        w.key("delete").begin_array();
        for (const auto& d : deletes) w.string(d);
        w.end_array();
    }
    w.key("signed").begin_object().key("payload").string(payload);
    w.key("sig").string(to_hex(sig)).end_object().end_object();
    std::string body = w.take();
    // The members are inserted before the final closing brace, and the code adds the comma; e.g.
    // extra "\"a\":1" turns {...} into {...,"a":1}.
    if (!extra.empty()) body.insert(body.size() - 1, "," + std::string(extra));
    return body;
}

}  // namespace talmor::testing
