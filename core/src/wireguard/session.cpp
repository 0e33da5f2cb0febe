/*
 * Runs one peer's session: seals outgoing packets, answers received datagrams and keeps the
 * handshake and keepalive timers. Outgoing packets are sealed under the current keypair, or the
 * latest one is held while a handshake runs. Received data is opened in one call, or in two halves
 * around PendingOpen::run(), and both ways end in accept_data(). A slot filled as initiator
 * becomes current_ at once; one filled as responder waits in next_ until a message arrives under
 * it. The message paths record times and wishes in timers_, and run_timers() acts on them.
 */
#include "wireguard/session.hpp"

#include <algorithm>
#include <cstring>

#include "crypto/random.hpp"
#include "wireguard/messages.hpp"

namespace tarnwick_core::wireguard {
namespace {

// The sender's address as the cookie covers it: the 4 or 16 address bytes, or nothing for a
// relayed datagram (all of which then share one cookie).
struct SourceBytes {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> span() const { return {bytes.data(), size}; }
};

SourceBytes source_bytes(const std::optional<boost::asio::ip::address>& source) {
  SourceBytes s;
  if (!source) return s;
  if (source->is_v4()) {
    const auto b = source->to_v4().to_bytes();
    std::copy(b.begin(), b.end(), s.bytes.begin());
    s.size = 4;
  } else {
    s.bytes = source->to_v6().to_bytes();
    s.size = 16;
  }
  return s;
}

Duration random_jitter() {
  std::uint32_t r = 0;
  crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
  // Gives 0 up to one less than the maximum's count, in milliseconds, so the maximum must not be
  // zero.
  return std::chrono::milliseconds(r % kRekeyTimeoutJitterMax.count());
}

std::uint16_t load_be16(const std::uint8_t* p) {
  return std::uint16_t(p[0] << 8 | p[1]);
}

}  // namespace

// cookie_checker_ is built from the public key stored in handshake_, so handshake_ must be
// declared before it in the class: members are initialised in declaration order, whatever order
// this list has.
Session::Session(const crypto::X25519Key& own_private, const crypto::X25519Key& own_public,
                 const crypto::X25519Key& peer_public,
                 const std::optional<crypto::X25519Key>& preshared_key,
                 std::uint16_t persistent_keepalive_secs, std::uint32_t index_base,
                 std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)),
      persistent_keepalive_(persistent_keepalive_secs),
      handshake_(own_private, own_public, peer_public, preshared_key),
      cookie_checker_(handshake_.own_public()),
      cookie_sender_(peer_public),
      slots_(index_base) {
  // The persistent keepalive interval is measured from last_sent, so a new session waits one full
  // interval before its first one.
  timers_.last_sent = clock_->now();
}

std::unique_ptr<Session> new_session(const crypto::X25519Key& own_private,
                                     const crypto::X25519Key& peer_public,
                                     std::uint16_t persistent_keepalive_secs,
                                     std::uint32_t index_base, std::shared_ptr<const Clock> clock) {
  // Deriving the public key costs a curve computation; a caller that already has it can use the
  // other overload, which takes the pair as given.
  return new_session(own_private, crypto::x25519_public_key(own_private), peer_public,
                     persistent_keepalive_secs, index_base, std::move(clock));
}

std::unique_ptr<Session> new_session(const crypto::X25519Key& own_private,
                                     const crypto::X25519Key& own_public,
                                     const crypto::X25519Key& peer_public,
                                     std::uint16_t persistent_keepalive_secs,
                                     std::uint32_t index_base, std::shared_ptr<const Clock> clock) {
  return std::make_unique<Session>(own_private, own_public, peer_public, std::nullopt,
                                   persistent_keepalive_secs, index_base, std::move(clock));
}

// Rounds up to a multiple of 16, but not past the MTU, and never below the packet itself. With an
// MTU of 1420, 100 bytes become 112, 1415 become 1420 rather than 1424, and 1500 stay 1500. An MTU
// of 0 means no cap, and an empty packet stays empty.
std::size_t padded_size(std::size_t packet, std::size_t mtu) {
  const std::size_t padded = (packet + 15) / 16 * 16;
  if (mtu == 0) return padded;
  return std::max(packet, std::min(padded, mtu));
}

Keypair* Session::sending_keypair(Instant now) {
  // A keypair waiting in next_ is not considered: the peer has not yet shown that it holds those
  // keys.
  if (!current_) return nullptr;
  Keypair& kp = slots_.at(*current_);
  if (!kp.in_use || now - kp.created >= kRejectAfterTime ||
      kp.send_counter >= ReplayWindow::kRejectAfterMessages)
    return nullptr;
  return &kp;
}

SessionResult Session::encapsulate(std::span<const std::uint8_t> packet,
                                   std::span<std::uint8_t> out) {
  wake_timers();
  const Instant now = clock_->now();
  if (Keypair* kp = sending_keypair(now)) return seal_transport(*kp, packet, out, now);
  // Held before the handshake starts, so that the packet can be the first message under the new
  // keys. If an attempt is already running, the call returns done and the packet simply waits.
  hold(packet);
  return initiate_handshake(out, false);
}

SessionResult Session::encapsulate(std::span<const std::uint8_t> packet,
                                   std::span<std::uint8_t> out, PendingSeal& pending) {
  wake_timers();
  // Cleared first, because this call may end with an initiation in `out` or an error; run() then
  // has nothing to seal and returns true.
  pending.armed = false;
  const Instant now = clock_->now();
  if (Keypair* kp = sending_keypair(now)) return seal_transport(*kp, packet, out, now, &pending);
  hold(packet);
  return initiate_handshake(out, false);
}

bool PendingSeal::run() {
  if (!armed) return true;
  // Disarmed before sealing, so a second run() cannot seal again under the same key and counter.
  armed = false;
  // `body` spans the padded plaintext and the room for the tag behind it, and is encrypted in
  // place.
  const std::size_t plain = body.size() - crypto::kAeadTagSize;
  const bool sealed = key.seal(counter, body.first(plain), body);
  key.clear();
  return sealed;
}

bool PendingOpen::run() {
  // Decrypts over the ciphertext. begin_open() has checked the minimum size, so taking off the tag
  // cannot underflow, and the stored result is what finish_open() goes by.
  opened = key.open(counter, sealed, sealed.first(sealed.size() - crypto::kAeadTagSize));
  key.clear();
  return opened;
}

void Session::hold(std::span<const std::uint8_t> packet) {
  // An oversized packet is dropped without an error and leaves an earlier held one in place.
  // Otherwise the newest packet replaces the older, as there is room for one.
  if (packet.size() > kMaxHeldPacket) return;
  // Reserved at the first packet held, once per session: most peers of a large mesh never
  // see one, and the space would be idle memory for each of them.
  if (held_.capacity() < kMaxHeldPacket) held_.reserve(kMaxHeldPacket);
  held_.assign(packet.begin(), packet.end());  // within the reserved capacity
  has_held_ = true;
}

SessionResult Session::seal_transport(Keypair& kp, std::span<const std::uint8_t> packet,
                                      std::span<std::uint8_t> out, Instant now,
                                      PendingSeal* pending) {
  const std::size_t padded = padded_size(packet.size(), mtu_);
  // A 100-byte packet padded to 112 needs 16 + 112 + 16 = 144 bytes. Both checks come before the
  // counter is taken, so a refused call uses none up.
  const std::size_t total = kDataHeaderSize + padded + crypto::kAeadTagSize;
  if (out.size() < total) return SessionResult::err(ErrorKind::BufferTooSmall);
  if (kp.send_counter >= ReplayWindow::kRejectAfterMessages)
    return SessionResult::err(ErrorKind::CounterExhausted);
  // Taken before sealing and not given back if that fails: a counter must not serve twice under
  // one key. It also fixes the numbering of deferred seals, whatever order they run in.
  const std::uint64_t counter = kp.send_counter++;
  std::uint8_t* p = out.data();
  store_le32(p, kTypeData);
  store_le32(p + kDataReceiver, kp.remote_index);
  store_le64(p + kDataCounter, counter);
  // A packet read where its message goes (the TUN reader's) is sealed where it lies.
  if (!packet.empty() && packet.data() != p + kDataHeaderSize)
    std::memmove(p + kDataHeaderSize, packet.data(), packet.size());
  // Must follow the move, since the source packet may overlap this part of `out`. Without it,
  // whatever the buffer held before would be sent as padding.
  std::memset(p + kDataHeaderSize + packet.size(), 0, padded - packet.size());
  const auto body = out.subspan(kDataHeaderSize, padded + crypto::kAeadTagSize);
  if (pending != nullptr) {
    pending->key = kp.send;
    pending->counter = counter;
    // This refers to the caller's `out`, which must stay valid and unchanged until run() has
    // sealed it. The timers below already treat the message as sent.
    pending->body = body;
    pending->armed = true;
  } else if (!kp.send.seal(counter, body.first(padded), body)) {
    return SessionResult::err(ErrorKind::BufferTooSmall);
  }

  timers_.last_sent = now;
  // Any transport message tells the peer we are alive, so no separate keepalive is owed now.
  timers_.keepalive_owed_since.reset();
  // Keeps the time of the first unanswered packet; later ones must not push it forward, or a
  // steady sender would never notice a silent peer. Keepalives are left out because they call for
  // no answer.
  if (!packet.empty() && !timers_.unanswered_since) timers_.unanswered_since = now;
  // Only the initiator renews by age, so the two sides do not both start a handshake.
  if ((kp.initiator && now - kp.created >= kRekeyAfterTime) || counter >= kRekeyAfterMessages)
    timers_.rekey_wanted = true;
  return SessionResult::network(out.first(total));
}

SessionResult Session::initiate_handshake(std::span<std::uint8_t> out, bool force_resend) {
  wake_timers();
  const Instant now = clock_->now();
  // Unless forced, one attempt runs at a time and initiations stay kRekeyTimeout apart.
  // initiation_sent outlives a completed handshake, so the spacing also holds between attempts;
  // retries within an attempt come from run_timers().
  if (!force_resend) {
    if (timers_.attempt_started) return SessionResult::done();
    if (timers_.initiation_sent && now - *timers_.initiation_sent < kRekeyTimeout)
      return SessionResult::done();
  }
  return write_initiation(out, now);
}

SessionResult Session::write_initiation(std::span<std::uint8_t> out, Instant now) {
  // Both checks precede any change of state, so a failed call neither reserves a slot nor starts
  // an attempt.
  if (out.size() < kInitiationSize) return SessionResult::err(ErrorKind::BufferTooSmall);
  if (!handshake_.usable()) return SessionResult::err(ErrorKind::InvalidPublicKey);
  // Retries reuse the slot reserved by the first initiation, and with it the same local index. The
  // current and next slots are kept out because their keys are still needed.
  if (!pending_slot_) pending_slot_ = slots_.take_slot({current_, next_});
  // Stays at the first initiation across retries, since the limit kRekeyAttemptTime covers the
  // whole attempt.
  if (!timers_.attempt_started) timers_.attempt_started = now;
  const auto msg = out.first<kInitiationSize>();
  handshake_.write_initiation(slots_.index_of(*pending_slot_), clock_->wall_now(), msg);
  // The MACs are computed over the finished message, so they must come after it is written.
  cookie_sender_.add_macs(msg, now);
  timers_.initiation_sent = now;
  timers_.retry_jitter = random_jitter();
  timers_.last_sent = now;
  timers_.rekey_wanted = false;
  return SessionResult::network(msg);
}

SessionResult Session::decapsulate(const std::optional<boost::asio::ip::address>& source,
                                   std::span<const std::uint8_t> datagram,
                                   std::span<std::uint8_t> out) {
  wake_timers();
  if (datagram.size() < 4) return SessionResult::err(ErrorKind::InvalidPacket);
  const Instant now = clock_->now();
  const SourceBytes src = source_bytes(source);
  // The type is compared as a whole 32-bit word, so a message with type 1 in its first byte but
  // anything other than zero in the next three is refused. Handshake and cookie messages must
  // match their size exactly; a mismatch breaks out to the same InvalidPacket.
  switch (load_le32(datagram.data())) {
    case kTypeInitiation:
      if (datagram.size() != kInitiationSize) break;
      return on_initiation(src.span(), datagram, out, now);
    case kTypeResponse:
      if (datagram.size() != kResponseSize) break;
      return on_response(src.span(), datagram, out, now);
    case kTypeCookieReply:
      if (datagram.size() != kCookieReplySize) break;
      return on_cookie_reply(datagram, now);
    case kTypeData:
      if (datagram.size() < kDataMinSize) break;
      return on_data(datagram, out, now);
    default:
      break;
  }
  return SessionResult::err(ErrorKind::InvalidPacket);
}

bool Session::cookie_demanded(std::span<const std::uint8_t> source,
                              std::span<const std::uint8_t> msg, Instant now) {
  // The callers have verified mac1 by now, so datagrams that fail it do not count towards the
  // load. mac2 is looked at only when record() returns true.
  if (!load_.record(now)) return false;
  return !cookie_checker_.mac2_valid(msg, source, now);
}

SessionResult Session::write_cookie_reply(std::span<const std::uint8_t> source,
                                          std::span<const std::uint8_t> msg, std::uint32_t sender,
                                          std::span<std::uint8_t> out, Instant now) {
  if (out.size() < kCookieReplySize) return SessionResult::err(ErrorKind::BufferTooSmall);
  cookie_checker_.write_reply(msg, sender, source, now, out.first<kCookieReplySize>());
  return SessionResult::network(out.first(kCookieReplySize));
}

SessionResult Session::on_initiation(std::span<const std::uint8_t> source,
                                     std::span<const std::uint8_t> msg, std::span<std::uint8_t> out,
                                     Instant now) {
  // MAC1 first: a message not meant for us costs one keyed hash and no Diffie-Hellman.
  if (!cookie_checker_.mac1_valid(msg)) return SessionResult::err(ErrorKind::InvalidMac);
  // A cookie reply takes the place of the handshake: the initiation is not read, and no
  // Diffie-Hellman is done for it.
  if (cookie_demanded(source, msg, now))
    return write_cookie_reply(source, msg, load_le32(msg.data() + kInitSender), out, now);
  // Must come before the read, which records the initiation's timestamp: failing for lack of room
  // afterwards would leave the same message refused as a replay.
  if (out.size() < kResponseSize) return SessionResult::err(ErrorKind::BufferTooSmall);
  if (auto e = handshake_.read_initiation(msg.first<kInitiationSize>(), now))
    return SessionResult::err(*e);

  // The reserved pending slot is kept out too, or a response to our own initiation would land on
  // keys just installed here. Older slots go on receiving until the round robin reuses them.
  const std::size_t slot = slots_.take_slot({current_, next_, pending_slot_});
  const std::uint32_t index = slots_.index_of(slot);
  TransportKeys keys;
  const auto reply = out.first<kResponseSize>();
  handshake_.write_response(index, reply, keys);
  cookie_sender_.add_macs(reply, now);
  slots_.at(slot).install(keys, index, false, now);
  // Not used for sending until the initiator's first message proves it has the keys too.
  next_ = slot;
  // Lets on_cookie_reply() recognise a cookie sent in answer to this response.
  last_response_index_ = index;
  timers_.last_handshake = now;
  timers_.response_sent = now;
  timers_.last_sent = now;
  timers_.last_received = now;
  return SessionResult::network(reply);
}

SessionResult Session::on_response(std::span<const std::uint8_t> source,
                                   std::span<const std::uint8_t> msg, std::span<std::uint8_t> out,
                                   Instant now) {
  if (!cookie_checker_.mac1_valid(msg)) return SessionResult::err(ErrorKind::InvalidMac);
  if (cookie_demanded(source, msg, now))
    return write_cookie_reply(source, msg, load_le32(msg.data() + kRespSender), out, now);
  const std::uint32_t receiver = load_le32(msg.data() + kRespReceiver);
  // The pending test is needed beside the comparison: pending_index() is 0 when nothing is
  // pending, which a receiver field of 0 would match. The whole check comes before the read, so a
  // stray response costs no Diffie-Hellman.
  if (!handshake_.initiation_pending() || !pending_slot_ || receiver != handshake_.pending_index())
    return SessionResult::err(ErrorKind::UnexpectedResponse);
  TransportKeys keys;
  if (auto e = handshake_.read_response(msg.first<kResponseSize>(), now, keys))
    return SessionResult::err(*e);

  const std::size_t slot = *pending_slot_;
  slots_.at(slot).install(keys, receiver, true, now);
  // The response proves that the peer has the keys, so they are used for sending at once. A
  // keypair still waiting in next_ is passed over, though its slot can still receive.
  current_ = slot;
  next_.reset();
  pending_slot_.reset();
  // Measured from the latest initiation, not from the start of the attempt, so time spent on lost
  // tries is not counted.
  if (timers_.initiation_sent) timers_.last_rtt = now - *timers_.initiation_sent;
  timers_.attempt_started.reset();
  timers_.last_handshake = now;
  timers_.last_received = now;
  timers_.unanswered_since.reset();
  timers_.rekey_wanted = false;
  return send_confirmation(out, now);
}

// The initiator must speak first under new keys; the held packet does that, or a keepalive.
SessionResult Session::send_confirmation(std::span<std::uint8_t> out, Instant now) {
  Keypair& kp = slots_.at(*current_);
  if (has_held_) {
    has_held_ = false;
    return seal_transport(kp, held_, out, now);
  }
  // An empty packet needs no padding, which makes a keepalive 16 + 0 + 16 = 32 bytes, the smallest
  // data message accepted.
  return seal_transport(kp, {}, out, now);
}

SessionResult Session::on_cookie_reply(std::span<const std::uint8_t> msg, Instant now) {
  const std::uint32_t receiver = load_le32(msg.data() + kCookieReceiver);
  const bool answers_initiation =
      handshake_.initiation_pending() && receiver == handshake_.pending_index();
  const bool answers_response = last_response_index_ && receiver == *last_response_index_;
  // A cookie is taken only for a message we sent: the initiation still pending or the last
  // response written.
  if (!answers_initiation && !answers_response) return SessionResult::err(ErrorKind::UnknownIndex);
  if (auto e = cookie_sender_.consume_reply(msg.first<kCookieReplySize>(), now))
    return SessionResult::err(*e);
  // The cookie is used from the next retry on; the retry timer paces it.
  return SessionResult::done();
}

Keypair* Session::data_keypair(std::uint32_t receiver, std::uint64_t counter, Instant now,
                               ErrorKind& error) {
  // Nothing is changed here, as the message has not been authenticated yet; the counter is tested
  // but not recorded. `error` is set only when null is returned.
  Keypair* kp = slots_.find(receiver);
  if (kp == nullptr) {
    error = ErrorKind::UnknownIndex;
  } else if (now - kp->created >= kRejectAfterTime) {
    error = ErrorKind::ExpiredKeypair;
  } else if (!kp->replay.check(counter)) {
    error = ErrorKind::ReplayedCounter;
  } else {
    return kp;
  }
  return nullptr;
}

SessionResult Session::on_data(std::span<const std::uint8_t> msg, std::span<std::uint8_t> out,
                               Instant now) {
  const std::uint32_t receiver = load_le32(msg.data() + kDataReceiver);
  const std::uint64_t counter = load_le64(msg.data() + kDataCounter);
  ErrorKind error{};
  Keypair* kp = data_keypair(receiver, counter, now, error);
  if (kp == nullptr) return SessionResult::err(error);
  const auto sealed = msg.subspan(kDataHeaderSize);
  const std::size_t len = sealed.size() - crypto::kAeadTagSize;
  if (out.size() < len) return SessionResult::err(ErrorKind::BufferTooSmall);
  // Only a message that opens reaches accept_data(); otherwise a forged one could move the replay
  // window and make genuine counters look too old.
  if (!kp->receive.open(counter, sealed, out.first(len)))
    return SessionResult::err(ErrorKind::DecryptionFailed);
  return accept_data(*kp, receiver, counter, out.first(len), now);
}

SessionResult Session::begin_open(std::span<std::uint8_t> datagram, PendingOpen& pending,
                                  Instant now) {
  wake_timers();
  // Reset first, so that a failure here cannot leave an earlier message's success for
  // finish_open() to find.
  pending.opened = false;
  if (datagram.size() < kDataMinSize || load_le32(datagram.data()) != kTypeData)
    return SessionResult::err(ErrorKind::InvalidPacket);
  const std::uint32_t receiver = load_le32(datagram.data() + kDataReceiver);
  const std::uint64_t counter = load_le64(datagram.data() + kDataCounter);
  ErrorKind error{};
  Keypair* kp = data_keypair(receiver, counter, now, error);
  if (kp == nullptr) return SessionResult::err(error);
  pending.key = kp->receive;
  pending.key_id = kp->receive.id();
  pending.receiver = receiver;
  pending.counter = counter;
  // This refers to the datagram, and the packet later returned lies in the same bytes, so the
  // buffer must outlive finish_open() and the use of its result.
  pending.sealed = datagram.subspan(kDataHeaderSize);
  return SessionResult::done();
}

SessionResult Session::finish_open(const PendingOpen& pending, Instant now) {
  wake_timers();
  if (!pending.opened) return SessionResult::err(ErrorKind::DecryptionFailed);
  // Checked again: an earlier message of the same batch may have taken the counter, and the
  // keypair may have gone since the first half.
  ErrorKind error{};
  Keypair* kp = data_keypair(pending.receiver, pending.counter, now, error);
  if (kp == nullptr) return SessionResult::err(error);
  // A re-keyed slot has the same local index as before, so the index alone cannot show that the
  // keys changed in between. The id noted by begin_open() does.
  if (kp->receive.id() != pending.key_id) return SessionResult::err(ErrorKind::UnknownIndex);
  const std::size_t len = pending.sealed.size() - crypto::kAeadTagSize;
  return accept_data(*kp, pending.receiver, pending.counter, pending.sealed.first(len), now);
}

SessionResult Session::accept_data(Keypair& kp, std::uint32_t receiver, std::uint64_t counter,
                                   std::span<std::uint8_t> plain, Instant now) {
  // The result can be ignored: both callers got the keypair through data_keypair(), which has
  // already checked this counter.
  kp.replay.accept(counter);
  ++kp.received;

  const std::size_t slot = *slots_.slot_of(receiver);
  // The first message that authenticates under a waiting keypair, even a keepalive, makes it the
  // one to send with. The keypair it replaces stays in its slot for messages still on their way.
  if (next_ && *next_ == slot) {
    current_ = next_;
    next_.reset();
    if (timers_.response_sent) timers_.last_rtt = now - *timers_.response_sent;
    timers_.response_sent.reset();
  }
  timers_.last_received = now;
  timers_.unanswered_since.reset();
  // Covers an initiator that mostly receives and so would rarely reach the age check in
  // seal_transport().
  if (current_ && *current_ == slot && kp.initiator && now - kp.created >= kRekeyOnReceiveAge)
    timers_.rekey_wanted = true;
  const std::size_t len = plain.size();
  // Returns before a keepalive is owed; otherwise two idle peers would answer each other's
  // keepalives forever.
  if (len == 0) return SessionResult::done();  // keepalive

  if (!timers_.keepalive_owed_since) timers_.keepalive_owed_since = now;
  SessionResult r;
  const std::uint8_t* p = plain.data();
  if (p[0] >> 4 == 4 && len >= 20) {
    // The IP length strips the padding: 112 bytes of plaintext whose header says 100 yield a
    // 100-byte packet. A length beyond the plaintext is refused, as it would reach outside the
    // buffer.
    const std::size_t total = load_be16(p + 2);
    if (total < 20 || total > len) return SessionResult::err(ErrorKind::InvalidTunnelPacket);
    boost::asio::ip::address_v4::bytes_type a;
    std::memcpy(a.data(), p + 12, 4);
    r.type = SessionResult::Type::WriteToTunnelV4;
    r.bytes = plain.first(total);
    r.source = boost::asio::ip::address_v4(a);
    return r;
  }
  if (p[0] >> 4 == 6 && len >= 40) {
    // IPv6 states the payload alone, so its fixed 40-byte header is added: a field of 60 means 100
    // bytes.
    const std::size_t total = 40 + std::size_t{load_be16(p + 4)};
    if (total > len) return SessionResult::err(ErrorKind::InvalidTunnelPacket);
    boost::asio::ip::address_v6::bytes_type a;
    std::memcpy(a.data(), p + 8, 16);
    r.type = SessionResult::Type::WriteToTunnelV6;
    r.bytes = plain.first(total);
    r.source = boost::asio::ip::address_v6(a);
    return r;
  }
  return SessionResult::err(ErrorKind::InvalidTunnelPacket);
}

SessionResult Session::tick_timers(std::span<std::uint8_t> out) {
  const Instant now = clock_->now();
  SessionResult result = run_timers(out, now);
  // run_timers() does at most one thing per call, so after any result but Done more may be waiting
  // and the session is marked due at once. The relaxed store publishes this value alone and orders
  // no other session state.
  timers_due_.store(result.type == SessionResult::Type::Done
                        ? next_timer_event().time_since_epoch().count()
                        : kDueNow,
                    std::memory_order_relaxed);
  return result;
}

// Mirrors the conditions of run_timers() and must change with them. A time that is too early costs
// one idle pass, but one that is too late delays the timer. Instant::min() means due now,
// Instant::max() nothing to wait for.
Instant Session::next_timer_event() const {
  Instant due = Instant::max();
  const auto at = [&due](Instant when) { due = std::min(due, when); };
  if (timers_.last_handshake) at(*timers_.last_handshake + kWipeAfterTime);
  if (timers_.attempt_started) {
    // write_initiation() sets initiation_sent whenever it starts an attempt, and wipe() clears
    // both, so the dereference holds.
    at(*timers_.initiation_sent + kRekeyTimeout + timers_.retry_jitter);
  } else {
    const Instant may_send =
        timers_.initiation_sent ? *timers_.initiation_sent + kRekeyTimeout : Instant::min();
    if (timers_.rekey_wanted) at(may_send);
    // Both the silence and the spacing between initiations must have run out, hence the later of
    // the two.
    if (timers_.unanswered_since)
      at(std::max(may_send, *timers_.unanswered_since + kKeepaliveTimeout + kRekeyTimeout));
  }
  // A held packet goes as soon as there are keys; looked at every tick while it waits.
  if (has_held_) at(Instant::min());
  if (timers_.keepalive_owed_since) at(*timers_.keepalive_owed_since + kKeepaliveTimeout);
  if (persistent_keepalive_.count() > 0) at(timers_.last_sent + persistent_keepalive_);
  return due;
}

SessionResult Session::run_timers(std::span<std::uint8_t> out, Instant now) {
  if (timers_.last_handshake && now - *timers_.last_handshake >= kWipeAfterTime) {
    // This also clears last_handshake, so the expiry is reported once and not on every tick.
    wipe(now);
    return SessionResult::err(ErrorKind::ConnectionExpired);
  }

  if (timers_.attempt_started) {
    if (now - *timers_.initiation_sent >= kRekeyTimeout + timers_.retry_jitter) {
      // The wait before a retry counts from the latest initiation, the limit for giving up from
      // the first.
      if (now - *timers_.attempt_started < kRekeyAttemptTime) return write_initiation(out, now);
      // Giving up: the held packet goes with the attempt; traffic or the keepalive timer
      // will start a new one.
      handshake_.abandon_initiation();
      pending_slot_.reset();
      timers_.attempt_started.reset();
      has_held_ = false;
    }
  } else {
    const bool silent_peer = timers_.unanswered_since &&
                             now - *timers_.unanswered_since >= kKeepaliveTimeout + kRekeyTimeout;
    const bool may_send =
        !timers_.initiation_sent || now - *timers_.initiation_sent >= kRekeyTimeout;
    if ((timers_.rekey_wanted || silent_peer) && may_send) {
      // Cleared so that silence is counted afresh from the next packet sent; from here on the
      // attempt has its own retry timer.
      timers_.unanswered_since.reset();
      return write_initiation(out, now);
    }
  }

  Keypair* kp = sending_keypair(now);
  // Reached when keys arrived by answering the peer's initiation, a path that does not send the
  // held packet itself.
  if (has_held_ && kp != nullptr) {
    has_held_ = false;
    return seal_transport(*kp, held_, out, now);
  }
  if (kp != nullptr && timers_.keepalive_owed_since &&
      now - *timers_.keepalive_owed_since >= kKeepaliveTimeout)
    return seal_transport(*kp, {}, out, now);
  if (persistent_keepalive_.count() > 0 && now - timers_.last_sent >= persistent_keepalive_) {
    if (kp != nullptr) return seal_transport(*kp, {}, out, now);
    // With no usable keys, a persistent keepalive turns into a new handshake, whose first message
    // under the new keys does its work.
    if (!timers_.attempt_started) return initiate_handshake(out, false);
  }
  return SessionResult::done();
}

void Session::wipe(Instant now) {
  slots_.wipe_all();
  // Drops only the pending initiation. The newest accepted timestamp stays in handshake_, so old
  // initiations are still refused after a wipe.
  handshake_.abandon_initiation();
  current_.reset();
  next_.reset();
  pending_slot_.reset();
  last_response_index_.reset();
  has_held_ = false;
  timers_ = TimerState{};
  timers_.last_sent = now;
}

SessionStats Session::stats() const {
  SessionStats s;
  const Instant now = clock_->now();
  if (timers_.last_handshake) s.since_last_handshake = now - *timers_.last_handshake;
  if (timers_.last_rtt)
    s.rtt = std::chrono::duration_cast<std::chrono::milliseconds>(*timers_.last_rtt);
  // Falls back to the keypair waiting for its first message and then to 0, so slot 0 does not by
  // itself mean that there are keys.
  s.current_slot = current_.value_or(next_.value_or(0));
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    const Keypair& k = slots_.at(i);
    if (k.in_use) s.slots[i] = SlotStats{k.replay.next_expected(), k.received};
  }
  return s;
}

}  // namespace tarnwick_core::wireguard
