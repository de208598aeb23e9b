// Ed25519 signature verification (RFC 8032, pure Ed25519 without context) in its strict
// form: S must be below the group order, R and the public key must be canonical encodings
// of points that are not of small order. Backed by libsodium.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/hash.h"

namespace talmor::ed25519 {

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

// Why `key` is not an Ed25519 public key (a compressed point, RFC 8032 5.1.3): its length is
// not 32 bytes, or its y coordinate belongs to no point of the curve. nullopt when it
// decodes. A key that decodes may still be refused by `verify_strict` (small order).
std::optional<std::string> public_key_fault(Bytes key);

// True when `signature` (64 bytes) is a valid strict signature of `message` by `public_key`
// (32 bytes). Wrong lengths give false.
bool verify_strict(Bytes public_key, Bytes message, Bytes signature);

}  // namespace talmor::ed25519
