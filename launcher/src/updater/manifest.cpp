#include "updater/manifest.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "base/ed25519.h"
#include "base/hex.h"
#include "base/json_record.h"
#include "base/url.h"
#include "talmor/config.h"

namespace talmor::updater {

namespace {

bool is_local_host(std::string_view host) {
    return host == "[::1]" || host == "127.0.0.1" || host == "localhost";
}

}  // namespace

Bytes manifest_public_key() {
    static const std::vector<std::uint8_t> key =
        decode_hex(config::kManifestPublicKeyHex).value_or(std::vector<std::uint8_t>{});
    return key;
}

std::optional<std::string> signature_fault(Bytes public_key, std::string_view message,
                                           std::string_view sig_hex) {
    const auto sig = decode_hex(sig_hex);
    if (!sig || sig->size() != ed25519::kSignatureSize) return "assinatura mal formada";
    if (auto fault = ed25519::public_key_fault(public_key)) {
        return "chave publica invalida: " + *fault;
    }
    if (!ed25519::verify_strict(public_key, as_bytes(message), *sig)) {
        return "assinatura nao confere";
    }
    return std::nullopt;
}

template <class Payload>
Result<Payload, std::string> verify_signed_block(const SignedBlob& block,
                                                 std::span<const std::string_view> kinds,
                                                 Bytes public_key) {
    // The signature is checked before the payload is read at all.
    if (auto fault = signature_fault(public_key, block.payload, block.sig)) {
        return err(std::move(*fault));
    }
    auto payload = json::read_document<Payload>(block.payload);
    if (!payload) return err("conteudo assinado ilegivel: " + payload.error().text());
    if (std::find(kinds.begin(), kinds.end(), payload->kind) == kinds.end()) {
        return err("bloco assinado de outro tipo ('" + payload->kind + "')");
    }
    return std::move(payload).value();
}

template Result<ClientPayload, std::string> verify_signed_block<ClientPayload>(
    const SignedBlob&, std::span<const std::string_view>, Bytes);
template Result<LauncherPayload, std::string> verify_signed_block<LauncherPayload>(
    const SignedBlob&, std::span<const std::string_view>, Bytes);

UpdateResult<void> check_download_host(std::string_view url_text, bool override_flag) {
    const auto refused = [&] { return err(UpdateError::host_not_allowed(std::string(url_text))); };
    const auto parsed = url::parse(url_text);
    if (!parsed) return refused();
    std::string host = parsed->host.value_or(std::string{});
    ascii_lower_in_place(host);
    const bool local = is_local_host(host);
    bool allowed = false;
    if (parsed->scheme == "http") {
        allowed = override_flag && local;
    } else if (parsed->scheme == "https") {
        allowed = std::find(config::kServiceHosts.begin(), config::kServiceHosts.end(), host) !=
                      config::kServiceHosts.end() ||
                  (override_flag && local);
    }
    if (!allowed || !parsed->username.empty() || !parsed->password.empty()) return refused();
    return {};
}

void filter_deletions(std::vector<std::string>& deletions,
                      const PathMap<std::string>& crc_by_path) {
    std::erase_if(deletions, [&](const std::string& path) { return crc_by_path.contains(path); });
}

void filter_deletions(std::vector<std::string>& deletions, const FileList& files) {
    std::erase_if(deletions, [&](const std::string& path) { return files.contains(path); });
}

UpdateResult<Manifest> parse_manifest(std::string_view body, bool override_flag) {
    return parse_manifest(body, override_flag, manifest_public_key());
}

UpdateResult<Manifest> parse_manifest(std::string_view body, bool override_flag, Bytes public_key) {
    // 1. The body as a WireManifest.
    auto read = json::read_document<WireManifest>(body);
    if (!read) return err(UpdateError::bad_response(read.error().text()));
    WireManifest& wire = *read;

    // 2-3. The client block, signature first.
    if (!wire.signed_) return err(UpdateError::signature_rejected("lista sem assinatura"));
    auto client = verify_signed_block<ClientPayload>(*wire.signed_, kClientKinds, public_key);
    if (!client) return err(UpdateError::signature_rejected(std::move(client).error()));
    // Its text is read: let it go before the maps are built.
    wire.signed_.reset();

    // 4. The download base, only once the client block has passed.
    if (auto host = check_download_host(wire.url, override_flag); !host) {
        return err(std::move(host).error());
    }

    // 5. The signed file list, read straight into its compact form (a path
    // given twice took its later entry as it was read).
    Manifest m;
    m.files = std::move(client->files);
    m.version = std::move(client->version);

    // 6. Retired paths that are not signed files.
    m.delete_ = std::move(wire.delete_);
    filter_deletions(m.delete_, m.files);

    // 7. The launcher block: never fatal.
    if (wire.launcher_signed) {
        auto launcher =
            verify_signed_block<LauncherPayload>(*wire.launcher_signed, kLauncherKinds, public_key);
        if (launcher) {
            ascii_lower_in_place(launcher->sha256);
            m.launcher = LauncherBlock{std::move(launcher->version), std::move(launcher->file),
                                       std::move(launcher->crc), std::move(launcher->sha256)};
        } else {
            m.launcher_skip_reason = std::move(launcher).error();
        }
    }

    // 8. The unsigned parts.
    m.url = std::move(wire.url);
    m.layout = std::move(wire.layout);
    m.gz = std::move(wire.gz);
    m.news = std::move(wire.news);
    m.notice = std::move(wire.notice);
    return m;
}

}  // namespace talmor::updater
