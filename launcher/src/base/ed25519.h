// Ed25519 signature verification (RFC 8032, pure Ed25519 without context) in its strict
// form: S must be below the group order, R and the public key must be canonical encodings
// of points that are not of small order. Backed by libsodium.
#pragma once

#include <cstddef>
#include <string>

#include "base/hash.h"
#include "base/result.h"

namespace talmor::ed25519 {

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

// Whether `key` decodes as an Ed25519 public key (a compressed point, RFC 8032 5.1.3); the
// error says why not: its length is not 32 bytes, or its y coordinate belongs to no point
// of the curve. A key that decodes may still be refused by `verify_strict` (small order).
Result<void, std::string> check_public_key(Bytes key);

// True when `signature` (64 bytes) is a valid strict signature of `message` by `public_key`
// (32 bytes). Wrong lengths give false.
bool verify_strict(Bytes public_key, Bytes message, Bytes signature);

}  // namespace talmor::ed25519
