// MAC1, MAC2 and cookie replies: the protocol's defence against handshake floods.
//
// Every handshake message carries MAC1, keyed by the receiver's public key, so a receiver
// drops messages not meant for it before any Diffie-Hellman. Under load a receiver also
// demands MAC2, keyed by a cookie it hands out in a cookie reply; the cookie is a MAC of the
// sender's address under a secret that changes every two minutes, so only a sender that
// can receive at that address gets one.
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

inline constexpr auto kCookieSecretLifetime = std::chrono::seconds(120);
// A received cookie is used for MAC2 this long (a little under the secret's lifetime).
inline constexpr auto kCookieLifetime = std::chrono::seconds(120) - std::chrono::seconds(5);

// The receiving side: checks MAC1 and MAC2 of incoming handshake messages and writes cookie
// replies. `source` is the sender's address bytes (empty for datagrams without one).
class CookieChecker {
 public:
  explicit CookieChecker(const crypto::X25519Key& own_public);

  bool mac1_valid(std::span<const std::uint8_t> message) const;
  bool mac2_valid(std::span<const std::uint8_t> message, std::span<const std::uint8_t> source,
                  Instant now);
  // A cookie reply to `message` (an initiation or response) whose sender index is
  // `receiver_index`, written to `out`.
  void write_reply(std::span<const std::uint8_t> message, std::uint32_t receiver_index,
                   std::span<const std::uint8_t> source, Instant now,
                   std::span<std::uint8_t, 64> out);

 private:
  crypto::Mac16 cookie_for(std::span<const std::uint8_t> source, Instant now);

  crypto::Hash32 mac1_key_;
  crypto::Hash32 cookie_key_;
  crypto::SecretBytes<32> secret_;
  std::optional<Instant> secret_born_;
};

// The sending side towards one peer: writes MAC1 and MAC2 into outgoing handshake messages
// and takes in the peer's cookie replies.
class CookieSender {
 public:
  explicit CookieSender(const crypto::X25519Key& peer_public);

  // Fills the two MAC fields at the end of `message` and remembers MAC1 for a reply.
  void add_macs(std::span<std::uint8_t> message, Instant now);
  // Accepts a cookie reply to the last message sent. Done, or the error kind.
  std::optional<ErrorKind> consume_reply(std::span<const std::uint8_t, 64> reply, Instant now);

  bool has_cookie(Instant now) const;

 private:
  crypto::Hash32 mac1_key_;
  crypto::Hash32 cookie_key_;
  crypto::Mac16 last_mac1_{};
  bool sent_any_ = false;
  crypto::SecretBytes<16> cookie_;
  std::optional<Instant> cookie_received_;
};

// Handshake messages per second at which a session considers itself under load, and how
// long that judgement lasts once made.
inline constexpr int kUnderLoadBurst = 10;
inline constexpr auto kUnderLoadHold = std::chrono::seconds(1);

// Counts incoming handshake messages in a token bucket refilled at kUnderLoadBurst per
// second; an empty bucket puts the session under load for kUnderLoadHold.
class LoadMeter {
 public:
  // Records one handshake message and answers whether the session is now under load.
  bool record(Instant now);

 private:
  double tokens_ = kUnderLoadBurst;
  std::optional<Instant> last_;
  std::optional<Instant> under_load_until_;
};

}  // namespace tarnwick_core::wireguard
