// Development command: makes signing keys, signs payloads and publishes a folder of game
// files as a signed manifest. Used by the tests and the demo service; not part of the
// launcher. Run `talmor-publish --help` for its use.
#include <sodium.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "base/hex.h"
#include "base/json_record.h"
#include "base/json_writer.h"
#include "dev/gzip_encode.h"
#include "updater/manifest.h"

namespace fs = std::filesystem;
using namespace talmor;

namespace {

// Printed for --help, -h or help. The options listed for each command are the ones main passes to
// parse_options.
constexpr const char* kHelp = R"(usage: talmor-publish COMMAND [options]

Signing keys are Ed25519 key pairs. The secret half is kept as its 32-byte seed written as
64 hexadecimal digits in a file; the public half is 64 hexadecimal digits (the value the
launcher is built with, -DTALMOR_MANIFEST_PUBLIC_KEY=...).

Commands:
  keygen SEED_FILE PUBLIC_FILE
      Makes a new key pair: writes the secret seed to SEED_FILE (mode 0600) and the public
      key to PUBLIC_FILE, and prints the public key.
  pubkey --key SEED_FILE
      Prints the public key of a secret seed.
  sign --key SEED_FILE [FILE]
      Prints the hexadecimal Ed25519 signature of the bytes of FILE (standard input when
      no FILE is given).
  publish --key SEED_FILE --src DIR --url BASE [options]
      Lists every regular file under DIR (paths relative to DIR, "/" separated) with its
      CRC-32, SHA-256 and size in a signed client block, and writes the manifest JSON.
      --manifest FILE        write the manifest to FILE (default: standard output)
      --out DIR              the folder the file host serves. Plain layout: the files are
                             copied to DIR/<path>. "by-crc" layout (required there): the
                             files are written as DIR/f/<crc>/<path>.
      --layout plain|by-crc  download layout (default plain; plain writes no "layout")
      --gz                   "by-crc" only: also write DIR/f/<crc>/<path>.gz and list each
                             under "gz" with the size and CRC-32 of the gzip file
      --version TEXT         game client version (default 1.0.0)
      --kind TEXT            client block kind (default talmor-client)
      --delete PATH          a retired path to delete (repeatable)
      --news FILE            a JSON file holding the news list
      --notice FILE          a JSON file holding the notice object
      --launcher FILE        offer FILE as the new launcher in a signed launcher block;
                             with --out it is also written where the launcher fetches it
      --launcher-version V   its version (required with --launcher)
      --launcher-name NAME   its "file" name (default: the name of FILE)
      --launcher-kind TEXT   launcher block kind (default talmor-launcher)
)";

// A runtime failure exits with 1, and usage_error exits with 2. Neither returns, so callers use
// their results without checking them.
[[noreturn]] void fail(const std::string& message) {
    std::cerr << "talmor-publish: " << message << "\n";
    std::exit(1);
}

[[noreturn]] void usage_error(const std::string& message) {
    std::cerr << "talmor-publish: " << message << "\n(see talmor-publish --help)\n";
    std::exit(2);
}

// Binary mode keeps the bytes exactly as stored, so the CRC, SHA-256 and size describe the real
// file content.
std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates missing parent folders and truncates any existing file. For a secret the mode is
// narrowed to 0600 after opening but before any byte is written. The final flush catches write
// errors that would otherwise go unreported until the stream is destroyed.
void write_whole(const fs::path& path, std::string_view data, bool secret = false) {
    std::error_code ec;
    // With the error_code overload, an existing folder is not an error; ec is set only when
    // creation fails.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec) fail("cannot create " + path.parent_path().string() + ": " + ec.message());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot write " + path.string());
    if (secret) ::chmod(path.c_str(), 0600);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out.flush()) fail("cannot write " + path.string());
}

// Strips leading and trailing whitespace, so the newline keygen appends to the seed file does not
// break hex decoding. The cast to unsigned char keeps std::isspace defined for bytes above 127.
std::string trim(std::string s) {
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
    s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
    return s;
}

// libsodium's secret key is 64 bytes, the seed followed by the public key, which is why both are
// derived together from the seed.
struct KeyPair {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

    // A detached Ed25519 signature is always crypto_sign_BYTES (64) bytes, so its length output is
    // not needed. The result is 128 hexadecimal digits.
    std::string sign_hex(std::string_view message) const {
        std::array<unsigned char, crypto_sign_BYTES> sig{};
        crypto_sign_detached(sig.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             sk.data());
        return to_hex(sig);
    }
};

// The trimmed file must decode to exactly crypto_sign_SEEDBYTES (32) bytes, that is 64 hex digits.
// The pair is derived from the seed deterministically, so a seed always gives back the public key
// keygen printed for it.
KeyPair load_key(const std::string& seed_file) {
    const auto seed = decode_hex(trim(read_whole(seed_file)));
    if (!seed || seed->size() != crypto_sign_SEEDBYTES) {
        fail(seed_file + ": not a 32-byte seed in hexadecimal");
    }
    KeyPair k;
    crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), seed->data());
    return k;
}

struct FileFacts {
    std::string crc;
    std::string sha256;
    std::uint64_t size = 0;
};

// The three facts recorded for every published file: CRC-32 as crc_text formats it, SHA-256 as
// hex, and the length in bytes.
FileFacts facts_of(std::string_view data) {
    return {crc_text(crc32(as_bytes(data))), to_hex(sha256(as_bytes(data))), data.size()};
}

// Uses zlib level 9 and memLevel 9; any zlib failure ends the program with status 1.
std::string gzip(std::string_view data) {
    auto packed = dev::gzip_encode(data, 9, 9);
    if (!packed) fail(packed.error());
    return std::move(packed).value();
}

// The "f/<crc>/<path>" location of the "by-crc" layout.
fs::path by_crc_path(const fs::path& out, const std::string& crc, const std::string& path) {
    // For example, out "pub", a given CRC text and the path "data/a.bin" give
    // pub/f/<crc>/data/a.bin, so each file lives under its own CRC.
    return out / "f" / crc / fs::path(path);
}

// --- option parsing ---------------------------------------------------------

struct Options {
    // Non-option arguments, in the order given.
    std::vector<std::string> positional;
    // Valued options in command-line order; repeats are kept, which lets --delete appear more than
    // once.
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> flags;

    // Scans every pair, so the last occurrence wins: "--version 1 --version 2" yields "2".
    std::optional<std::string> get(std::string_view name) const {
        std::optional<std::string> found;
        for (const auto& [k, v] : values) {
            if (k == name) found = v;
        }
        return found;
    }
    // Every value of a repeatable option, in command-line order.
    std::vector<std::string> all(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& [k, v] : values) {
            if (k == name) out.push_back(v);
        }
        return out;
    }
    bool has(std::string_view name) const {
        return std::find(flags.begin(), flags.end(), name) != flags.end();
    }
    // A missing required option exits with status 2 and never returns an empty string.
    std::string need(std::string_view name) const {
        auto v = get(name);
        if (!v) usage_error("missing --" + std::string(name));
        return *v;
    }
};

// Only names in with_value consume the next argument, taken verbatim even if it begins with "--".
// Names in flags stand alone, and any other "--name" exits with status 2.
Options parse_options(int argc, char** argv, int first, std::vector<std::string_view> with_value,
                      std::vector<std::string_view> flags) {
    Options o;
    for (int i = first; i < argc; ++i) {
        std::string_view a = argv[i];
        // The size check makes a bare "--" count as a positional argument rather than an option
        // with an empty name.
        if (a.size() > 2 && a.substr(0, 2) == "--") {
            const auto name = a.substr(2);
            if (std::find(with_value.begin(), with_value.end(), name) != with_value.end()) {
                if (i + 1 >= argc) usage_error("--" + std::string(name) + " needs a value");
                o.values.emplace_back(std::string(name), argv[++i]);
            } else if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
                o.flags.emplace_back(name);
            } else {
                usage_error("unknown option " + std::string(a));
            }
        } else {
            o.positional.emplace_back(a);
        }
    }
    return o;
}

// --- commands ---------------------------------------------------------------

int cmd_keygen(const Options& o) {
    if (o.positional.size() != 2) usage_error("keygen needs SEED_FILE and PUBLIC_FILE");
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    // The fresh 32-byte seed comes from libsodium's random source, which sodium_init in main has
    // prepared.
    randombytes_buf(seed.data(), seed.size());
    KeyPair k;
    crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), seed.data());
    // Both files end with a newline, which load_key removes through trim; the seed file gets mode
    // 0600.
    write_whole(o.positional[0], to_hex(seed) + "\n", true);
    write_whole(o.positional[1], to_hex(k.pk) + "\n");
    // The local seed copy is wiped once it has been written out.
    sodium_memzero(seed.data(), seed.size());
    std::cout << to_hex(k.pk) << "\n";
    return 0;
}

int cmd_pubkey(const Options& o) {
    std::cout << to_hex(load_key(o.need("key")).pk) << "\n";
    return 0;
}

int cmd_sign(const Options& o) {
    const KeyPair k = load_key(o.need("key"));
    std::string data;
    // With no FILE the bytes to sign come from standard input, read to its end.
    if (o.positional.empty()) {
        data.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else if (o.positional.size() == 1) {
        data = read_whole(o.positional[0]);
    } else {
        usage_error("sign takes at most one FILE");
    }
    std::cout << k.sign_hex(data) << "\n";
    return 0;
}

// A JSON file checked as T, given back as its text.
template <class T>
std::string checked_json(const std::string& file) {
    // The file must parse as T, but the trimmed original text is what is returned and inserted
    // raw, so the manifest keeps the file's own formatting. A parse failure exits, naming the
    // file.
    std::string text = trim(read_whole(file));
    auto r = json::read_document<T>(text);
    if (!r) fail(file + ": " + r.error().text());
    return text;
}

// What `publish` was asked for, checked.
struct PublishPlan {
    fs::path src;
    std::string url;
    std::string layout;
    bool by_crc = false;
    bool gz = false;
    std::optional<std::string> out;
};

// Checks run in this order: --src and --url are required, --layout must be plain or by-crc, by-crc
// needs --out, and --gz needs by-crc. Only then is --src checked on disk.
PublishPlan publish_plan(const Options& o) {
    PublishPlan plan;
    plan.src = o.need("src");
    plan.url = o.need("url");
    plan.layout = o.get("layout").value_or("plain");
    if (plan.layout != "plain" && plan.layout != "by-crc") {
        usage_error("--layout is plain or by-crc");
    }
    plan.by_crc = plan.layout == "by-crc";
    plan.gz = o.has("gz");
    plan.out = o.get("out");
    if (plan.by_crc && !plan.out) usage_error("--layout by-crc needs --out");
    if (plan.gz && !plan.by_crc) usage_error("--gz needs --layout by-crc");
    if (!fs::is_directory(plan.src)) fail(plan.src.string() + " is not a folder");
    return plan;
}

// Every regular file under `src`, as sorted relative paths with "/".
std::vector<std::string> files_under(const fs::path& src) {
    std::vector<std::string> paths;
    std::error_code ec;
    // The error_code form stops the loop on the first listing error, which then ends the run.
    // is_regular_file follows symlinks, so a link to a regular file is listed.
    for (auto it = fs::recursive_directory_iterator(src, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->is_regular_file())
            paths.push_back(it->path().lexically_relative(src).generic_string());
    }
    if (ec) fail("cannot list " + src.string() + ": " + ec.message());
    // generic_string gives "/" separators, and sorting makes the manifest independent of directory
    // order.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The "files" object and the "gz" map of the game files; each file is copied
// into the output folder in the layout asked for (with its gzip form).
struct GameFiles {
    std::string files;
    std::string gz_map;
};

// Each file is read whole and listed as the array [crc, sha256, size]. In by-crc layout it is
// written to its CRC path, and with --gz a ".gz" copy goes beside it, recorded with the compressed
// size and CRC. In plain layout it is copied to out/path only when --out is given.
GameFiles publish_game_files(const PublishPlan& plan) {
    json::Writer files;
    files.begin_object();
    json::Writer gz_map;
    gz_map.begin_object();
    for (const auto& path : files_under(plan.src)) {
        const std::string data = read_whole(plan.src / path);
        const FileFacts f = facts_of(data);
        files.key(path).begin_array().string(f.crc).string(f.sha256).number(f.size).end_array();
        if (plan.by_crc) {
            write_whole(by_crc_path(*plan.out, f.crc, path), data);
            if (plan.gz) {
                const std::string packed = gzip(data);
                write_whole(by_crc_path(*plan.out, f.crc, path + ".gz"), packed);
                gz_map.key(path)
                    .begin_object()
                    .key("size")
                    .number(std::uint64_t{packed.size()})
                    .key("crc")
                    .string(crc_text(crc32(as_bytes(packed))))
                    .end_object();
            }
        } else if (plan.out) {
            write_whole(fs::path(*plan.out) / path, data);
        }
    }
    files.end_object();
    gz_map.end_object();
    // Both objects are closed before take() hands their text back.
    return {files.take(), gz_map.take()};
}

// A signed block: the payload text and its signature.
void signed_block(json::Writer& m, std::string_view key, const KeyPair& k,
                  const std::string& payload) {
    // The payload is stored as a JSON string, and the signature covers exactly that text, so the
    // signed bytes and the published bytes are the same.
    m.key(key)
        .begin_object()
        .key("payload")
        .string(payload)
        .key("sig")
        .string(k.sign_hex(payload))
        .end_object();
}

// The "launcherSigned" block, when --launcher names one; the executable is
// copied into the output folder.
void publish_launcher(const Options& o, const PublishPlan& plan, const KeyPair& k,
                      json::Writer& m) {
    // --launcher-version or --launcher-name without --launcher is a usage error. With --launcher,
    // need("launcher-version") makes the version required.
    auto launcher = o.get("launcher");
    if (!launcher) {
        if (o.get("launcher-version") || o.get("launcher-name")) {
            usage_error("--launcher-version and --launcher-name need --launcher");
        }
        return;
    }
    const std::string data = read_whole(*launcher);
    const FileFacts f = facts_of(data);
    // The default "file" name is the last component of the --launcher path.
    const std::string name =
        o.get("launcher-name").value_or(fs::path(*launcher).filename().string());
    json::Writer lp;
    lp.begin_object()
        .key("kind")
        .string(o.get("launcher-kind").value_or("talmor-launcher"))
        .key("version")
        .string(o.need("launcher-version"))
        .key("file")
        .string(name)
        .key("crc")
        .string(f.crc)
        .key("sha256")
        .string(f.sha256)
        .end_object();
    signed_block(m, "launcherSigned", k, lp.str());
    // The launcher goes to its by-crc location under its own CRC, or to out/name in plain layout,
    // matching the name written in the signed block.
    if (plan.out) {
        write_whole(plan.by_crc ? by_crc_path(*plan.out, f.crc, name) : fs::path(*plan.out) / name,
                    data);
    }
}

// The key is loaded and the plan checked before publish_game_files writes anything into the output
// folder.
int cmd_publish(const Options& o) {
    const KeyPair k = load_key(o.need("key"));
    const PublishPlan plan = publish_plan(o);
    const GameFiles game = publish_game_files(plan);

    json::Writer payload;
    payload.begin_object()
        .key("kind")
        .string(o.get("kind").value_or("talmor-client"))
        .key("version")
        .string(o.get("version").value_or("1.0.0"))
        .key("files")
        .raw(game.files)
        .end_object();

    json::Writer m;
    m.begin_object().key("url").string(plan.url);
    // Plain layout omits "layout" entirely; only by-crc writes it.
    if (plan.by_crc) m.key("layout").string(plan.layout);
    if (plan.gz) m.key("gz").raw(game.gz_map);
    m.key("delete").begin_array();
    for (const auto& d : o.all("delete")) m.string(d);
    m.end_array();
    if (auto news = o.get("news"))
        m.key("news").raw(checked_json<std::vector<updater::NewsItem>>(*news));
    if (auto notice = o.get("notice")) m.key("notice").raw(checked_json<updater::Notice>(*notice));
    // The signed client payload holds only kind, version and the files object.
    signed_block(m, "signed", k, payload.str());
    publish_launcher(o, plan, k, m);
    m.end_object();

    // The manifest text ends with a newline, whether written to the file or to standard output.
    const std::string text = m.take() + "\n";
    if (auto file = o.get("manifest")) {
        write_whole(*file, text);
    } else {
        std::cout << text;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // libsodium must be initialised before any random bytes or signatures are used.
    if (sodium_init() < 0) fail("libsodium could not be initialised");
    if (argc < 2) usage_error("no command");
    const std::string_view cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::cout << kHelp;
        return 0;
    }
    // keygen takes no options, and pubkey and sign accept only --key; anything else exits with
    // status 2.
    if (cmd == "keygen") return cmd_keygen(parse_options(argc, argv, 2, {}, {}));
    if (cmd == "pubkey") return cmd_pubkey(parse_options(argc, argv, 2, {"key"}, {}));
    if (cmd == "sign") return cmd_sign(parse_options(argc, argv, 2, {"key"}, {}));
    if (cmd == "publish") {
        const auto o = parse_options(
            argc, argv, 2,
            {"key", "src", "url", "manifest", "out", "layout", "version", "kind", "delete", "news",
             "notice", "launcher", "launcher-version", "launcher-name", "launcher-kind"},
            {"gz"});
        // publish takes no positional arguments.
        if (!o.positional.empty()) usage_error("unexpected argument " + o.positional[0]);
        return cmd_publish(o);
    }
    // An unknown command exits with status 2.
    usage_error("unknown command " + std::string(cmd));
}
