// Small IP packet builders for the data plane's unit tests.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tarnwick_test::packets {

using Bytes = std::vector<std::uint8_t>;

// An IPv4 packet with a 20-byte header and `transport` after it.
inline Bytes ipv4(std::uint8_t protocol, const char* src, const char* dst, const Bytes& transport,
                  std::uint16_t fragment_field = 0) {
  Bytes p(20, 0);
  p[0] = 0x45;
  p[6] = static_cast<std::uint8_t>(fragment_field >> 8);
  p[7] = static_cast<std::uint8_t>(fragment_field);
  p[8] = 64;
  p[9] = protocol;
  const auto s = boost::asio::ip::make_address_v4(src).to_bytes();
  const auto d = boost::asio::ip::make_address_v4(dst).to_bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  p.insert(p.end(), transport.begin(), transport.end());
  return p;
}

// An IPv6 packet without extension headers.
inline Bytes ipv6(std::uint8_t protocol, const char* src, const char* dst, const Bytes& transport) {
  Bytes p(40, 0);
  p[0] = 0x60;
  p[6] = protocol;
  p[7] = 64;
  const auto s = boost::asio::ip::make_address_v6(src).to_bytes();
  const auto d = boost::asio::ip::make_address_v6(dst).to_bytes();
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  p.insert(p.end(), transport.begin(), transport.end());
  return p;
}

// The first bytes of a TCP or UDP header: the two ports, then zeros up to `size`.
inline Bytes ports(std::uint16_t source, std::uint16_t destination, std::size_t size = 20) {
  Bytes t(size, 0);
  t[0] = static_cast<std::uint8_t>(source >> 8);
  t[1] = static_cast<std::uint8_t>(source);
  t[2] = static_cast<std::uint8_t>(destination >> 8);
  t[3] = static_cast<std::uint8_t>(destination);
  return t;
}

// An ICMP or ICMPv6 message of `type` with an echo identifier.
inline Bytes icmp(std::uint8_t type, std::uint16_t identifier) {
  Bytes t(8, 0);
  t[0] = type;
  t[4] = static_cast<std::uint8_t>(identifier >> 8);
  t[5] = static_cast<std::uint8_t>(identifier);
  return t;
}

inline constexpr std::uint8_t kTcp = 6, kUdp = 17, kIcmp = 1, kIcmpV6 = 58;

}  // namespace tarnwick_test::packets
