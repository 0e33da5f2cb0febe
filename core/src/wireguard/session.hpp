// One WireGuard session with one peer: the handshake, the transport keypairs in their eight
// slots, cookies, the replay windows and the timers, behind five calls that each answer
// with one SessionResult. A session is not thread-safe; its owner serialises the calls.
//
// Packets to send before the session has keys: the most recent one is held (one packet,
// in a buffer allocated with the session) while a handshake is started, and goes out as
// soon as keys exist: as the confirming message when our initiation is answered, or at the
// next timer tick otherwise. Older packets of that wait are dropped: the caller gets one
// result per call and never calls back to drain a queue, and higher layers retransmit.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "crypto/x25519.hpp"
#include "wireguard/clock.hpp"
#include "wireguard/cookie.hpp"
#include "wireguard/errors.hpp"
#include "wireguard/handshake.hpp"
#include "wireguard/keypair.hpp"
#include "wireguard/timers.hpp"

namespace tarnwick_core::wireguard {

// Receive counters of one slot, for the loss estimate.
struct SlotStats {
  std::uint64_t next_expected = 0;  // the counter the peer is expected to use next
  std::uint64_t received = 0;       // messages that authenticated
};

struct SessionStats {
  // Since the last completed handshake; none when the session holds no keys.
  std::optional<Duration> since_last_handshake;
  // Round trip of the last handshake (initiation to response, or response to the first
  // message under the new keys).
  std::optional<std::chrono::milliseconds> rtt;
  // The slot of the keypair used for sending (the starting point of the loss estimate).
  std::size_t current_slot = 0;
  std::array<std::optional<SlotStats>, kSlotCount> slots;
};

class Session {
 public:
  // Largest IP packet held while waiting for keys.
  static constexpr std::size_t kMaxHeldPacket = 2048;

  Session(const crypto::X25519Key& own_private, const crypto::X25519Key& peer_public,
          const std::optional<crypto::X25519Key>& preshared_key,
          std::uint16_t persistent_keepalive_secs, std::uint32_t index_base,
          std::shared_ptr<const Clock> clock);

  SessionResult encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);
  // `source` is the sender's address, absent for datagrams that came through a relay.
  SessionResult decapsulate(const std::optional<boost::asio::ip::address>& source,
                            std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out);
  // A new initiation; declined (Done) while one is under way unless `force_resend`.
  SessionResult initiate_handshake(std::span<std::uint8_t> out, bool force_resend);
  SessionResult tick_timers(std::span<std::uint8_t> out);

  SessionStats stats() const;

  const crypto::X25519Key& peer_public() const { return handshake_.peer_public(); }

 private:
  SessionResult write_initiation(std::span<std::uint8_t> out, Instant now);
  SessionResult seal_transport(Keypair& kp, std::span<const std::uint8_t> packet,
                               std::span<std::uint8_t> out, Instant now);
  SessionResult send_confirmation(std::span<std::uint8_t> out, Instant now);
  Keypair* sending_keypair(Instant now);

  SessionResult on_initiation(std::span<const std::uint8_t> source,
                              std::span<const std::uint8_t> msg, std::span<std::uint8_t> out,
                              Instant now);
  SessionResult on_response(std::span<const std::uint8_t> source, std::span<const std::uint8_t> msg,
                            std::span<std::uint8_t> out, Instant now);
  SessionResult on_cookie_reply(std::span<const std::uint8_t> msg, Instant now);
  SessionResult on_data(std::span<const std::uint8_t> msg, std::span<std::uint8_t> out,
                        Instant now);
  bool cookie_demanded(std::span<const std::uint8_t> source, std::span<const std::uint8_t> msg,
                       Instant now);
  SessionResult write_cookie_reply(std::span<const std::uint8_t> source,
                                   std::span<const std::uint8_t> msg, std::uint32_t sender,
                                   std::span<std::uint8_t> out, Instant now);
  void hold(std::span<const std::uint8_t> packet);
  void wipe(Instant now);

  std::shared_ptr<const Clock> clock_;
  std::chrono::seconds persistent_keepalive_;
  Handshake handshake_;
  CookieChecker cookie_checker_;
  CookieSender cookie_sender_;
  LoadMeter load_;
  SessionSlots slots_;
  std::optional<std::size_t> current_;  // the keypair we send with
  std::optional<std::size_t> next_;     // responder keys not yet confirmed by the initiator
  std::optional<std::size_t> pending_slot_;
  std::optional<std::uint32_t> last_response_index_;  // for cookie replies to our response
  TimerState timers_;
  std::vector<std::uint8_t> held_;  // capacity kMaxHeldPacket, reserved at the first hold
  bool has_held_ = false;
};

// The operation named by the data plane: a session for one peer, without a preshared key.
std::unique_ptr<Session> new_session(const crypto::X25519Key& own_private,
                                     const crypto::X25519Key& peer_public,
                                     std::uint16_t persistent_keepalive_secs,
                                     std::uint32_t index_base,
                                     std::shared_ptr<const Clock> clock = system_clock());

}  // namespace tarnwick_core::wireguard
