// X25519 (RFC 7748) over OpenSSL.
#pragma once

#include <array>
#include <cstdint>

namespace tarnwick_core::crypto {

using X25519Key = std::array<std::uint8_t, 32>;

// The public key of a raw 32-byte private key. Clamping is applied to the scalar inside the
// computation; the stored private key stays the raw bytes.
X25519Key x25519_public_key(const X25519Key& private_key);

// The shared secret of our private key and a peer's public key. Returns false when the
// result is the all-zero value (a low-order peer key), which callers must refuse.
bool x25519(const X25519Key& private_key, const X25519Key& peer_public, X25519Key& shared);
// The same for a private key whose public key the caller holds (`public_key`, which must be
// the private key's own): OpenSSL otherwise derives it when it takes the private key in, a
// scalar multiplication as costly as the exchange itself.
bool x25519(const X25519Key& private_key, const X25519Key& public_key, const X25519Key& peer_public,
            X25519Key& shared);

}  // namespace tarnwick_core::crypto
