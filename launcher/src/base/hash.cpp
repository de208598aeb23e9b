#include "base/hash.h"

#include <libdeflate.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace talmor {

namespace {
[[noreturn]] void crypto_failure(const char* what) {
    std::fprintf(stderr, "SHA-256 unavailable: %s\n", what);
    std::abort();
}
}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, Bytes chunk) {
    return libdeflate_crc32(crc, chunk.data(), chunk.size());
}

std::string crc_text(std::uint32_t crc) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(crc));
    return std::string(buf, static_cast<std::size_t>(n));
}

struct Sha256::Ctx {
    EVP_MD_CTX* md = nullptr;
    ~Ctx() { EVP_MD_CTX_free(md); }
};

namespace {

// The algorithm, looked up once: OpenSSL would otherwise look it up among its
// providers (taking their locks) for every new hasher.
const EVP_MD* sha256_md() {
    static const EVP_MD* const md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (fetched == nullptr) crypto_failure("EVP_MD_fetch");
        return fetched;
    }();
    return md;
}

}  // namespace

Sha256::Sha256() {
    reset();
}

void Sha256::reset() {
    if (!ctx_) {
        ctx_ = std::make_unique<Ctx>();
        ctx_->md = EVP_MD_CTX_new();
        if (ctx_->md == nullptr) crypto_failure("EVP_MD_CTX_new");
    }
    if (EVP_DigestInit_ex2(ctx_->md, sha256_md(), nullptr) != 1) crypto_failure("init");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(Bytes chunk) {
    if (chunk.empty()) return;
    if (EVP_DigestUpdate(ctx_->md, chunk.data(), chunk.size()) != 1) crypto_failure("update");
}

Sha256Digest Sha256::digest() const {
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, ctx_->md) != 1) crypto_failure("copy");
    Sha256Digest out{};
    unsigned len = 0;
    if (EVP_DigestFinal_ex(copy, out.data(), &len) != 1 || len != out.size()) {
        crypto_failure("final");
    }
    EVP_MD_CTX_free(copy);
    return out;
}

Sha256Digest sha256(Bytes data) {
    Sha256 h;
    h.update(data);
    return h.digest();
}

}  // namespace talmor
