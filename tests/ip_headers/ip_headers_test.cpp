/*
 * Builds IPv4 and IPv6 packets byte by byte and checks what the header readers find in them:
 * version, addresses, transport offset, ports, ICMP and TCP fields, and fragment data. The
 * builders fill in only the fields the readers need and leave lengths and checksums at zero, so
 * the size of the span is what marks a packet's end. Most tests are tables of named packets with
 * optional results, where an empty optional means that the reader must refuse. The transport
 * readers take the protocol and offset found by an earlier call, so that step comes first in their
 * tests.
 */
#include "ip_headers/ip_headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick_core::ip_headers {
namespace {

namespace ip = boost::asio::ip;
using Bytes = std::vector<std::uint8_t>;

// Throws on text that is not an address, so a typo in a table stops the test instead of comparing
// wrong values.
ip::address addr(const char* text) {
  return ip::make_address(text);
}

// An IPv4 packet: `ihl` 32-bit words of header (options zero), then `transport`.
Bytes ipv4(std::uint8_t protocol, const char* src, const char* dst, const Bytes& transport,
           std::uint8_t ihl = 5, std::uint16_t fragment_field = 0) {
  // `ihl` must lie between 5 and 15: below 5 the header has no room for the addresses copied in
  // further down, and above 15 the value spills into the version nibble. With 6 the header is 24
  // bytes and the first byte is 0x46.
  Bytes p(static_cast<std::size_t>(ihl) * 4, 0);
  p[0] = static_cast<std::uint8_t>(0x40 | ihl);
  // The top three bits are flags and the low thirteen the offset in units of 8 bytes: 0x4000 is
  // "don't fragment", 0x2000 "more fragments", and 0x0010 an offset of 16 units.
  p[6] = static_cast<std::uint8_t>(fragment_field >> 8);
  p[7] = static_cast<std::uint8_t>(fragment_field);
  p[8] = 64;
  p[9] = protocol;
  auto s = addr(src).to_v4().to_bytes();
  auto d = addr(dst).to_v4().to_bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  p.insert(p.end(), transport.begin(), transport.end());
  return p;
}

// One extension header to be built. The length field leaves out the first 8 bytes, so 0 means 8
// bytes and 2 means 24.
struct Ext {
  std::uint8_t type;
  std::uint8_t length_field;  // size is 8 * (length_field + 1)
};

// An IPv6 packet whose extension headers are chained in order and end in `protocol`.
Bytes ipv6(std::uint8_t protocol, const std::vector<Ext>& exts, const Bytes& transport,
           const char* src = "fd00::1", const char* dst = "fd00::2") {
  Bytes p(40, 0);
  p[0] = 0x60;
  // The fixed header names the first extension, or the transport protocol directly when there is
  // none.
  p[6] = exts.empty() ? protocol : exts.front().type;
  p[7] = 64;
  auto s = addr(src).to_v6().to_bytes();
  auto d = addr(dst).to_v6().to_bytes();
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  for (std::size_t i = 0; i < exts.size(); ++i) {
    Bytes h(8 * (static_cast<std::size_t>(exts[i].length_field) + 1), 0);
    // Each header names the type of the one after it and the last names the transport. With types
    // 0, 43 and 60, the fixed header says 0, the first extension 43, the second 60 and the third
    // `protocol`.
    h[0] = i + 1 < exts.size() ? exts[i + 1].type : protocol;
    h[1] = exts[i].length_field;
    p.insert(p.end(), h.begin(), h.end());
  }
  p.insert(p.end(), transport.begin(), transport.end());
  return p;
}

Bytes tcp(std::uint16_t sport, std::uint16_t dport, std::uint8_t flags) {
  Bytes t(20, 0);
  t[0] = static_cast<std::uint8_t>(sport >> 8);
  t[1] = static_cast<std::uint8_t>(sport);
  t[2] = static_cast<std::uint8_t>(dport >> 8);
  t[3] = static_cast<std::uint8_t>(dport);
  // The high nibble is the TCP header length in 32-bit words: 5 words, the 20 bytes built here.
  t[12] = 0x50;
  // The flags sit at index 13, so a segment needs at least 14 bytes before they can be read.
  t[13] = flags;
  return t;
}

// The identifier is big-endian at bytes 4 and 5, followed by sequence number 1. The checksum stays
// zero.
Bytes icmp_echo(std::uint8_t type, std::uint16_t identifier) {
  return {type,
          0,
          0,
          0,
          static_cast<std::uint8_t>(identifier >> 8),
          static_cast<std::uint8_t>(identifier),
          0,
          1};
}

// Works on a copy. It is meant for cutting: a size larger than the packet would append zeros.
Bytes truncated(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}

// Version and addresses are given together or not at all. Twenty bytes would do for IPv4, but with
// an IPv6 version nibble they are still too few, since that header takes 40.
TEST(IpHeaders, AddressesNeedTheWholeFixedHeader) {
  struct Case {
    const char* name;
    Bytes packet;
    std::optional<const char*> source, destination;
    std::optional<unsigned> version;
  };
  const Bytes v4 = ipv4(kProtoUdp, "10.0.0.1", "10.0.0.2", {});
  const Bytes v6 = ipv6(kProtoUdp, {}, {}, "2001:db8::1", "fd00::2");
  const Case cases[] = {
      {"ipv4", v4, "10.0.0.1", "10.0.0.2", 4},
      {"ipv4 19 bytes", truncated(v4, 19), {}, {}, {}},
      {"ipv6", v6, "2001:db8::1", "fd00::2", 6},
      {"ipv6 39 bytes", truncated(v6, 39), {}, {}, {}},
      {"ipv6 nibble on 20 bytes", truncated(v6, 20), {}, {}, {}},
      {"empty", {}, {}, {}, {}},
      {"version 5",
       [&] {
         Bytes b = v4;
         b[0] = 0x55;
         return b;
       }(),
       {},
       {},
       {}},
      {"version 0", Bytes(40, 0), {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ip_version(c.packet), c.version);
    auto src = packet_source(c.packet);
    auto dst = packet_destination(c.packet);
    // A mismatch ends the test here, so below this point a found address always has an expected
    // one to be compared with.
    ASSERT_EQ(src.has_value(), c.source.has_value());
    ASSERT_EQ(dst.has_value(), c.destination.has_value());
    if (src) {
      EXPECT_EQ(*src, addr(*c.source));
    }
    if (dst) {
      EXPECT_EQ(*dst, addr(*c.destination));
    }
  }
}

// The offset is the header length in words times 4: 5 gives 20, 6 gives 24, 15 gives 60. A header
// that ends exactly at the packet's end is still accepted, with an offset equal to the size.
TEST(IpHeaders, TransportHeaderOfIpv4) {
  struct Case {
    const char* name;
    Bytes packet;
    std::optional<TransportHeader> expected;
  };
  const Bytes syn = tcp(50000, 22, kTcpSyn);
  auto th = [](std::uint8_t p, std::size_t o) { return TransportHeader{p, o}; };
  // Only a fragment offset other than zero hides the transport header. A first fragment (0x2000)
  // and "don't fragment" (0x4000) have offset 0 and are read normally, while 0x0001 and 0x1FFF are
  // refused.
  const Case cases[] = {
      {"plain tcp", ipv4(kProtoTcp, "10.0.0.1", "10.0.0.2", syn), th(kProtoTcp, 20)},
      {"options", ipv4(kProtoUdp, "10.0.0.1", "10.0.0.2", {1, 2, 3, 4}, 6), th(kProtoUdp, 24)},
      {"header ends the packet", ipv4(47, "10.0.0.1", "10.0.0.2", {}, 15), th(47, 60)},
      {"ihl below 5",
       [] {
         Bytes b = ipv4(kProtoTcp, "10.0.0.1", "10.0.0.2", tcp(1, 2, 0));
         b[0] = 0x44;
         return b;
       }(),
       {}},
      {"ihl beyond the packet",
       [] {
         Bytes b = ipv4(kProtoTcp, "10.0.0.1", "10.0.0.2", {1, 2, 3, 4});
         b[0] = 0x47;  // 28 bytes of header, 24 in the packet
         return b;
       }(),
       {}},
      {"first fragment", ipv4(kProtoTcp, "10.0.0.1", "10.0.0.2", syn, 5, 0x2000),
       th(kProtoTcp, 20)},
      {"don't fragment", ipv4(kProtoTcp, "10.0.0.1", "10.0.0.2", syn, 5, 0x4000),
       th(kProtoTcp, 20)},
      {"later fragment", ipv4(kProtoTcp, "10.0.0.1", "10.0.0.2", syn, 5, 0x0001), {}},
      {"last fragment", ipv4(kProtoTcp, "10.0.0.1", "10.0.0.2", syn, 5, 0x1FFF), {}},
      {"too short", truncated(ipv4(kProtoTcp, "10.0.0.1", "10.0.0.2", {}), 19), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = transport_header(c.packet);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->protocol, c.expected->protocol);
      EXPECT_EQ(got->offset, c.expected->offset);
    }
  }
}

// The offset is 40 plus the size of every extension passed on the way. In the "mixed" case,
// headers of 8, 16 and 8 bytes give 40 + 32 = 72.
TEST(IpHeaders, TransportHeaderWalksIpv6ExtensionHeaders) {
  struct Case {
    const char* name;
    Bytes packet;
    std::optional<TransportHeader> expected;
  };
  const Bytes syn = tcp(1, 2, kTcpSyn);
  const std::vector<Ext> seven(7, Ext{60, 0});
  // The walk has a limit: seven 8-byte headers are followed, giving 40 + 56 = 96, and an eighth
  // makes the result empty, although the packet is otherwise well formed.
  std::vector<Ext> eight = seven;
  eight.push_back(Ext{0, 0});
  auto th = [](std::uint8_t p, std::size_t o) { return TransportHeader{p, o}; };
  // Fragment (44), ESP (50), AH (51) and "no next header" (59) all end the walk without a result.
  // The cut packets test its bounds: 41 bytes hold an extension's type but not its length, and 50
  // bytes end inside a 16-byte extension that should reach 56.
  const Case cases[] = {
      {"no extension", ipv6(kProtoTcp, {}, syn), th(kProtoTcp, 40)},
      {"hop-by-hop", ipv6(kProtoUdp, {{0, 0}}, {0, 1, 0, 2}), th(kProtoUdp, 48)},
      {"routing of 24 bytes", ipv6(kProtoTcp, {{43, 2}}, syn), th(kProtoTcp, 64)},
      {"mixed", ipv6(kProtoIcmpV6, {{0, 0}, {43, 1}, {60, 0}}, {128, 0}), th(kProtoIcmpV6, 72)},
      {"seven extension headers", ipv6(kProtoTcp, seven, syn), th(kProtoTcp, 96)},
      {"eight extension headers", ipv6(kProtoTcp, eight, syn), {}},
      {"fragment", ipv6(kProtoTcp, {{44, 0}}, syn), {}},
      {"esp", ipv6(50, {}, syn), {}},
      {"ah after hop-by-hop", ipv6(51, {{0, 0}}, syn), {}},
      {"no next header", ipv6(59, {}, {}), {}},
      {"extension header ends the packet", ipv6(kProtoTcp, {{60, 0}}, {}), th(kProtoTcp, 48)},
      {"extension header cut after one byte", truncated(ipv6(kProtoTcp, {{60, 0}}, {}), 41), {}},
      {"extension length beyond the packet", truncated(ipv6(kProtoTcp, {{60, 1}}, {}), 50), {}},
      {"fixed header only, next is an extension", truncated(ipv6(kProtoTcp, {{0, 0}}, {}), 40), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = transport_header(c.packet);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->protocol, c.expected->protocol);
      EXPECT_EQ(got->offset, c.expected->offset);
    }
  }
}

TEST(IpHeaders, FlowInfoOfTcpSynAndEcho) {
  const Bytes syn = ipv4(kProtoTcp, "10.0.0.1", "10.0.0.2", tcp(50000, 22, kTcpSyn));
  // Combines the addresses and the transport position in one result; the field readers below are
  // given its protocol and offset.
  auto flow = ip_flow_info(syn);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->source, addr("10.0.0.1"));
  EXPECT_EQ(flow->destination, addr("10.0.0.2"));
  EXPECT_EQ(flow->protocol, kProtoTcp);
  auto ports = transport_ports(syn, {flow->protocol, flow->offset});
  ASSERT_TRUE(ports);
  EXPECT_EQ(ports->source, 50000);
  EXPECT_EQ(ports->destination, 22);
  EXPECT_EQ(tcp_flags(syn, {flow->protocol, flow->offset}), kTcpSyn);

  // The hop-by-hop header moves the ICMP message to offset 48, so the type and identifier come out
  // right only if the flow's offset includes it.
  const Bytes echo = ipv6(kProtoIcmpV6, {{0, 0}}, icmp_echo(128, 7), "fd00::1", "fd00::9");
  flow = ip_flow_info(echo);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->source, addr("fd00::1"));
  EXPECT_EQ(flow->destination, addr("fd00::9"));
  const TransportHeader h{flow->protocol, flow->offset};
  EXPECT_EQ(icmp_type(echo, h), 128);
  EXPECT_EQ(icmp_identifier(echo, h), 7);
  // Echo messages have no ports; without a protocol check, the type, code and checksum bytes would
  // be read as port numbers.
  EXPECT_FALSE(transport_ports(echo, h));

  // An offset of 16 units marks a later fragment. It has no transport header, so there is no flow
  // even though both addresses are readable.
  EXPECT_FALSE(ip_flow_info(ipv4(kProtoTcp, "10.0.0.1", "10.0.0.2", {}, 5, 0x0010)));
}

TEST(IpHeaders, TransportFieldReadersCheckLengthAndProtocol) {
  struct Case {
    const char* name;
    Bytes packet;
    std::optional<Ports> ports;
    std::optional<std::uint8_t> type;
    std::optional<std::uint16_t> identifier;
    std::optional<std::uint8_t> flags;
  };
  // Each reader asks only for the bytes it uses: 4 for ports, 1 for the ICMP type, 6 for the
  // identifier, 14 for TCP flags. So 13 bytes of TCP still give ports but no flags, and 5 bytes of
  // ICMP a type but no identifier. The UDP bytes 0x13 0x88 are port 5000.
  const Case cases[] = {
      {"udp with 4 bytes",
       ipv4(kProtoUdp, "1.1.1.1", "2.2.2.2", {0x13, 0x88, 0, 53}),
       Ports{5000, 53},
       {},
       {},
       {}},
      {"udp with 3 bytes", ipv4(kProtoUdp, "1.1.1.1", "2.2.2.2", {0x13, 0x88, 0}), {}, {}, {}, {}},
      {"tcp with 13 bytes",
       ipv4(kProtoTcp, "1.1.1.1", "2.2.2.2", truncated(tcp(1, 2, 0x12), 13)),
       Ports{1, 2},
       {},
       {},
       {}},
      {"tcp syn-ack",
       ipv4(kProtoTcp, "1.1.1.1", "2.2.2.2", tcp(1, 2, 0x12)),
       Ports{1, 2},
       {},
       {},
       0x12},
      {"icmp echo reply",
       ipv4(kProtoIcmp, "1.1.1.1", "2.2.2.2", icmp_echo(0, 0xBEEF)),
       {},
       0,
       0xBEEF,
       {}},
      {"icmp with 5 bytes", ipv4(kProtoIcmp, "1.1.1.1", "2.2.2.2", {8, 0, 0, 0, 0}), {}, 8, {}, {}},
      {"icmp without body", ipv4(kProtoIcmp, "1.1.1.1", "2.2.2.2", {}), {}, {}, {}, {}},
      {"gre", ipv4(47, "1.1.1.1", "2.2.2.2", tcp(1, 2, 0x12)), {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = transport_header(c.packet);
    // Holds even for the packet with no ICMP body: the header is found at offset 20, the very end,
    // and it is left to the field readers to refuse.
    ASSERT_TRUE(h);
    auto ports = transport_ports(c.packet, *h);
    ASSERT_EQ(ports.has_value(), c.ports.has_value());
    if (ports) {
      EXPECT_EQ(ports->source, c.ports->source);
      EXPECT_EQ(ports->destination, c.ports->destination);
    }
    EXPECT_EQ(icmp_type(c.packet, *h), c.type);
    EXPECT_EQ(icmp_identifier(c.packet, *h), c.identifier);
    EXPECT_EQ(tcp_flags(c.packet, *h), c.flags);
  }
  // A header whose offset lies outside the span (a caller's mistake) reads nothing.
  const Bytes small = {1, 2, 3};
  // The offset of 10 is past the 3-byte span, so the bounds check must cope with an offset larger
  // than the size; a plain unsigned subtraction would wrap around to a huge remainder.
  EXPECT_FALSE(transport_ports(small, {kProtoUdp, 10}));
  EXPECT_FALSE(icmp_type(small, {kProtoIcmp, 10}));
}

// A result is expected only for real fragments. A whole packet gives none, and neither does one
// that merely has "don't fragment" set.
TEST(IpHeaders, FragmentFacts) {
  struct Case {
    const char* name;
    Bytes packet;
    std::optional<std::uint16_t> offset;
    bool more = false;
  };
  // The fragment header begins at 48, after the 40-byte fixed header and 8 bytes of hop-by-hop.
  Bytes v6_frag = ipv6(kProtoUdp, {{0, 0}, {44, 0}}, {});
  v6_frag[48 + 2] = 0x00;
  // In IPv6 the offset fills the upper 13 bits of this 16-bit field and "more fragments" is the
  // lowest bit, so offset 3 with the flag set is 25.
  v6_frag[48 + 3] = (3 << 3) | 1;  // offset 3, more fragments
  // 0x00B9 is 185 units, or 1480 bytes into the original payload. The last case is cut to 47
  // bytes, one short of a complete 8-byte fragment header after the fixed 40.
  const Case cases[] = {
      {"ipv4 whole", ipv4(kProtoUdp, "1.1.1.1", "2.2.2.2", {}), {}},
      {"ipv4 don't fragment", ipv4(kProtoUdp, "1.1.1.1", "2.2.2.2", {}, 5, 0x4000), {}},
      {"ipv4 first fragment", ipv4(kProtoUdp, "1.1.1.1", "2.2.2.2", {}, 5, 0x2000), 0, true},
      {"ipv4 last fragment", ipv4(kProtoUdp, "1.1.1.1", "2.2.2.2", {}, 5, 0x00B9), 0xB9, false},
      {"ipv6 whole", ipv6(kProtoUdp, {{0, 0}}, {}), {}},
      {"ipv6 fragment after hop-by-hop", v6_frag, 3, true},
      {"ipv6 fragment header cut", truncated(ipv6(kProtoUdp, {{44, 0}}, {}), 47), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fragment(c.packet);
    ASSERT_EQ(got.has_value(), c.offset.has_value());
    if (got) {
      // The offset is reported in the 8-byte units of the header field, not in bytes, for both IP
      // versions.
      EXPECT_EQ(got->offset_units, *c.offset);
      EXPECT_EQ(got->more_fragments, c.more);
    }
  }
}

}  // namespace
}  // namespace tarnwick_core::ip_headers
