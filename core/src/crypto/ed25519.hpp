// Ed25519 verification over OpenSSL, and the point check that OpenSSL does not offer on its
// own: whether 32 bytes decode to a point of the curve (RFC 8032, section 5.1.3).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tarnwick_core::crypto {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// True when the bytes are the canonical encoding of a point of the Ed25519 curve: y below
// the field prime, x^2 = (y^2 - 1) / (d y^2 + 1) has a root, and x = 0 only with a clear
// sign bit.
bool ed25519_point_is_valid(std::span<const std::uint8_t, 32> bytes);

// True when `signature` (64 bytes) is a valid Ed25519 signature of `message` by `key`.
bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

}  // namespace tarnwick_core::crypto
