// The protocol's timer constants and the per-session record of when things last happened,
// from which the session decides on retries, keepalives, rekeys and expiry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "wireguard/clock.hpp"

namespace tarnwick_core::wireguard {

using std::chrono::milliseconds;
using std::chrono::seconds;

inline constexpr auto kRekeyAfterTime = seconds(120);
inline constexpr auto kRejectAfterTime = seconds(180);
inline constexpr auto kRekeyAttemptTime = seconds(90);
inline constexpr auto kRekeyTimeout = seconds(5);
inline constexpr auto kKeepaliveTimeout = seconds(10);
inline constexpr auto kRekeyTimeoutJitterMax = milliseconds(334);
inline constexpr auto kWipeAfterTime = kRejectAfterTime * 3;
inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
// A receiving initiator renews keys this long before the peer stops accepting them.
inline constexpr auto kRekeyOnReceiveAge = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;

// What a session has to act on at its next timer tick.
struct TimerState {
  // The handshake attempt under way: when it began and when its last initiation went out.
  std::optional<Instant> attempt_started;
  std::optional<Instant> initiation_sent;
  Duration retry_jitter{};
  // Any authenticated packet (data, keepalive or handshake) sent or received.
  Instant last_sent{};
  std::optional<Instant> last_received;
  // Data was received and nothing has been sent since: a keepalive is owed from then on.
  std::optional<Instant> keepalive_owed_since;
  // Data was sent and nothing has been received since.
  std::optional<Instant> unanswered_since;
  // A rekey was asked for by the send or receive path (they cannot send it themselves).
  bool rekey_wanted = false;
  // The last completed handshake, which also starts the wipe countdown.
  std::optional<Instant> last_handshake;
  std::optional<Duration> last_rtt;
  std::optional<Instant> response_sent;  // responder side: to time the confirmation
};

}  // namespace tarnwick_core::wireguard
