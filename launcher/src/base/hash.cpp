#include "base/hash.h"

#include <libdeflate.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fatal.h"

namespace talmor {

namespace {
[[noreturn]] void crypto_failure(const char* what) {
    fatal(std::string("SHA-256 unavailable: ") + what);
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

// OpenSSL 3 marks its one-algorithm functions as deprecated in favour of the
// EVP interface, which allocates a context per hasher and another per digest,
// and dispatches every update through its providers. Both run the same code
// for the blocks (with the CPU's SHA extensions where it has them).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {
SHA256_CTX* state_of(unsigned char* raw) {
    return reinterpret_cast<SHA256_CTX*>(raw);
}
}  // namespace

Sha256::Sha256() {
    reset();
}

void Sha256::reset() {
    static_assert(sizeof(SHA256_CTX) <= sizeof(state_) && alignof(SHA256_CTX) <= 8);
    if (SHA256_Init(state_of(state_)) != 1) crypto_failure("init");
}

void Sha256::update(Bytes chunk) {
    if (chunk.empty()) return;
    if (SHA256_Update(state_of(state_), chunk.data(), chunk.size()) != 1) {
        crypto_failure("update");
    }
}

Sha256Digest Sha256::digest() const {
    SHA256_CTX copy;
    std::memcpy(&copy, state_, sizeof copy);
    Sha256Digest out{};
    if (SHA256_Final(out.data(), &copy) != 1) crypto_failure("final");
    return out;
}

#pragma GCC diagnostic pop

Sha256Digest sha256(Bytes data) {
    Sha256 h;
    h.update(data);
    return h.digest();
}

}  // namespace talmor
