// ChaCha20-Poly1305 (RFC 8439) and XChaCha20-Poly1305 over OpenSSL.
//
// Output layouts are the usual ones: sealing writes the ciphertext followed by the 16-byte
// tag, opening takes that and writes the plaintext. Input and output may be the same buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/secret.hpp"

namespace tarnwick_core::crypto {

class AeadContext;

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kXAeadNonceSize = 24;

using AeadKey = std::array<std::uint8_t, kAeadKeySize>;
using AeadNonce = std::array<std::uint8_t, kAeadNonceSize>;
using XAeadNonce = std::array<std::uint8_t, kXAeadNonceSize>;

// The nonce of a 64-bit message counter: four zero bytes, then the counter little-endian.
AeadNonce counter_nonce(std::uint64_t counter);

// One-shot operations for messages with changing keys (handshakes, signals). They reuse one
// cipher context per thread. `out` must hold exactly plaintext + tag (seal) or
// ciphertext - tag (open); false on a size mismatch or, for open, a tag that does not verify
// (the output is then zeroed).
bool chacha20poly1305_seal(std::span<const std::uint8_t, kAeadKeySize> key, const AeadNonce& nonce,
                           std::span<const std::uint8_t> aad,
                           std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
bool chacha20poly1305_open(std::span<const std::uint8_t, kAeadKeySize> key, const AeadNonce& nonce,
                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
                           std::span<std::uint8_t> out);

// HChaCha20: a 32-byte subkey from a key and a 16-byte input.
std::array<std::uint8_t, 32> hchacha20(std::span<const std::uint8_t, kAeadKeySize> key,
                                       std::span<const std::uint8_t, 16> input);

bool xchacha20poly1305_seal(std::span<const std::uint8_t, kAeadKeySize> key,
                            const XAeadNonce& nonce, std::span<const std::uint8_t> aad,
                            std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
bool xchacha20poly1305_open(std::span<const std::uint8_t, kAeadKeySize> key,
                            const XAeadNonce& nonce, std::span<const std::uint8_t> aad,
                            std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

// A ChaCha20-Poly1305 key for a stream of messages under one key with counter nonces: the
// per-packet path. Sealing and opening may run on several threads at once with one key, as
// the data plane's crypto workers do: each thread works with its own pair of cipher contexts,
// which it keys only when it meets another key than the one it holds (every key set here
// gets a process-unique id), so a packet costs loading its nonce and nothing else. A copy
// takes the key with it (it is wiped with the copy), so work handed to another thread does
// not depend on the original staying unchanged. set_key and clear must not overlap a seal
// or open through the same object. Nothing here allocates after a thread's first use.
class CounterAead {
 public:
  CounterAead() = default;

  void set_key(std::span<const std::uint8_t, kAeadKeySize> key);
  // Forgets the key; sealing and opening fail until the next set_key.
  void clear();
  bool has_key() const { return id_ != 0; }
  // The key's process-unique id (copies share it); 0 without a key.
  std::uint64_t id() const { return id_; }

  bool seal(std::uint64_t counter, std::span<const std::uint8_t> plaintext,
            std::span<std::uint8_t> out) const;
  bool open(std::uint64_t counter, std::span<const std::uint8_t> sealed,
            std::span<std::uint8_t> out) const;

 private:
  // The calling thread's context for this key and direction; null without a key.
  AeadContext* context(bool encrypt) const;

  SecretBytes<kAeadKeySize> key_;
  std::uint64_t id_ = 0;  // 0: no key
};

// Loads the cipher now rather than at the first seal. OpenSSL tears down what it set up at
// exit, after the objects made before it were destroyed: a pool of threads that seal, made
// after this call, is gone before the cipher is.
void load_aead();

// Wipes the key material the calling thread's CounterAead contexts hold: for a thread that
// goes idle, so that keys the sessions have wiped do not live on in its contexts.
void forget_thread_keys();

}  // namespace tarnwick_core::crypto
