// The verified manifest and how a manifest body becomes one: reading by the record rules,
// the Ed25519 signatures of the client and launcher blocks, the download host rule and the
// deletion filter.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/page_buffer.h"
#include "base/result.h"
#include "updater/error.h"
#include "updater/manifest_records.h"

namespace talmor::updater {

// The launcher block once verified, without its kind.
struct LauncherBlock {
    std::string version;
    std::string file;
    std::string crc;     // as written
    std::string sha256;  // lower case
};

// The fields of the verified manifest (Manifest adds the views of its file list).
struct ManifestFields {
    std::string url;  // the download base exactly as written in the body
    std::optional<std::string> layout;
    PathMap<GzEntry> gz;
    std::vector<std::string> delete_;  // "delete": retired paths, none of the signed list
    std::vector<NewsItem> news;
    std::optional<Notice> notice;
    std::string version;  // the game client's version
    // The signed file list.
    FileList files;
    std::optional<LauncherBlock> launcher;
    std::optional<std::string> launcher_skip_reason;
};

// The verified manifest. Built once by parse_manifest, read-only afterwards.
// Its file list is read as one list (`files`) or as three maps by path that
// hold the same set of paths: crc_by_path (CRC text as written),
// sha256_by_path (lower case) and size_by_path. The maps are views of `files`:
// a copy or a move of the manifest gets views of its own list.
struct Manifest : ManifestFields {
    Manifest() = default;
    Manifest(const Manifest& o) : ManifestFields(o) {}
    Manifest(Manifest&& o) noexcept : ManifestFields(std::move(o)) {}
    Manifest& operator=(const Manifest& o) {
        ManifestFields::operator=(o);
        return *this;
    }
    Manifest& operator=(Manifest&& o) noexcept {
        ManifestFields::operator=(std::move(o));
        return *this;
    }

    CrcByPath crc_by_path{&files};
    Sha256ByPath sha256_by_path{&files};
    SizeByPath size_by_path{&files};
};

inline constexpr std::string_view kClientKinds[] = {"talmor-client", "ruvik-client"};
inline constexpr std::string_view kLauncherKinds[] = {"talmor-launcher", "ruvik-launcher"};

// The compiled-in manifest verification key (32 bytes; empty if the configured hex text
// does not decode).
Bytes manifest_public_key();

// Reads and verifies a manifest body. `override_flag` is true when TALMOR_MANIFEST_URL is
// present in the environment. Fails with BadResponse (unreadable body), SignatureRejected
// (client block) or HostNotAllowed (download base). The second form verifies with the
// given key in place of the compiled-in one.
UpdateResult<Manifest> parse_manifest(std::string_view body, bool override_flag);
UpdateResult<Manifest> parse_manifest(std::string_view body, bool override_flag, Bytes public_key);
// The same over a body it owns: its signed texts are decoded in place and its
// pages given back as the file list is read, so that body and list are not
// held in full at the same time.
UpdateResult<Manifest> parse_manifest(PageBuffer body, bool override_flag);
UpdateResult<Manifest> parse_manifest(PageBuffer body, bool override_flag, Bytes public_key);

// The signature part of a signed block: whether `sig_hex` is a valid strict Ed25519
// signature of `message` by `public_key`; the error is the reason text ("assinatura mal
// formada", "chave publica invalida: …", "assinatura nao confere").
Result<void, std::string> check_signature(Bytes public_key, std::string_view message,
                                          std::string_view sig_hex);

// Verifies one signed block and reads its payload as `Payload` (ClientPayload or
// LauncherPayload) whose kind must be one of `kinds`. The error side is the reason text.
template <class Payload>
Result<Payload, std::string> verify_signed_block(const SignedBlob& block,
                                                 std::span<const std::string_view> kinds,
                                                 Bytes public_key);

// Whether the download base `url` points at the service: https to a service host, or with
// the override flag http/https to a local host; never with a user name or password.
// Refused → HostNotAllowed with the url as written.
UpdateResult<void> check_download_host(std::string_view url, bool override_flag);

// Drops, in place and keeping the order, every entry that is a path of the signed list.
void filter_deletions(std::vector<std::string>& deletions, const PathMap<std::string>& crc_by_path);
void filter_deletions(std::vector<std::string>& deletions, const FileList& files);

}  // namespace talmor::updater
