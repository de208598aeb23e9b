// Development command: runs the manifest reader and verification on a body.
//
//   manifest-probe [--override] [--key KEYHEX] < body.json
//       Reads a manifest body on standard input and prints the verified manifest as JSON
//       (exit 0), or the update error's message (exit 1). --override stands for
//       TALMOR_MANIFEST_URL being set; --key verifies with another public key than the
//       compiled-in one.
//   manifest-probe --verify KEYHEX MSGHEX SIGHEX
//       Strict Ed25519 verification of the message bytes MSGHEX with the public key KEYHEX:
//       prints "ok" (exit 0) or the reason text (exit 1).
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "base/json_writer.h"
#include "updater/manifest.h"
#include "updater/manifest_json.h"

using namespace talmor;
using namespace talmor::updater;

namespace {

// Exit status 2 marks a bad command line, kept apart from status 1, which means the manifest or
// the signature was rejected.
int usage() {
    std::fputs(
        "usage: manifest-probe [--override] [--key KEYHEX] < body.json\n"
        "       manifest-probe --verify KEYHEX MSGHEX SIGHEX\n",
        stderr);
    return 2;
}

// Copies the keys out and sorts them, so the printed JSON follows key order and not the map's
// iteration order. Any map whose key type can build a std::string works here.
template <class Map>
std::vector<std::string> sorted_keys(const Map& m) {
    std::vector<std::string> keys;
    keys.reserve(m.size());
    for (const auto& [k, v] : m) keys.emplace_back(k);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Writes every field of the verified manifest in one fixed order. Each map is written through
// sorted_keys, so the same manifest always prints the same text and can be compared line by line
// in tests. Optional fields are written as null, so their keys are always present.
std::string to_json(const Manifest& m) {
    json::Writer w;
    w.begin_object();
    w.key("url").string(m.url);
    w.key("layout").string_or_null(m.layout);
    w.key("gz").begin_object();
    for (const auto& path : sorted_keys(m.gz)) {
        const auto& e = m.gz.at(path);
        // Each gz entry becomes an object holding the size and CRC-32 text of the file's gzip
        // form.
        w.key(path).begin_object().key("size").number(e.size).key("crc").string(e.crc).end_object();
    }
    w.end_object();
    w.key("delete").begin_array();
    for (const auto& d : m.delete_) w.string(d);
    w.end_array();
    w.key("news");
    updater::write_news(w, m.news);
    w.key("notice");
    updater::write_notice(w, m.notice);
    w.key("version").string(m.version);
    w.key("crc_by_path").begin_object();
    for (const auto& path : sorted_keys(m.crc_by_path)) w.key(path).string(m.crc_by_path.at(path));
    w.end_object();
    w.key("sha256_by_path").begin_object();
    for (const auto& path : sorted_keys(m.sha256_by_path)) {
        w.key(path).string(m.sha256_by_path.at(path));
    }
    w.end_object();
    w.key("size_by_path").begin_object();
    for (const auto& path : sorted_keys(m.size_by_path))
        w.key(path).number(m.size_by_path.at(path));
    w.end_object();
    w.key("launcher");
    // With no launcher block the key still appears, with the value null.
    if (m.launcher) {
        w.begin_object()
            .key("version")
            .string(m.launcher->version)
            .key("file")
            .string(m.launcher->file)
            .key("crc")
            .string(m.launcher->crc)
            .key("sha256")
            .string(m.launcher->sha256)
            .end_object();
    } else {
        w.null();
    }
    w.key("launcher_skip_reason").string_or_null(m.launcher_skip_reason);
    w.end_object();
    return w.take();
}

// Exit 2 means KEYHEX or MSGHEX is not hexadecimal, 1 means check_signature refused the signature
// (its reason is printed on standard output), and 0 means the signature is accepted. SIGHEX is
// passed on undecoded, so check_signature judges its form itself.
int verify(std::string_view key_hex, std::string_view msg_hex, std::string_view sig_hex) {
    const auto key = decode_hex(key_hex);
    const auto msg = decode_hex(msg_hex);
    if (!key || !msg) {
        std::fputs("manifest-probe: KEYHEX and MSGHEX must be hexadecimal\n", stderr);
        return 2;
    }
    // The decoded message bytes are copied one for one into a string, which is what
    // check_signature is given.
    const std::string message(msg->begin(), msg->end());
    if (auto signature = check_signature(*key, message, sig_hex); !signature) {
        std::cout << signature.error() << "\n";
        return 1;
    }
    std::cout << "ok\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    // The --verify form is recognised only as the first argument; anywhere else it is an unknown
    // option.
    if (!args.empty() && args[0] == "--verify") {
        if (args.size() != 4) return usage();
        return verify(args[1], args[2], args[3]);
    }
    bool override_flag = false;
    std::optional<std::vector<std::uint8_t>> key;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--override") {
            override_flag = true;
        } else if (args[i] == "--key" && i + 1 < args.size()) {
            key = decode_hex(args[++i]);
            if (!key) return usage();
        } else {
            return usage();
        }
    }
    // Reads standard input to its end without skipping whitespace, so the body reaches the parser
    // byte for byte.
    std::string body((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto manifest =
        key ? parse_manifest(body, override_flag, *key) : parse_manifest(body, override_flag);
    if (!manifest) {
        // The update error is printed on standard output, the same stream as a success, and the
        // exit status 1 tells the two apart.
        std::cout << manifest.error().message() << "\n";
        return 1;
    }
    std::cout << to_json(*manifest) << "\n";
    return 0;
}
