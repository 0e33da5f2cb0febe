#include "dataplane/receiver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(SourceText, OptionalForm) {
  EXPECT_EQ(source_text(std::nullopt), "None");
  EXPECT_EQ(source_text(ip::udp::endpoint(ip::make_address("1.2.3.4"), 5)), "Some(1.2.3.4:5)");
  EXPECT_EQ(source_text(ip::udp::endpoint(ip::make_address("fd00::1"), 5)), "Some([fd00::1]:5)");
}

}  // namespace
}  // namespace tarnwick_core::dataplane
