// BLAKE2s (RFC 7693) in the forms the WireGuard protocol uses: the plain 32-byte hash, the
// keyed hash with a short output (its MAC), HMAC over BLAKE2s and the HKDF built on it.
// Every function takes its input as a list of parts that are hashed as if concatenated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace tarnwick_core::crypto {

using Bytes = std::span<const std::uint8_t>;
using Hash32 = std::array<std::uint8_t, 32>;
using Mac16 = std::array<std::uint8_t, 16>;

// BLAKE2s-256 without a key.
Hash32 blake2s256(std::initializer_list<Bytes> parts);

// Keyed BLAKE2s (key of 1 to 32 bytes) with an output of `out.size()` bytes (1 to 32).
void blake2s_keyed(Bytes key, std::initializer_list<Bytes> parts, std::span<std::uint8_t> out);

// Keyed BLAKE2s with a 16-byte output.
Mac16 blake2s_mac(Bytes key, std::initializer_list<Bytes> parts);

// HMAC (RFC 2104) with BLAKE2s-256 as the hash.
Hash32 hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts);

// The protocol's HKDF: t0 = HMAC(key, input), t1 = HMAC(t0, 0x01), ti = HMAC(t0, ti-1 || i).
// Fills as many outputs as are given (1 to 3); t0 is wiped.
void hkdf(const Hash32& key, Bytes input, Hash32* out1, Hash32* out2 = nullptr,
          Hash32* out3 = nullptr);

}  // namespace tarnwick_core::crypto
