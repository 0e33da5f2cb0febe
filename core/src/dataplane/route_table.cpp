/*
 * Converts addresses to and from the integers that prefixes are masked and hashed as, first
 * address byte most significant, so a mask keeps leading address bits.
 */
#include "dataplane/route_table.hpp"

namespace tarnwick_core::dataplane::detail {

Ipv6Bits to_bits(const boost::asio::ip::address_v6& a) {
  const auto bytes = a.to_bytes();
  Ipv6Bits bits;
  for (int i = 0; i < 8; ++i) bits.high = (bits.high << 8) | bytes[i];
  for (int i = 8; i < 16; ++i) bits.low = (bits.low << 8) | bytes[i];
  return bits;
}

boost::asio::ip::address_v4 from_bits(std::uint32_t bits) {
  return boost::asio::ip::address_v4(bits);
}

boost::asio::ip::address_v6 from_bits(const Ipv6Bits& bits) {
  boost::asio::ip::address_v6::bytes_type bytes{};
  for (int i = 0; i < 8; ++i) {
    // Undoes to_bits: byte 0 comes from a shift of 56, byte 7 from 0, and the cast drops the
    // higher bits.
    bytes[i] = static_cast<unsigned char>(bits.high >> (56 - 8 * i));
    bytes[8 + i] = static_cast<unsigned char>(bits.low >> (56 - 8 * i));
  }
  return boost::asio::ip::address_v6(bytes);
}

}  // namespace tarnwick_core::dataplane::detail
