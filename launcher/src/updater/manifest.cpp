#include "updater/manifest.h"

#include <algorithm>
#include <functional>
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

Result<void, std::string> check_signature(Bytes public_key, std::string_view message,
                                          std::string_view sig_hex) {
    const auto sig = decode_hex(sig_hex);
    if (!sig || sig->size() != ed25519::kSignatureSize) {
        return err(std::string("assinatura mal formada"));
    }
    if (auto key = ed25519::check_public_key(public_key); !key) {
        return err("chave publica invalida: " + key.error());
    }
    if (!ed25519::verify_strict(public_key, as_bytes(message), *sig)) {
        return err(std::string("assinatura nao confere"));
    }
    return {};
}

namespace {

// Verifies one signed block and reads its payload; `release`, when given,
// receives the parts of the payload's text (offsets into it) that have been
// read and are not looked at again.
template <class Payload>
Result<Payload, std::string> verify_and_read(
    const SignedBlob& block, std::span<const std::string_view> kinds, Bytes public_key,
    std::function<void(std::size_t, std::size_t)> release = nullptr) {
    const std::string_view text = block.payload.view();
    // The signature is checked before the payload is read at all.
    if (auto signature = check_signature(public_key, text, block.sig); !signature) {
        return pass_on(signature);
    }
    json::Reader r(text);
    if (release) r.on_release(std::move(release));
    Payload value{};
    json::ReadResult<void> read = json::read_into(r, value);
    if (read) read = r.finish();
    if (!read) return err("conteudo assinado ilegivel: " + read.error().text());
    Result<Payload, std::string> payload = std::move(value);
    if (std::find(kinds.begin(), kinds.end(), payload->kind) == kinds.end()) {
        return err("bloco assinado de outro tipo ('" + payload->kind + "')");
    }
    return std::move(payload).value();
}

}  // namespace

template <class Payload>
Result<Payload, std::string> verify_signed_block(const SignedBlob& block,
                                                 std::span<const std::string_view> kinds,
                                                 Bytes public_key) {
    return verify_and_read<Payload>(block, kinds, public_key);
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

UpdateResult<Manifest> parse_manifest(PageBuffer body, bool override_flag) {
    return parse_manifest(std::move(body), override_flag, manifest_public_key());
}

namespace {

// parse_manifest over `r`; `body`, when given, is the writable input of `r`,
// whose pages the file list gives back as it is read.
UpdateResult<Manifest> parse_wire(json::Reader& r, bool override_flag, Bytes public_key,
                                  PageBuffer* body) {
    // 1. The body as a WireManifest (the signed texts decoded in place when
    // the body may be written).
    WireManifest wire{};
    json::ReadResult<void> read = json::read_into(r, wire);
    if (read) read = r.finish();
    if (!read) return err(UpdateError::bad_response(read.error().text()));

    // 2-3. The client block, signature first.
    if (!wire.signed_) return err(UpdateError::signature_rejected("lista sem assinatura"));
    std::function<void(std::size_t, std::size_t)> release;
    if (body != nullptr && wire.signed_->payload.is_in_place) {
        const auto at =
            static_cast<std::size_t>(wire.signed_->payload.in_place.data() - body->data());
        release = [body, at](std::size_t from, std::size_t to) {
            body->release(at + from, at + to);
        };
    }
    auto client =
        verify_and_read<ClientPayload>(*wire.signed_, kClientKinds, public_key, std::move(release));
    if (!client) return err(UpdateError::signature_rejected(std::move(client).error()));
    // Its text is read: let it go before the maps are built.
    wire.signed_.reset();

    // 4. The download base, only once the client block has passed.
    if (auto host = check_download_host(wire.url, override_flag); !host) {
        return pass_on(host);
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

}  // namespace

UpdateResult<Manifest> parse_manifest(std::string_view body, bool override_flag, Bytes public_key) {
    json::Reader r(body);
    return parse_wire(r, override_flag, public_key, nullptr);
}

UpdateResult<Manifest> parse_manifest(PageBuffer body, bool override_flag, Bytes public_key) {
    json::Reader r = json::Reader::writable(body.span());
    return parse_wire(r, override_flag, public_key, &body);
}

}  // namespace talmor::updater
