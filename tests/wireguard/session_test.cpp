// Two of our sessions talking to each other, with a hand-moved clock.
#include "wireguard/session.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/blake2s.hpp"
#include "crypto/random.hpp"
#include "support/wg_clock.hpp"
#include "wireguard/messages.hpp"

namespace {

using namespace tarnwick_core::wireguard;
namespace tc = tarnwick_core::crypto;
using Bytes = std::vector<std::uint8_t>;
using Type = SessionResult::Type;
using std::chrono::milliseconds;
using std::chrono::seconds;

using FakeClock = tarnwick_test::ManualWgClock;

Bytes ipv4_packet(std::size_t payload, std::uint8_t fill = 0xab) {
  Bytes p(20 + payload, fill);
  p[0] = 0x45;
  p[2] = std::uint8_t((20 + payload) >> 8);
  p[3] = std::uint8_t(20 + payload);
  const std::uint8_t src[] = {10, 0, 0, 1}, dst[] = {10, 0, 0, 2};
  std::memcpy(p.data() + 12, src, 4);
  std::memcpy(p.data() + 16, dst, 4);
  return p;
}

Bytes ipv6_packet(std::size_t payload) {
  Bytes p(40 + payload, 0x11);
  p[0] = 0x60;
  p[4] = std::uint8_t(payload >> 8);
  p[5] = std::uint8_t(payload);
  for (int i = 0; i < 16; ++i) p[8 + i] = std::uint8_t(0xfd + i);
  return p;
}

std::uint32_t msg_type(const Bytes& m) {
  return m.size() >= 4 ? load_le32(m.data()) : 0;
}

const boost::asio::ip::address kAddrA = boost::asio::ip::make_address("192.0.2.1");
const boost::asio::ip::address kAddrB = boost::asio::ip::make_address("192.0.2.2");

// One side of the test: its keys, its session and a buffer for its results.
struct Side {
  tc::X25519Key priv{};
  tc::X25519Key pub{};
  std::unique_ptr<Session> session;
  Bytes buf = Bytes(2048);

  Bytes copy(const SessionResult& r) const { return Bytes(r.bytes.begin(), r.bytes.end()); }
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Side* s : {&a_, &b_}) {
      tc::random_bytes(s->priv);
      s->pub = tc::x25519_public_key(s->priv);
    }
    make_sessions(0);
  }

  void make_sessions(std::uint16_t keepalive) {
    a_.session = new_session(a_.priv, b_.pub, keepalive, 7u << 8, clock_);
    b_.session = new_session(b_.priv, a_.pub, keepalive, 9u << 8, clock_);
  }

  // Data or a handshake message from `from`, fed to `to`; returns `to`'s result.
  SessionResult deliver(Side& to, const boost::asio::ip::address& from_addr, const Bytes& msg) {
    return to.session->decapsulate(from_addr, msg, to.buf);
  }

  // A completes a handshake with B (A initiating). Returns the confirming data message.
  Bytes handshake(Side& init, Side& resp) {
    auto r = init.session->initiate_handshake(init.buf, true);
    EXPECT_EQ(r.type, Type::WriteToNetwork);
    const Bytes initiation = init.copy(r);
    r = deliver(resp, kAddrA, initiation);
    EXPECT_EQ(r.type, Type::WriteToNetwork);
    const Bytes response = resp.copy(r);
    EXPECT_EQ(response.size(), kResponseSize);
    r = deliver(init, kAddrB, response);
    EXPECT_EQ(r.type, Type::WriteToNetwork);
    const Bytes confirm = init.copy(r);
    r = deliver(resp, kAddrA, confirm);
    EXPECT_EQ(r.type, Type::Done);  // the keepalive that confirms the keys
    return confirm;
  }

  Bytes send(Side& from, const Bytes& packet) {
    auto r = from.session->encapsulate(packet, from.buf);
    EXPECT_EQ(r.type, Type::WriteToNetwork);
    return from.copy(r);
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  Side a_, b_;
};

TEST_F(SessionTest, HandshakeThenDataBothWaysInV4AndV6) {
  handshake(a_, b_);
  const Bytes p4 = ipv4_packet(1400);
  const Bytes m = send(a_, p4);
  EXPECT_EQ(msg_type(m), kTypeData);
  EXPECT_EQ(m.size() % 16, 0u);  // padded to 16 bytes
  auto r = deliver(b_, kAddrA, m);
  ASSERT_EQ(r.type, Type::WriteToTunnelV4);
  EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.end()), p4);
  EXPECT_EQ(r.source.to_string(), "10.0.0.1");

  const Bytes p6 = ipv6_packet(33);
  r = deliver(a_, kAddrB, send(b_, p6));
  ASSERT_EQ(r.type, Type::WriteToTunnelV6);
  EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.end()), p6);
  EXPECT_EQ(r.source.to_string(), "fdfe:ff00:102:304:506:708:90a:b0c");
}

// Padding goes to a multiple of 16 but never past the tunnel's MTU: at the default 1420 a full
// packet's datagram is 1420 + 32 bytes, so with its IPv6 and UDP headers it fills a 1500-byte
// link exactly (1424 would not fit). A packet already past the MTU is not padded.
TEST_F(SessionTest, PaddingStopsAtTheTunnelMtu) {
  struct Case {
    std::size_t packet, mtu, datagram;
  };
  const std::vector<Case> cases = {
      {1420, 1420, 1420 + 32}, {1419, 1420, 1420 + 32}, {1409, 1420, 1420 + 32},
      {1408, 1420, 1408 + 32}, {1401, 1420, 1408 + 32}, {1280, 1280, 1280 + 32},
      {1279, 1280, 1280 + 32}, {1430, 1420, 1430 + 32}, {21, 1420, 32 + 32},
      {1419, 0, 1424 + 32},  // no MTU given: a multiple of 16
  };
  handshake(a_, b_);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "packet " << c.packet << ", mtu " << c.mtu);
    a_.session->set_mtu(static_cast<std::uint16_t>(c.mtu));
    const Bytes packet = ipv4_packet(c.packet - 20);
    const Bytes m = send(a_, packet);
    EXPECT_EQ(m.size(), c.datagram);
    const auto r = deliver(b_, kAddrA, m);
    ASSERT_EQ(r.type, Type::WriteToTunnelV4);
    EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.end()), packet);
  }
}

TEST_F(SessionTest, SessionIndexesCarryTheBaseAndASlotInTheLowByte) {
  auto r = a_.session->initiate_handshake(a_.buf, false);
  const Bytes init = a_.copy(r);
  const std::uint32_t a_index = load_le32(init.data() + kInitSender);
  EXPECT_EQ(a_index & ~0xffu, 7u << 8);
  EXPECT_LT(a_index & 0xffu, kSlotCount);
  r = deliver(b_, kAddrA, init);
  const Bytes resp = b_.copy(r);
  EXPECT_EQ(load_le32(resp.data() + kRespSender) & ~0xffu, 9u << 8);
  EXPECT_EQ(load_le32(resp.data() + kRespReceiver), a_index);
}

TEST_F(SessionTest, PacketSentBeforeKeysIsHeldAndConfirmsTheHandshake) {
  const Bytes packet = ipv4_packet(64, 0x42);
  auto r = a_.session->encapsulate(packet, a_.buf);
  ASSERT_EQ(r.type, Type::WriteToNetwork);
  const Bytes init = a_.copy(r);
  EXPECT_EQ(msg_type(init), kTypeInitiation);
  // While that initiation waits, more packets start no second handshake.
  EXPECT_EQ(a_.session->encapsulate(packet, a_.buf).type, Type::Done);
  r = deliver(b_, kAddrA, init);
  const Bytes resp = b_.copy(r);
  r = deliver(a_, kAddrB, resp);
  ASSERT_EQ(r.type, Type::WriteToNetwork);
  r = deliver(b_, kAddrA, a_.copy(r));
  ASSERT_EQ(r.type, Type::WriteToTunnelV4);
  EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.end()), packet);
}

TEST_F(SessionTest, ReplayedTransportMessageIsRejected) {
  handshake(a_, b_);
  const Bytes m = send(a_, ipv4_packet(10));
  EXPECT_EQ(deliver(b_, kAddrA, m).type, Type::WriteToTunnelV4);
  auto r = deliver(b_, kAddrA, m);
  ASSERT_EQ(r.type, Type::Err);
  EXPECT_EQ(r.error, ErrorKind::ReplayedCounter);
  EXPECT_EQ(error_kind_name(r.error), "ReplayedCounter");
}

// The halves the data plane runs on several threads: sealing after encapsulate numbered the
// message, opening between begin_open and finish_open, the session's rules applied in order.
TEST_F(SessionTest, SealingAndOpeningInHalvesKeepTheSessionsRules) {
  PendingSeal seal;
  auto r = a_.session->encapsulate(ipv4_packet(10), a_.buf, seal);
  ASSERT_EQ(msg_type(a_.copy(r)), kTypeInitiation);
  EXPECT_FALSE(seal.armed);  // what the session makes itself comes sealed
  make_sessions(0);          // without the held packet
  handshake(a_, b_);

  std::vector<Bytes> sent;
  for (std::uint8_t i = 0; i < 3; ++i) {
    r = a_.session->encapsulate(ipv4_packet(30, i), a_.buf, seal);
    ASSERT_EQ(r.type, Type::WriteToNetwork);
    ASSERT_TRUE(seal.armed);
    ASSERT_TRUE(seal.run());
    EXPECT_FALSE(seal.armed);
    sent.push_back(a_.copy(r));
  }
  // One sealed at once opens in halves too, and a deferred seal opens in one piece.
  EXPECT_EQ(deliver(b_, kAddrA, sent[0]).type, Type::WriteToTunnelV4);

  // A batch: two new messages, a copy of one of them and a damaged one.
  std::vector<Bytes> batch = {sent[1], sent[1], sent[2], sent[2]};
  batch[3].back() ^= 1;
  std::vector<PendingOpen> opens(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    ASSERT_EQ(b_.session->begin_open(batch[i], opens[i]).type, Type::Done) << i;
    opens[i].run();
  }
  // The first half refuses what the window already holds.
  PendingOpen replayed;
  Bytes old = sent[0];
  r = b_.session->begin_open(old, replayed);
  ASSERT_EQ(r.type, Type::Err);
  EXPECT_EQ(r.error, ErrorKind::ReplayedCounter);

  r = b_.session->finish_open(opens[0]);
  ASSERT_EQ(r.type, Type::WriteToTunnelV4);
  EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.end()), ipv4_packet(30, 1));
  r = b_.session->finish_open(opens[1]);
  ASSERT_EQ(r.type, Type::Err);
  EXPECT_EQ(r.error, ErrorKind::ReplayedCounter);
  // The damaged copy fails alone; the good one of the same counter is still accepted.
  r = b_.session->finish_open(opens[3]);
  ASSERT_EQ(r.type, Type::Err);
  EXPECT_EQ(r.error, ErrorKind::DecryptionFailed);
  r = b_.session->finish_open(opens[2]);
  ASSERT_EQ(r.type, Type::WriteToTunnelV4);
  EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.end()), ipv4_packet(30, 2));

  // Keys wiped between the halves: the opened message is refused.
  r = a_.session->encapsulate(ipv4_packet(10), a_.buf, seal);
  ASSERT_TRUE(seal.run());
  Bytes late = a_.copy(r);
  PendingOpen open;
  ASSERT_EQ(b_.session->begin_open(late, open).type, Type::Done);
  open.run();
  clock_->advance(kWipeAfterTime);
  EXPECT_EQ(b_.session->tick_timers(b_.buf).error, ErrorKind::ConnectionExpired);
  r = b_.session->finish_open(open);
  ASSERT_EQ(r.type, Type::Err);
  EXPECT_EQ(r.error, ErrorKind::UnknownIndex);
}

TEST_F(SessionTest, ReplayedInitiationIsADuplicateInitiation) {
  auto r = a_.session->initiate_handshake(a_.buf, false);
  const Bytes init = a_.copy(r);
  ASSERT_EQ(deliver(b_, kAddrA, init).type, Type::WriteToNetwork);
  clock_->advance(seconds(1));
  r = deliver(b_, kAddrA, init);
  ASSERT_EQ(r.type, Type::Err);
  EXPECT_EQ(r.error, ErrorKind::DuplicateInitiation);
  // A fresh initiation (newer timestamp) is accepted again.
  r = a_.session->initiate_handshake(a_.buf, true);
  EXPECT_EQ(deliver(b_, kAddrA, a_.copy(r)).type, Type::WriteToNetwork);
}

TEST_F(SessionTest, InitiationsFasterThanTheProtocolAllowsAreRefused) {
  auto r = a_.session->initiate_handshake(a_.buf, false);
  ASSERT_EQ(deliver(b_, kAddrA, a_.copy(r)).type, Type::WriteToNetwork);
  clock_->advance(milliseconds(5));
  r = a_.session->initiate_handshake(a_.buf, true);
  r = deliver(b_, kAddrA, a_.copy(r));
  ASSERT_EQ(r.type, Type::Err);
  EXPECT_EQ(r.error, ErrorKind::InitiationFlood);
}

// Every bit of a message that its authentication covers, flipped one at a time: none is
// accepted, and the untouched message still works afterwards (nothing was committed).
void expect_every_flip_rejected(Side& to, const Bytes& msg, std::size_t covered,
                                const std::function<SessionResult(Side&, const Bytes&)>& feed) {
  for (std::size_t bit = 0; bit < covered * 8; ++bit) {
    Bytes bad = msg;
    bad[bit / 8] ^= std::uint8_t(1u << (bit % 8));
    const SessionResult r = feed(to, bad);
    EXPECT_EQ(r.type, Type::Err) << "bit " << bit;
  }
}

TEST_F(SessionTest, AFlippedBitInAnyMessageIsRejected) {
  auto feed_from_a = [&](Side& to, const Bytes& m) { return deliver(to, kAddrA, m); };
  auto feed_from_b = [&](Side& to, const Bytes& m) { return deliver(to, kAddrB, m); };

  auto r = a_.session->initiate_handshake(a_.buf, false);
  const Bytes init = a_.copy(r);
  // MAC2 is only read under load (see the cookie test); everything before it is covered.
  expect_every_flip_rejected(b_, init, kInitMac2, feed_from_a);
  r = deliver(b_, kAddrA, init);
  ASSERT_EQ(r.type, Type::WriteToNetwork);
  const Bytes resp = b_.copy(r);
  expect_every_flip_rejected(a_, resp, kRespMac2, feed_from_b);
  r = deliver(a_, kAddrB, resp);
  ASSERT_EQ(r.type, Type::WriteToNetwork);
  const Bytes confirm = a_.copy(r);
  expect_every_flip_rejected(b_, confirm, confirm.size(), feed_from_a);
  ASSERT_EQ(deliver(b_, kAddrA, confirm).type, Type::Done);

  const Bytes data = send(b_, ipv4_packet(40));
  expect_every_flip_rejected(a_, data, data.size(), feed_from_b);
  EXPECT_EQ(deliver(a_, kAddrB, data).type, Type::WriteToTunnelV4);
}

TEST_F(SessionTest, WrongMac1IsDroppedBeforeAnyDiffieHellman) {
  auto r = a_.session->initiate_handshake(a_.buf, false);
  Bytes init = a_.copy(r);
  Bytes bad_mac = init;
  bad_mac[kInitMac1] ^= 1;
  Bytes bad_body = init;
  bad_body[kInitEphemeral] ^= 1;  // MAC1 covers the body too
  for (const Bytes& m : {bad_mac, bad_body}) {
    const std::uint64_t before = dh_computations();
    r = deliver(b_, kAddrA, m);
    EXPECT_EQ(dh_computations(), before);
    ASSERT_EQ(r.type, Type::Err);
    EXPECT_EQ(r.error, ErrorKind::InvalidMac);
  }
  // An initiation for someone else (MAC1 under another public key) also costs no DH.
  Side c;
  tc::random_bytes(c.priv);
  auto to_c = new_session(a_.priv, tc::x25519_public_key(c.priv), 0, 1u << 8, clock_);
  r = to_c->initiate_handshake(a_.buf, false);
  const Bytes other = a_.copy(r);
  const std::uint64_t before = dh_computations();
  EXPECT_EQ(deliver(b_, kAddrA, other).error, ErrorKind::InvalidMac);
  EXPECT_EQ(dh_computations(), before);
  // The genuine message does run the Diffie-Hellmans.
  EXPECT_EQ(deliver(b_, kAddrA, init).type, Type::WriteToNetwork);
  EXPECT_GT(dh_computations(), before);
}

TEST_F(SessionTest, InitiationFromAnotherKeyWithValidMac1IsRefused) {
  Side c;
  tc::random_bytes(c.priv);
  c.pub = tc::x25519_public_key(c.priv);
  auto c_to_b = new_session(c.priv, b_.pub, 0, 3u << 8, clock_);
  auto r = c_to_b->initiate_handshake(c.buf, false);
  r = deliver(b_, kAddrA, c.copy(r));
  ASSERT_EQ(r.type, Type::Err);
  EXPECT_EQ(r.error, ErrorKind::WrongPeerKey);
}

TEST_F(SessionTest, UnderLoadAnInitiationWithoutMac2GetsACookieAndTheRetryIsAccepted) {
  // Drive B under load with a burst of initiations at one instant.
  SessionResult r;
  Bytes reply;
  std::uint32_t answered_index = 0;
  for (int i = 0; i < 20 && reply.empty(); ++i) {
    r = a_.session->initiate_handshake(a_.buf, true);
    const Bytes init = a_.copy(r);
    EXPECT_EQ(std::count(init.begin() + kInitMac2, init.end(), 0), 16);  // no cookie yet
    r = deliver(b_, kAddrA, init);
    if (r.type == Type::WriteToNetwork && r.bytes.size() == kCookieReplySize) {
      reply = b_.copy(r);
      answered_index = load_le32(init.data() + kInitSender);
    }
  }
  ASSERT_FALSE(reply.empty());
  // The layout: type 3 with three zero bytes, the initiation's sender index, a 24-byte
  // nonce, the 16-byte cookie sealed under a key from B's public key with the initiation's
  // MAC1 as associated data.
  EXPECT_EQ(reply[0], 3);
  EXPECT_EQ(reply[1] | reply[2] | reply[3], 0);
  EXPECT_EQ(load_le32(reply.data() + 4), answered_index);

  // A takes the cookie; its next initiation carries MAC2 and gets through the load.
  r = deliver(a_, kAddrB, reply);
  EXPECT_EQ(r.type, Type::Done);
  r = a_.session->initiate_handshake(a_.buf, true);
  const Bytes retry = a_.copy(r);
  EXPECT_NE(std::count(retry.begin() + kInitMac2, retry.end(), 0), 16);
  clock_->advance(milliseconds(50));
  r = deliver(b_, kAddrA, retry);
  ASSERT_EQ(r.type, Type::WriteToNetwork);
  EXPECT_EQ(r.bytes.size(), kResponseSize);

  // A flipped MAC2 under load is not accepted: it only earns another cookie reply.
  r = a_.session->initiate_handshake(a_.buf, true);
  Bytes bad = a_.copy(r);
  bad[kInitMac2 + 3] ^= 4;
  for (int i = 0; i < 20; ++i) (void)deliver(b_, kAddrA, bad);  // keep B loaded
  r = deliver(b_, kAddrA, bad);
  ASSERT_EQ(r.type, Type::WriteToNetwork);
  EXPECT_EQ(r.bytes.size(), kCookieReplySize);
}

TEST_F(SessionTest, CookieReplyOpensWithTheProtocolKeyAndMac1) {
  // Checked against the layout with our own primitives, independent of the session code.
  SessionResult r;
  Bytes reply, init;
  for (int i = 0; i < 20 && reply.empty(); ++i) {
    r = a_.session->initiate_handshake(a_.buf, true);
    init = a_.copy(r);
    r = deliver(b_, kAddrA, init);
    if (r.type == Type::WriteToNetwork && r.bytes.size() == kCookieReplySize) reply = b_.copy(r);
  }
  ASSERT_FALSE(reply.empty());
  const std::string label = "cookie--";
  const auto key = tc::blake2s256(
      {tc::Bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), b_.pub});
  tc::XAeadNonce nonce{};
  std::memcpy(nonce.data(), reply.data() + 8, 24);
  Bytes cookie(16);
  ASSERT_TRUE(tc::xchacha20poly1305_open(key, nonce, tc::Bytes(init.data() + kInitMac1, 16),
                                         tc::Bytes(reply.data() + 32, 32), cookie));
  // MAC2 of a message is the keyed BLAKE2s of everything before MAC2 under that cookie.
  r = deliver(a_, kAddrB, reply);
  ASSERT_EQ(r.type, Type::Done);
  r = a_.session->initiate_handshake(a_.buf, true);
  const Bytes retry = a_.copy(r);
  const auto mac2 = tc::blake2s_mac(cookie, {tc::Bytes(retry.data(), kInitMac2)});
  EXPECT_TRUE(std::equal(mac2.begin(), mac2.end(), retry.begin() + kInitMac2));
}

TEST_F(SessionTest, InitiatorRekeysAfterTimeAndKeepsTheFlow) {
  handshake(a_, b_);
  clock_->advance(kRekeyAfterTime + seconds(1));
  const Bytes old_keys = send(a_, ipv4_packet(10));
  EXPECT_EQ(deliver(b_, kAddrA, old_keys).type, Type::WriteToTunnelV4);
  auto r = a_.session->tick_timers(a_.buf);
  ASSERT_EQ(r.type, Type::WriteToNetwork);
  const Bytes init = a_.copy(r);
  ASSERT_EQ(msg_type(init), kTypeInitiation);
  r = deliver(b_, kAddrA, init);
  r = deliver(a_, kAddrB, b_.copy(r));
  ASSERT_EQ(r.type, Type::WriteToNetwork);
  EXPECT_EQ(deliver(b_, kAddrA, a_.copy(r)).type, Type::Done);
  EXPECT_EQ(deliver(b_, kAddrA, send(a_, ipv4_packet(5))).type, Type::WriteToTunnelV4);
  EXPECT_EQ(deliver(a_, kAddrB, send(b_, ipv4_packet(5))).type, Type::WriteToTunnelV4);
  EXPECT_LT(*a_.session->stats().since_last_handshake, seconds(1));
}

TEST_F(SessionTest, KeysAreRefusedAfterTheRejectTime) {
  handshake(a_, b_);
  const Bytes early = send(a_, ipv4_packet(10));
  clock_->advance(kRejectAfterTime);
  auto r = deliver(b_, kAddrA, early);
  ASSERT_EQ(r.type, Type::Err);
  EXPECT_EQ(r.error, ErrorKind::ExpiredKeypair);
  // Sending now needs a new handshake.
  r = a_.session->encapsulate(ipv4_packet(10), a_.buf);
  ASSERT_EQ(r.type, Type::WriteToNetwork);
  EXPECT_EQ(load_le32(r.bytes.data()), kTypeInitiation);
}

TEST_F(SessionTest, KeepaliveAfterReceivingDataWithNothingToSendBack) {
  handshake(a_, b_);
  ASSERT_EQ(deliver(b_, kAddrA, send(a_, ipv4_packet(10))).type, Type::WriteToTunnelV4);
  clock_->advance(kKeepaliveTimeout - seconds(1));
  EXPECT_EQ(b_.session->tick_timers(b_.buf).type, Type::Done);
  clock_->advance(seconds(1));
  auto r = b_.session->tick_timers(b_.buf);
  ASSERT_EQ(r.type, Type::WriteToNetwork);
  EXPECT_EQ(r.bytes.size(), kDataMinSize);  // an empty transport message
  EXPECT_EQ(deliver(a_, kAddrB, b_.copy(r)).type, Type::Done);
  EXPECT_EQ(b_.session->tick_timers(b_.buf).type, Type::Done);  // owed once only
}

TEST_F(SessionTest, PersistentKeepaliveOnAnIdleSession) {
  make_sessions(25);
  handshake(a_, b_);
  clock_->advance(seconds(24));
  EXPECT_EQ(a_.session->tick_timers(a_.buf).type, Type::Done);
  clock_->advance(seconds(1));
  auto r = a_.session->tick_timers(a_.buf);
  ASSERT_EQ(r.type, Type::WriteToNetwork);
  EXPECT_EQ(r.bytes.size(), kDataMinSize);
}

TEST_F(SessionTest, SilentPeerAfterSendingDataStartsANewHandshake) {
  handshake(a_, b_);
  (void)send(a_, ipv4_packet(10));  // lost
  clock_->advance(kKeepaliveTimeout + kRekeyTimeout);
  auto r = a_.session->tick_timers(a_.buf);
  ASSERT_EQ(r.type, Type::WriteToNetwork);
  EXPECT_EQ(load_le32(r.bytes.data()), kTypeInitiation);
}

TEST_F(SessionTest, HandshakeRetriesEveryRekeyTimeoutThenGivesUp) {
  auto r = a_.session->initiate_handshake(a_.buf, false);
  ASSERT_EQ(r.type, Type::WriteToNetwork);
  EXPECT_EQ(a_.session->initiate_handshake(a_.buf, false).type, Type::Done);  // under way
  int retries = 0;
  for (int step = 0; step < 100 * 4; ++step) {  // 100 s in 250 ms ticks
    clock_->advance(milliseconds(250));
    r = a_.session->tick_timers(a_.buf);
    if (r.type == Type::WriteToNetwork) {
      EXPECT_EQ(load_le32(r.bytes.data()), kTypeInitiation);
      ++retries;
    }
  }
  // One retry per 5 s (plus jitter) until 90 s have passed since the first attempt.
  EXPECT_GE(retries, 16);
  EXPECT_LE(retries, 18);
  // Given up: a new initiation is no longer declined.
  EXPECT_EQ(a_.session->initiate_handshake(a_.buf, false).type, Type::WriteToNetwork);
}

// The timer task passes over a session that reports its timers idle: that must never hide
// work tick_timers would have done. Each case ticks every 250 ms for ten minutes (past rekey,
// reject and wipe) and checks every idle report against what tick_timers then does.
TEST_F(SessionTest, IdleTimersNeverHideDueWork) {
  struct Case {
    const char* name;
    std::uint16_t keepalive;
    std::function<void()> start;
  };
  const auto initiate = [this] { (void)a_.session->initiate_handshake(a_.buf, false); };
  const std::vector<Case> cases = {
      {"a handshake attempt never answered", 0, initiate},
      {"never answered, with the persistent keepalive", 25, initiate},
      {"an idle session with the persistent keepalive", 25, [this] { handshake(a_, b_); }},
      {"data received: a keepalive is owed", 0,
       [this] {
         handshake(a_, b_);
         (void)deliver(a_, kAddrB, send(b_, ipv4_packet(10)));
       }},
      {"data sent and never answered", 0,
       [this] {
         handshake(a_, b_);
         (void)send(a_, ipv4_packet(10));
       }},
      {"a packet held for keys", 0,
       [this] { (void)a_.session->encapsulate(ipv4_packet(10), a_.buf); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_sessions(c.keepalive);
    c.start();
    int idle = 0;
    for (int step = 0; step < 4 * 600; ++step) {
      clock_->advance(milliseconds(250));
      const bool was_idle = a_.session->timers_idle();
      const auto r = a_.session->tick_timers(a_.buf);
      if (!was_idle) continue;
      ++idle;
      EXPECT_EQ(r.type, Type::Done) << "at tick " << step;
    }
    EXPECT_GT(idle, 0);
  }
  // Any other call may make a timer due: the next tick looks again.
  make_sessions(0);
  handshake(a_, b_);
  (void)a_.session->tick_timers(a_.buf);
  EXPECT_TRUE(a_.session->timers_idle());
  (void)send(a_, ipv4_packet(10));
  EXPECT_FALSE(a_.session->timers_idle());
  (void)a_.session->tick_timers(a_.buf);
  EXPECT_TRUE(a_.session->timers_idle());
  (void)deliver(a_, kAddrB, send(b_, ipv4_packet(10)));
  EXPECT_FALSE(a_.session->timers_idle());
}

TEST_F(SessionTest, KeysAreWipedLongAfterTheLastHandshake) {
  handshake(a_, b_);
  EXPECT_TRUE(a_.session->stats().since_last_handshake.has_value());
  clock_->advance(kWipeAfterTime);
  auto r = a_.session->tick_timers(a_.buf);
  ASSERT_EQ(r.type, Type::Err);
  EXPECT_EQ(r.error, ErrorKind::ConnectionExpired);
  EXPECT_FALSE(a_.session->stats().since_last_handshake.has_value());
  for (const auto& s : a_.session->stats().slots) EXPECT_FALSE(s.has_value());
  EXPECT_EQ(a_.session->tick_timers(a_.buf).type, Type::Done);
}

TEST_F(SessionTest, StatisticsCountPerSlotAndTimeTheHandshake) {
  EXPECT_FALSE(a_.session->stats().since_last_handshake.has_value());
  EXPECT_FALSE(a_.session->stats().rtt.has_value());
  auto r = a_.session->initiate_handshake(a_.buf, false);
  r = deliver(b_, kAddrA, a_.copy(r));
  const Bytes resp = b_.copy(r);
  clock_->advance(milliseconds(40));
  r = deliver(a_, kAddrB, resp);
  (void)deliver(b_, kAddrA, a_.copy(r));
  EXPECT_EQ(a_.session->stats().rtt, milliseconds(40));

  std::vector<Bytes> msgs;
  for (int i = 0; i < 5; ++i) msgs.push_back(send(b_, ipv4_packet(1)));
  for (int i : {0, 1, 4}) (void)deliver(a_, kAddrB, msgs[i]);
  const SessionStats s = a_.session->stats();
  ASSERT_TRUE(s.slots[s.current_slot].has_value());
  EXPECT_EQ(s.slots[s.current_slot]->next_expected, 5u);
  EXPECT_EQ(s.slots[s.current_slot]->received, 3u);
  clock_->advance(seconds(3));
  EXPECT_EQ(std::chrono::duration_cast<seconds>(*a_.session->stats().since_last_handshake),
            seconds(3));
}

TEST_F(SessionTest, MalformedDatagramsAreInvalidPackets) {
  const Bytes cases[] = {{},           {1, 0, 0},    Bytes(147, 0), Bytes(149, 0),
                         Bytes(91, 0), Bytes(64, 0), Bytes(31, 0)};
  Bytes wrong_size_init(147, 0);
  wrong_size_init[0] = 1;
  Bytes short_data(31, 0);
  short_data[0] = 4;
  Bytes type5(64, 0);
  type5[0] = 5;
  Bytes reserved_set(148, 0);
  reserved_set[0] = 1;
  reserved_set[2] = 1;
  for (const Bytes& m : {cases[0], cases[1], wrong_size_init, short_data, type5, reserved_set}) {
    auto r = deliver(b_, kAddrA, m);
    ASSERT_EQ(r.type, Type::Err);
    EXPECT_EQ(r.error, ErrorKind::InvalidPacket) << m.size();
  }
}

TEST_F(SessionTest, TooSmallOutputBufferIsAnError) {
  handshake(a_, b_);
  Bytes small(100);
  auto r = a_.session->encapsulate(ipv4_packet(200), small);
  ASSERT_EQ(r.type, Type::Err);
  EXPECT_EQ(r.error, ErrorKind::BufferTooSmall);
}

TEST_F(SessionTest, SimultaneousInitiationsConverge) {
  auto ra = a_.session->initiate_handshake(a_.buf, false);
  const Bytes init_a = a_.copy(ra);
  auto rb = b_.session->initiate_handshake(b_.buf, false);
  const Bytes init_b = b_.copy(rb);
  const Bytes resp_b = b_.copy(deliver(b_, kAddrA, init_a));
  const Bytes resp_a = a_.copy(deliver(a_, kAddrB, init_b));
  auto r = deliver(a_, kAddrB, resp_b);
  ASSERT_EQ(r.type, Type::WriteToNetwork);
  const Bytes confirm_a = a_.copy(r);
  r = deliver(b_, kAddrA, resp_a);
  ASSERT_EQ(r.type, Type::WriteToNetwork);
  const Bytes confirm_b = b_.copy(r);
  EXPECT_EQ(deliver(b_, kAddrA, confirm_a).type, Type::Done);
  EXPECT_EQ(deliver(a_, kAddrB, confirm_b).type, Type::Done);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(deliver(b_, kAddrA, send(a_, ipv4_packet(8))).type, Type::WriteToTunnelV4);
    EXPECT_EQ(deliver(a_, kAddrB, send(b_, ipv4_packet(8))).type, Type::WriteToTunnelV4);
  }
}

}  // namespace
