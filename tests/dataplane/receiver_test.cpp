#include "dataplane/receiver.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/random.hpp"
#include "crypto/x25519.hpp"
#include "dataplane/outbound.hpp"
#include "support/wg_clock.hpp"
#include "wireguard/messages.hpp"

namespace tarnwick_core::dataplane {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace ip = boost::asio::ip;

Bytes wire(std::uint32_t type, std::size_t size, std::uint32_t index_at = 0,
           std::uint32_t index = 0) {
  Bytes d(size, 0);
  for (int i = 0; i < 4 && size >= 4; ++i) d[i] = static_cast<std::uint8_t>(type >> (8 * i));
  if (index_at != 0)
    for (int i = 0; i < 4; ++i) d[index_at + i] = static_cast<std::uint8_t>(index >> (8 * i));
  return d;
}

TEST(RecogniseMessage, Table) {
  struct Case {
    Bytes datagram;
    std::optional<std::string_view> name;
    std::optional<std::uint32_t> index;
  };
  const Case cases[] = {
      {wire(1, 148), "HandshakeInit", std::nullopt},
      {wire(1, 149), std::nullopt, std::nullopt},
      {wire(2, 92, 8, 0x1234), "HandshakeResponse", 0x1234},
      {wire(2, 91), std::nullopt, std::nullopt},
      {wire(3, 64, 4, 77), "PacketCookieReply", 77},
      {wire(4, 32, 4, 0xABCDEF01), "PacketData", 0xABCDEF01},
      {wire(4, 1500, 4, 5), "PacketData", 5},
      {wire(4, 31), std::nullopt, std::nullopt},
      {wire(5, 148), std::nullopt, std::nullopt},
      {Bytes{1, 0, 0}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto m = recognise_message(c.datagram);
    ASSERT_EQ(m.has_value(), c.name.has_value()) << c.datagram.size();
    if (m) {
      EXPECT_EQ(m->name, *c.name);
      EXPECT_EQ(m->receiver_index, c.index);
    }
  }
}

// A STUN binding request with one attribute of `value_length` bytes (padded).
Bytes stun(std::uint16_t type = 0x0001, std::size_t value_length = 5) {
  const std::size_t padded = (value_length + 3) & ~std::size_t{3};
  Bytes d(20 + 4 + padded, 0);
  d[0] = static_cast<std::uint8_t>(type >> 8);
  d[1] = static_cast<std::uint8_t>(type);
  d[2] = 0;
  d[3] = static_cast<std::uint8_t>(4 + padded);
  d[4] = 0x21, d[5] = 0x12, d[6] = 0xA4, d[7] = 0x42;
  d[20] = 0x00, d[21] = 0x06;  // USERNAME
  d[23] = static_cast<std::uint8_t>(value_length);
  return d;
}

TEST(IsStunMessage, Table) {
  Bytes bad_cookie = stun();
  bad_cookie[7] = 0x43;
  Bytes bad_length = stun();
  bad_length[3] += 4;
  Bytes attribute_overrun = stun();
  attribute_overrun[23] = 40;
  Bytes top_bits = stun(0xC001);
  struct Case {
    const char* name;
    Bytes datagram;
    bool stun;
  };
  const Case cases[] = {
      {"binding request", stun(), true},
      {"binding success response", stun(0x0101), true},
      {"binding error response", stun(0x0111), true},
      {"other method", stun(0x0003), false},
      {"wrong cookie", bad_cookie, false},
      {"length not the size", bad_length, false},
      {"attribute past the end", attribute_overrun, false},
      {"top bits set", top_bits, false},
      {"wireguard data", wire(4, 32), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_stun_message(c.datagram), c.stun) << c.name;
}

TEST(SourceText, TheAddressOrTheRelay) {
  EXPECT_EQ(source_text(std::nullopt), "the relay");
  EXPECT_EQ(source_text(ip::udp::endpoint(ip::make_address("1.2.3.4"), 5)), "1.2.3.4:5");
  EXPECT_EQ(source_text(ip::udp::endpoint(ip::make_address("fd00::1"), 5)), "[fd00::1]:5");
}

// A handshake response often lets the session send what it queued meanwhile: that is named
// as what it is, not as a response.
TEST(SentMessageName, NamesTheDatagramByItsTypeAndLength) {
  struct Case {
    std::vector<std::uint8_t> datagram;
    std::string_view name;
  };
  const std::vector<Case> cases = {
      {wire(2, 92), "handshake response"},
      {wire(3, 64), "cookie reply"},
      {wire(4, 32), "keepalive"},
      {wire(4, 128), "data packet"},
      {wire(1, 148), "handshake initiation"},
      {wire(9, 40), "datagram"},
      {std::vector<std::uint8_t>{4, 0}, "datagram"},
  };
  for (const auto& c : cases) EXPECT_EQ(sent_message_name(c.datagram), c.name) << c.name;
}

// The endpoint follows only a message that proves the peer sent it. Under load a valid MAC1
// alone earns a cookie reply, and MAC1 needs nothing but the receiver's public key, which every
// mesh member knows: such an answer must not move the endpoint.
TEST(ProvesPeer, OnlyDecryptedDataAndCompletedHandshakes) {
  using wireguard::SessionResult;
  crypto::X25519Key a_private{}, b_private{};
  crypto::random_bytes(a_private);
  crypto::random_bytes(b_private);
  auto clock = std::make_shared<tarnwick_test::ManualWgClock>();
  auto a =
      wireguard::new_session(a_private, crypto::x25519_public_key(b_private), 0, 1u << 8, clock);
  auto b =
      wireguard::new_session(b_private, crypto::x25519_public_key(a_private), 0, 2u << 8, clock);
  const auto from = ip::make_address("192.0.2.1");
  Bytes a_out(2048), b_out(2048);
  const auto bytes = [](const SessionResult& r) { return Bytes(r.bytes.begin(), r.bytes.end()); };

  const Bytes initiation = bytes(a->initiate_handshake(a_out, true));
  SessionResult r = b->decapsulate(from, initiation, b_out);
  EXPECT_TRUE(proves_peer(wireguard::kTypeInitiation, r));
  const Bytes response = bytes(r);
  r = a->decapsulate(from, response, a_out);
  EXPECT_TRUE(proves_peer(wireguard::kTypeResponse, r));
  const Bytes confirmation = bytes(r);
  r = b->decapsulate(from, confirmation, b_out);
  EXPECT_EQ(r.type, SessionResult::Type::Done);  // a keepalive that decrypted
  EXPECT_TRUE(proves_peer(wireguard::kTypeData, r));
  r = b->decapsulate(from, confirmation, b_out);  // replayed
  EXPECT_FALSE(proves_peer(wireguard::kTypeData, r));

  // Copies of the response, as anyone on the path could send them, put A under load: from
  // then on each earns a cookie reply, and none proves anything.
  int cookie_replies = 0;
  Bytes cookie_reply;
  for (int i = 0; i < 30; ++i) {
    r = a->decapsulate(from, response, a_out);
    EXPECT_FALSE(proves_peer(wireguard::kTypeResponse, r));
    if (r.type == SessionResult::Type::WriteToNetwork) {
      ++cookie_replies;
      cookie_reply = bytes(r);
    }
  }
  EXPECT_GT(cookie_replies, 0);
  for (int i = 0; i < 30; ++i) {
    r = b->decapsulate(from, initiation, b_out);
    EXPECT_FALSE(proves_peer(wireguard::kTypeInitiation, r));
  }
  EXPECT_FALSE(proves_peer(wireguard::kTypeCookieReply, SessionResult::done()));
}

}  // namespace
}  // namespace tarnwick_core::dataplane
