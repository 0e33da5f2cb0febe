// Readers of the IPv4 and IPv6 headers of one packet, for the outbound path (where does it
// go, which flow does it open) and the inbound policy (who may send it, does it answer a
// flow). They read the bytes in place: no copy, no allocation, never past the end of the
// span. Every multi-byte field is big-endian. A reader that cannot answer from the bytes it
// was given answers nothing rather than guessing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/ip/address.hpp>

namespace tarnwick_core::ip_headers {

using Packet = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kProtoIcmp = 1;
inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::uint8_t kProtoIcmpV6 = 58;

// 4 or 6 when the packet holds at least the fixed header of that version (20 or 40 bytes);
// otherwise nothing.
std::optional<unsigned> ip_version(Packet packet);

// The destination and source addresses of the fixed header, under the same length rule.
std::optional<boost::asio::ip::address> packet_destination(Packet packet);
std::optional<boost::asio::ip::address> packet_source(Packet packet);

// Where the transport header starts and which protocol it is. The offset may equal the
// packet size (a header that names a transport but carries none of it); readers of the
// transport bytes check their own lengths.
struct TransportHeader {
  std::uint8_t protocol = 0;
  std::size_t offset = 0;
};

// IPv4: header length from the IHL (20 up to the packet size) and protocol byte 9; nothing
// for a later fragment (non-zero fragment offset), which carries no transport header.
// IPv6: walks hop-by-hop (0), routing (43) and destination options (60) headers; a fragment
// (44), ESP (50), AH (51) or no-next-header (59) value ends the walk with nothing, and so
// does an eighth value that still names an extension header.
std::optional<TransportHeader> transport_header(Packet packet);

struct FlowInfo {
  boost::asio::ip::address source;
  boost::asio::ip::address destination;
  std::uint8_t protocol = 0;
  std::size_t offset = 0;
};

// The fixed header's addresses with transport_header's protocol and offset; nothing when
// transport_header gives nothing.
std::optional<FlowInfo> ip_flow_info(Packet packet);

struct Ports {
  std::uint16_t source = 0;
  std::uint16_t destination = 0;
};

// Bytes 0-1 and 2-3 of a TCP or UDP header; nothing for other protocols or when fewer than
// 4 transport bytes are present.
std::optional<Ports> transport_ports(Packet packet, TransportHeader header);

// The type byte of an ICMP (1) or ICMPv6 (58) message; nothing for other protocols or an
// empty transport part.
std::optional<std::uint8_t> icmp_type(Packet packet, TransportHeader header);

// The identifier of an ICMP or ICMPv6 message (bytes 4-5, as echo requests and replies carry
// it); nothing for other protocols or when fewer than 6 transport bytes are present.
std::optional<std::uint16_t> icmp_identifier(Packet packet, TransportHeader header);

// The flags byte of a TCP header (byte 13: CWR ECE URG ACK PSH RST SYN FIN); nothing for
// other protocols or a header shorter than 14 bytes.
std::optional<std::uint8_t> tcp_flags(Packet packet, TransportHeader header);

inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpAck = 0x10;

// Fragmentation of the packet: for IPv4 the fragment offset (in 8-byte units) and the
// more-fragments flag of the fixed header; for IPv6 those of a fragment header met while
// walking the extension headers as transport_header does. Nothing when the packet is not a
// fragment or its headers cannot be read.
struct Fragment {
  std::uint16_t offset_units = 0;
  bool more_fragments = false;
};
std::optional<Fragment> fragment(Packet packet);

}  // namespace tarnwick_core::ip_headers
