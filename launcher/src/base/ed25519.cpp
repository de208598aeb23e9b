#include "base/ed25519.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/fatal.h"

namespace talmor::ed25519 {

namespace {

void ensure_sodium() {
    static const bool ready = [] {
        if (sodium_init() < 0) {
            fatal("libsodium could not be initialised");
        }
        return true;
    }();
    (void)ready;
}

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() {
    return Bn(BN_new());
}

// Whether the little-endian y coordinate (sign bit cleared) belongs to a curve point:
// x² = (y² - 1) / (d·y² + 1) must have a square root modulo p = 2^255 - 19.
bool y_has_point(const std::array<unsigned char, kPublicKeySize>& y_le) {
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    Bn p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), t = bn(), e = bn(), one = bn();
    if (!ctx || !p || !d || !y || !y2 || !u || !v || !t || !e || !one) fatal("out of memory");
    // p = 2^255 - 19
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    BN_one(one.get());
    // d = -121665 / 121666 mod p
    BN_set_word(t.get(), 121666);
    BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get());
    BN_set_word(d.get(), 121665);
    BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
    BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
    BN_lebin2bn(y_le.data(), static_cast<int>(y_le.size()), y.get());
    BN_nnmod(y.get(), y.get(), p.get(), ctx.get());
    BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
    BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
    BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
    // v is never 0 (d is not a square); u·v is a square exactly when u/v is.
    BN_mod_mul(t.get(), u.get(), v.get(), p.get(), ctx.get());
    if (BN_is_zero(t.get())) return true;
    BN_copy(e.get(), p.get());
    BN_sub_word(e.get(), 1);
    BN_rshift1(e.get(), e.get());
    BN_mod_exp(t.get(), t.get(), e.get(), p.get(), ctx.get());
    return BN_is_one(t.get());
}

}  // namespace

Result<void, std::string> check_public_key(Bytes key) {
    if (key.size() != kPublicKeySize) {
        return err("invalid key length: expected 32 bytes, got " + std::to_string(key.size()));
    }
    std::array<unsigned char, kPublicKeySize> y{};
    std::copy(key.begin(), key.end(), y.begin());
    y[kPublicKeySize - 1] &= 0x7f;  // the sign bit of x
    if (!y_has_point(y)) return err(std::string("Cannot decompress Edwards point"));
    return {};
}

bool verify_strict(Bytes public_key, Bytes message, Bytes signature) {
    if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
    ensure_sodium();
    static const unsigned char kNothing = 0;
    const unsigned char* msg = message.empty() ? &kNothing : message.data();
    // libsodium (built without ED25519_COMPAT) refuses a non-canonical S, a small-order R,
    // and a non-canonical or small-order public key before it checks the equation.
    return crypto_sign_verify_detached(signature.data(), msg, message.size(), public_key.data()) ==
           0;
}

}  // namespace talmor::ed25519
