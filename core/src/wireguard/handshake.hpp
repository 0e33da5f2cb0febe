// The Noise_IKpsk2 handshake of one session: building and reading initiations and
// responses, the TAI64N timestamp and its replay check, and the transport keys they yield.
// MAC fields are the cookie layer's; this file leaves them to it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/blake2s.hpp"
#include "crypto/secret.hpp"
#include "crypto/x25519.hpp"
#include "wireguard/clock.hpp"
#include "wireguard/errors.hpp"

namespace tarnwick_core::wireguard {

using Tai64n = std::array<std::uint8_t, 12>;

// The TAI64N label of a wall-clock time: big-endian seconds since 1970 offset by 2^62 + 10,
// then big-endian nanoseconds.
Tai64n tai64n(WallTime t);

// The keys a completed handshake yields.
struct TransportKeys {
  crypto::SecretBytes<32> send;
  crypto::SecretBytes<32> receive;
  std::uint32_t remote_index = 0;
};

// Initiations arriving faster than this from one peer are refused unread.
inline constexpr auto kInitiationMinSpacing = std::chrono::milliseconds(20);

class Handshake {
 public:
  // `own_public` is `own_private`'s public key.
  Handshake(const crypto::X25519Key& own_private, const crypto::X25519Key& own_public,
            const crypto::X25519Key& peer_public,
            const std::optional<crypto::X25519Key>& preshared_key);

  // False when the static keys give the zero point (the session can then never handshake).
  bool usable() const { return usable_; }
  const crypto::X25519Key& own_public() const { return own_public_; }
  const crypto::X25519Key& peer_public() const { return peer_public_; }

  // Initiator: writes an initiation (MAC fields left zero) and keeps its state until the
  // response arrives or a new initiation replaces it.
  void write_initiation(std::uint32_t sender_index, WallTime wall,
                        std::span<std::uint8_t, 148> out);
  bool initiation_pending() const { return pending_.has_value(); }
  std::uint32_t pending_index() const { return pending_ ? pending_->sender_index : 0; }
  void abandon_initiation() { pending_.reset(); }
  // Reads a response to the pending initiation (receiver index already matched). On success
  // the pending state is consumed and the transport keys are returned.
  std::optional<ErrorKind> read_response(std::span<const std::uint8_t, 92> msg, Instant now,
                                         TransportKeys& keys);

  // Responder: reads an initiation. On success the state for the response is kept and the
  // timestamp is recorded as the newest accepted.
  std::optional<ErrorKind> read_initiation(std::span<const std::uint8_t, 148> msg, Instant now);
  // Writes the response to the initiation just read (MAC fields left zero) and returns the
  // transport keys.
  void write_response(std::uint32_t sender_index, std::span<std::uint8_t, 92> out,
                      TransportKeys& keys);

 private:
  struct Pending {
    std::uint32_t sender_index = 0;
    crypto::SecretBytes<32> chaining_key, hash, ephemeral_private;
    crypto::X25519Key ephemeral_public{};
  };
  struct Answer {
    std::uint32_t remote_index = 0;
    crypto::SecretBytes<32> chaining_key, hash;
    crypto::X25519Key remote_ephemeral{};
  };

  crypto::SecretBytes<32> own_private_;
  crypto::X25519Key own_public_{};
  crypto::X25519Key peer_public_{};
  crypto::SecretBytes<32> preshared_;
  crypto::SecretBytes<32> static_static_;  // DH of the two static keys, computed once
  bool usable_ = false;
  crypto::Hash32 initiator_hash0_{};  // hash after mixing the responder's key, per direction
  crypto::Hash32 responder_hash0_{};

  std::optional<Pending> pending_;
  std::optional<Answer> answer_;
  std::optional<Tai64n> last_sent_timestamp_;
  std::optional<Tai64n> last_received_timestamp_;
  std::optional<Instant> last_initiation_accepted_;
};

// Diffie-Hellman computations done by handshakes in this process so far: lets tests prove
// that a message was dropped before any.
std::uint64_t dh_computations();

}  // namespace tarnwick_core::wireguard
