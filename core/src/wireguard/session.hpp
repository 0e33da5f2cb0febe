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
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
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

// The seal of one transport message, left by encapsulate to its caller so that it can run on
// another thread: the header and the padded plaintext are written, and the datagram may leave
// only once run() has returned true. It holds its own copy of the key, so it stays valid
// whatever the session does meanwhile; run() wipes that copy.
struct PendingSeal {
  crypto::CounterAead key;
  std::uint64_t counter = 0;
  std::span<std::uint8_t> body;  // the padded plaintext, then room for the tag
  bool armed = false;            // false: nothing to seal (not transport data, or sealed)

  bool run();
};

// The opening of one transport message between Session::begin_open and finish_open, which
// may run on another thread: in place, in the datagram's own buffer. It holds its own copy
// of the key; run() wipes it.
struct PendingOpen {
  crypto::CounterAead key;
  std::uint64_t key_id = 0;  // kept after run(): finish_open checks the keypair still has it
  std::uint32_t receiver = 0;
  std::uint64_t counter = 0;
  std::span<std::uint8_t> sealed;  // ciphertext and tag, in the datagram
  bool opened = false;

  bool run();
};

class Session {
 public:
  // Largest IP packet held while waiting for keys.
  static constexpr std::size_t kMaxHeldPacket = 2048;

  // `own_public` is `own_private`'s public key.
  Session(const crypto::X25519Key& own_private, const crypto::X25519Key& own_public,
          const crypto::X25519Key& peer_public,
          const std::optional<crypto::X25519Key>& preshared_key,
          std::uint16_t persistent_keepalive_secs, std::uint32_t index_base,
          std::shared_ptr<const Clock> clock);

  SessionResult encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);
  // The same, except that a transport message is left unsealed, its seal in `pending`: the
  // counter is taken and the timers run now, so messages leave in the order of these calls
  // while their seals run anywhere. Messages the session makes itself (a handshake, a held
  // packet) come back sealed, with `pending` disarmed.
  SessionResult encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out,
                            PendingSeal& pending);
  // `source` is the sender's address, absent for datagrams that came through a relay.
  SessionResult decapsulate(const std::optional<boost::asio::ip::address>& source,
                            std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out);
  // A new initiation; declined (Done) while one is under way unless `force_resend`.
  // Transport data in two halves around an opening that may run on another thread. The
  // first checks what needs the session (receiver index, the keypair's age, the replay
  // window) and answers Done with `pending` filled, or Err. The second, called in the order
  // the datagrams arrived, takes the opened message through the replay window and the
  // timers and answers as decapsulate does, the packet lying in the datagram's buffer.
  SessionResult begin_open(std::span<std::uint8_t> datagram, PendingOpen& pending) {
    return begin_open(datagram, pending, now());
  }
  SessionResult finish_open(const PendingOpen& pending) { return finish_open(pending, now()); }
  // The same at `now`, read once (with now()) for a run of messages instead of per message.
  SessionResult begin_open(std::span<std::uint8_t> datagram, PendingOpen& pending, Instant now);
  SessionResult finish_open(const PendingOpen& pending, Instant now);
  Instant now() const { return clock_->now(); }
  SessionResult initiate_handshake(std::span<std::uint8_t> out, bool force_resend);
  SessionResult tick_timers(std::span<std::uint8_t> out);
  // Whether tick_timers would do nothing now: it found nothing due last time, the time it
  // named has not come, and no other call has changed the session since. Read without the
  // session's lock, so that a timer task with thousands of idle peers passes over them without
  // taking one; a call racing with it is seen at the next tick.
  bool timers_idle() const {
    return clock_->now().time_since_epoch().count() < timers_due_.load(std::memory_order_relaxed);
  }

  SessionStats stats() const;

  const crypto::X25519Key& peer_public() const { return handshake_.peer_public(); }

  // The MTU of the tunnel the packets come from: transport data is padded to a multiple of 16
  // bytes but never beyond it, so that a full packet's datagram is no larger than the tunnel's
  // MTU promises the path. 0 (the default): padded to 16 whatever the size.
  void set_mtu(std::uint16_t mtu) { mtu_ = mtu; }

 private:
  SessionResult write_initiation(std::span<std::uint8_t> out, Instant now);
  // tick_timers' work.
  SessionResult run_timers(std::span<std::uint8_t> out, Instant now);
  SessionResult seal_transport(Keypair& kp, std::span<const std::uint8_t> packet,
                               std::span<std::uint8_t> out, Instant now,
                               PendingSeal* pending = nullptr);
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
  // The keypair transport data under `receiver` is for, when it may still be opened with
  // `counter`; otherwise none and `error` says why.
  Keypair* data_keypair(std::uint32_t receiver, std::uint64_t counter, Instant now,
                        ErrorKind& error);
  // An opened message: the replay window, the timers and the answer for `plain`.
  SessionResult accept_data(Keypair& kp, std::uint32_t receiver, std::uint64_t counter,
                            std::span<std::uint8_t> plain, Instant now);
  bool cookie_demanded(std::span<const std::uint8_t> source, std::span<const std::uint8_t> msg,
                       Instant now);
  SessionResult write_cookie_reply(std::span<const std::uint8_t> source,
                                   std::span<const std::uint8_t> msg, std::uint32_t sender,
                                   std::span<std::uint8_t> out, Instant now);
  void hold(std::span<const std::uint8_t> packet);
  void wipe(Instant now);
  // Every call but tick_timers may make a timer due sooner: the next tick looks again.
  void wake_timers() { timers_due_.store(kDueNow, std::memory_order_relaxed); }
  // The first time at which tick_timers may act, the state staying as it is.
  Instant next_timer_event() const;

  static constexpr Duration::rep kDueNow = std::numeric_limits<Duration::rep>::min();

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
  // next_timer_event() as tick_timers last found it (ticks of the steady clock), or kDueNow.
  std::atomic<Duration::rep> timers_due_{kDueNow};
  std::vector<std::uint8_t> held_;  // capacity kMaxHeldPacket, reserved at the first hold
  bool has_held_ = false;
  std::uint16_t mtu_ = 0;
};

// The size a transport message's plaintext of `packet` bytes is padded to under `mtu` (0: no
// limit): the next multiple of 16, but not past the MTU; a packet already past it is not padded.
std::size_t padded_size(std::size_t packet, std::size_t mtu);

// The operation named by the data plane: a session for one peer, without a preshared key.
std::unique_ptr<Session> new_session(const crypto::X25519Key& own_private,
                                     const crypto::X25519Key& peer_public,
                                     std::uint16_t persistent_keepalive_secs,
                                     std::uint32_t index_base,
                                     std::shared_ptr<const Clock> clock = system_clock());
// The same for a caller that holds this device's public key (`own_public`, which must be
// `own_private`'s): a list of thousands of new peers then derives it not once per peer.
std::unique_ptr<Session> new_session(const crypto::X25519Key& own_private,
                                     const crypto::X25519Key& own_public,
                                     const crypto::X25519Key& peer_public,
                                     std::uint16_t persistent_keepalive_secs,
                                     std::uint32_t index_base,
                                     std::shared_ptr<const Clock> clock = system_clock());

}  // namespace tarnwick_core::wireguard
