/*
 * Reads addresses, transport position, ports, ICMP and TCP fields and fragment data out of a raw
 * packet at fixed byte offsets. ip_version is the gate: the address, transport and fragment
 * readers switch on it, so the unchecked byte helpers touch the fixed header only once it is known
 * to be complete. The port, ICMP and flag readers take the TransportHeader that transport_header
 * found for the same packet and check the remaining length themselves. Nothing is kept between
 * calls.
 */
#include "ip_headers/ip_headers.hpp"

#include <array>

namespace tarnwick_core::ip_headers {

namespace {

namespace ip = boost::asio::ip;

constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;
// The fixed header's next-header value and those of up to 7 extension headers.
constexpr int kMaxNextHeaderValues = 8;

// Does no bounds check: the caller makes sure that at + 1 lies inside the packet. Bytes 0x01 0xBB
// give 443.
std::uint16_t be16(Packet p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

ip::address v4_at(Packet p, std::size_t at) {
  ip::address_v4::bytes_type b;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = p[at + i];
  return ip::address_v4(b);
}

ip::address v6_at(Packet p, std::size_t at) {
  ip::address_v6::bytes_type b;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = p[at + i];
  return ip::address_v6(b);
}

// A first byte of 0x45 gives 4; an empty packet gives 0, which matches no version.
unsigned version_nibble(Packet p) {
  return p.empty() ? 0 : p[0] >> 4;
}

// Where the IPv6 extension-header walk ended.
struct V6Walk {
  enum class End { transport, fragment, none } end = End::none;
  std::uint8_t value = 0;  // the protocol (transport)
  std::size_t offset = 0;  // of the transport header, or of the fragment header
};

// Needs a complete 40-byte fixed header, since byte 6 is read unchecked. The offset never passes
// the packet size, and a default result means that no transport or fragment header was reached.
V6Walk walk_ipv6(Packet p) {
  std::uint8_t next = p[6];
  std::size_t offset = kIpv6Header;
  for (int examined = 1; examined <= kMaxNextHeaderValues; ++examined) {
    switch (next) {
      case 0:
      case 43:
      case 60: {
        // Seven headers can be stepped over; the eighth value may name a transport or a fragment,
        // but not one more header to skip.
        if (examined == kMaxNextHeaderValues) return {};
        if (offset + 2 > p.size()) return {};
        const std::uint8_t following = p[offset];
        // The length byte counts 8-byte units beyond the first 8 bytes: at offset 40 a value of 1
        // gives 40 + 8 + 8 = 56. Landing exactly on the packet end is accepted.
        const std::size_t advanced = offset + 8 * static_cast<std::size_t>(p[offset + 1]) + 8;
        if (advanced > p.size()) return {};
        next = following;
        offset = advanced;
        break;
      }
      case 44:
        return {V6Walk::End::fragment, next, offset};
      case 50:
      case 51:
      case 59:
        return {};
      default:
        return {V6Walk::End::transport, next, offset};
    }
  }
  return {};
}

bool has_transport_bytes(Packet p, TransportHeader h, std::size_t n) {
  // The offset is compared first so that the unsigned subtraction cannot wrap.
  return h.offset <= p.size() && p.size() - h.offset >= n;
}

}  // namespace

std::optional<unsigned> ip_version(Packet packet) {
  const unsigned v = version_nibble(packet);
  if (v == 4 && packet.size() >= kIpv4Header) return 4u;
  if (v == 6 && packet.size() >= kIpv6Header) return 6u;
  return std::nullopt;
}

std::optional<ip::address> packet_destination(Packet packet) {
  switch (ip_version(packet).value_or(0)) {
    case 4:
      return v4_at(packet, 16);
    case 6:
      return v6_at(packet, 24);
    default:
      return std::nullopt;
  }
}

std::optional<ip::address> packet_source(Packet packet) {
  switch (ip_version(packet).value_or(0)) {
    case 4:
      return v4_at(packet, 12);
    case 6:
      return v6_at(packet, 8);
    default:
      return std::nullopt;
  }
}

std::optional<TransportHeader> transport_header(Packet packet) {
  switch (ip_version(packet).value_or(0)) {
    case 4: {
      // The low nibble counts 4-byte words, so 0x46 gives 24 and the options are skipped.
      const std::size_t header_length = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
      if (header_length < kIpv4Header || header_length > packet.size()) return std::nullopt;
      // A first fragment has offset zero and passes, because it holds the start of the transport
      // data.
      if ((be16(packet, 6) & 0x1FFF) != 0) return std::nullopt;
      return TransportHeader{packet[9], header_length};
    }
    case 6: {
      const V6Walk walk = walk_ipv6(packet);
      if (walk.end != V6Walk::End::transport) return std::nullopt;
      return TransportHeader{walk.value, walk.offset};
    }
    default:
      return std::nullopt;
  }
}

std::optional<FlowInfo> ip_flow_info(Packet packet) {
  const auto header = transport_header(packet);
  if (!header) return std::nullopt;
  // transport_header only answers for a complete fixed header, so both addresses are there.
  return FlowInfo{*packet_source(packet), *packet_destination(packet), header->protocol,
                  header->offset};
}

std::optional<Ports> transport_ports(Packet packet, TransportHeader header) {
  if (header.protocol != kProtoTcp && header.protocol != kProtoUdp) return std::nullopt;
  if (!has_transport_bytes(packet, header, 4)) return std::nullopt;
  return Ports{be16(packet, header.offset), be16(packet, header.offset + 2)};
}

std::optional<std::uint8_t> icmp_type(Packet packet, TransportHeader header) {
  if (header.protocol != kProtoIcmp && header.protocol != kProtoIcmpV6) return std::nullopt;
  if (!has_transport_bytes(packet, header, 1)) return std::nullopt;
  return packet[header.offset];
}

// The message type is not looked at, so a caller that wants an echo identifier checks icmp_type as
// well.
std::optional<std::uint16_t> icmp_identifier(Packet packet, TransportHeader header) {
  if (header.protocol != kProtoIcmp && header.protocol != kProtoIcmpV6) return std::nullopt;
  if (!has_transport_bytes(packet, header, 6)) return std::nullopt;
  return be16(packet, header.offset + 4);
}

std::optional<std::uint8_t> tcp_flags(Packet packet, TransportHeader header) {
  if (header.protocol != kProtoTcp) return std::nullopt;
  if (!has_transport_bytes(packet, header, 14)) return std::nullopt;
  return packet[header.offset + 13];
}

std::optional<Fragment> fragment(Packet packet) {
  switch (ip_version(packet).value_or(0)) {
    case 4: {
      const std::uint16_t field = be16(packet, 6);
      const Fragment f{static_cast<std::uint16_t>(field & 0x1FFF), (field & 0x2000) != 0};
      // Both parts must be clear for a whole packet: 0x2000 is a first fragment, 0x00B9 a last one
      // at 185 units (1480 bytes), and 0x4000 (don't fragment) gives nothing.
      if (f.offset_units == 0 && !f.more_fragments) return std::nullopt;
      return f;
    }
    case 6: {
      const V6Walk walk = walk_ipv6(packet);
      if (walk.end != V6Walk::End::fragment) return std::nullopt;
      if (walk.offset > packet.size() || packet.size() - walk.offset < 8) return std::nullopt;
      const std::uint16_t field = be16(packet, walk.offset + 2);
      // The offset sits in the top 13 bits and the flag in the lowest: 0x05C9 gives 185 units with
      // more to follow. A header with both at zero is still reported, unlike in the IPv4 case.
      return Fragment{static_cast<std::uint16_t>(field >> 3), (field & 0x1) != 0};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace tarnwick_core::ip_headers
