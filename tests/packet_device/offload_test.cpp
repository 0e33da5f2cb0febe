/*
 * Checks segmentation and checksum offload in both directions. OffloadedRead cuts one large TCP
 * packet into complete packets as its VnetHeader directs, and TcpCoalescer merges consecutive
 * packets into one transfer with such a header in front. A coalescer is driven by start, then
 * append in sequence order, then finish, which leaves it empty. The tests build packets with
 * tcp_packet, whose checksums are right, so a cut segment can be compared byte for byte with the
 * packet a sender would have built. The ones' complement sum beneath all this is tested first,
 * against a plain reference.
 */
#include "packet_device/offload.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarnwick_core::packet_device {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kSyn = 0x02, kCwr = 0x80;

// Writes big-endian, as network headers need; the caller makes sure that at + 1 is inside the
// buffer.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}

// The defaults give a plain ACK with data that can start a merge. Tests override single fields by
// designated initializers, which must follow the declaration order.
struct TcpShape {
  bool ipv6 = false;
  std::size_t payload = 100;
  std::uint32_t sequence = 1000;
  std::uint32_t ack = 77;
  std::uint8_t flags = kAck;
  std::uint16_t source_port = 40000;
  std::uint16_t window = 512;
  // Written for IPv4 only, since the fixed IPv6 header has no such field.
  std::uint16_t ip_id = 9;
  std::uint8_t fill = 0;  // payload byte i is fill + i
};

// The fixed header sizes hold because tcp_packet writes no IP options or extension headers.
std::size_t transport_of(const Bytes& p) {
  return (p[0] >> 4) == 6 ? 40 : 20;
}

// The checksum over the pseudo-header and the TCP segment: 0xFFFF when it is right.
std::uint16_t tcp_check(std::span<const std::uint8_t> p) {
  const bool v6 = (p[0] >> 4) == 6;
  const std::size_t t = v6 ? 40 : 20;
  const std::size_t length = p.size() - t;
  // The pseudo-header adds the TCP protocol number 6 and the segment length to the two addresses.
  // Passing this as the initial value saves building the pseudo-header in memory.
  std::uint32_t pseudo = 6 + static_cast<std::uint32_t>(length);
  pseudo = ones_complement_sum(v6 ? p.subspan(8, 32) : p.subspan(12, 8), pseudo);
  return ones_complement_sum(p.subspan(t), pseudo);
}

// A TCP packet with a timestamp option and right checksums.
Bytes tcp_packet(const TcpShape& s) {
  // The TCP header is 20 fixed bytes plus 12 bytes of options.
  const std::size_t ip = s.ipv6 ? 40 : 20, tcp = 32;
  Bytes p(ip + tcp + s.payload, 0);
  if (s.ipv6) {
    p[0] = 0x60;
    // The IPv6 length leaves out its own 40-byte header, while the IPv4 total length below covers
    // the whole packet.
    put16(p, 4, static_cast<std::uint16_t>(tcp + s.payload));
    p[6] = 6;
    p[7] = 64;
    p[23] = 1;  // fd00::1 -> fd00::2
    p[8] = 0xfd;
    p[24] = 0xfd;
    p[39] = 2;
  } else {
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint16_t>(p.size()));
    put16(p, 4, s.ip_id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    put32(p, 12, 0x0A000001);
    put32(p, 16, 0x0A000002);
    // Must come after the other IPv4 header fields are written and while bytes 10 and 11 are still
    // zero, because the sum covers all 20 bytes.
    put16(p, 10, static_cast<std::uint16_t>(~ones_complement_sum(std::span(p).first(20))));
  }
  put16(p, ip, s.source_port);
  put16(p, ip + 2, 5201);
  put32(p, ip + 4, s.sequence);
  put32(p, ip + 8, s.ack);
  // The header length is stored in 4-byte words in the high nibble: 32 / 4 = 8 gives 0x80.
  p[ip + 12] = static_cast<std::uint8_t>((tcp / 4) << 4);
  p[ip + 13] = s.flags;
  put16(p, ip + 14, s.window);
  p[ip + 20] = 1;  // NOP NOP timestamp
  p[ip + 21] = 1;
  p[ip + 22] = 8;
  p[ip + 23] = 10;
  put32(p, ip + 24, 123456);
  put32(p, ip + 28, 654321);
  for (std::size_t i = 0; i < s.payload; ++i)
    p[ip + tcp + i] = static_cast<std::uint8_t>(s.fill + i);
  // Last, because it covers ports, options and payload; its own field is still zero at this point.
  // With the inverted sum stored, tcp_check gives 0xFFFF.
  put16(p, ip + 16, static_cast<std::uint16_t>(~tcp_check(p)));
  return p;
}

TEST(OnesComplementSum, MatchesTheWorkedExampleOfRfc1071) {
  // The four words add up to 0x2ddf0, and folding the carry gives 0xddf0 + 2 = 0xddf2.
  const Bytes data{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(ones_complement_sum(data), 0xddf2);
  // An odd length pads with a zero byte; the initial value is added in.
  EXPECT_EQ(ones_complement_sum(std::span(data).first(3)), 0xf201);
  // 0x0001 + 0x10000 = 0x10001, which folds to 2, so an initial value wider than 16 bits must be
  // folded too.
  EXPECT_EQ(ones_complement_sum(std::span(data).first(2), 0x10000), 0x0002);
}

// The sum by its definition: big-endian 16-bit words, an odd last byte padded with zero,
// carries folded back in.
std::uint16_t reference_sum(std::span<const std::uint8_t> bytes, std::uint32_t initial) {
  // 64 bits keep each carry until the fold at the end, whatever the initial value.
  std::uint64_t sum = initial;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const std::uint8_t low = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    sum += (std::uint32_t{bytes[i]} << 8) | low;
  }
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// Every length around the 32- and 4-byte steps of the bulk loop, at every alignment of the
// start, and a whole 64 KiB read, against the plain definition.
TEST(OnesComplementSum, AgreesWithTheDefinitionForEveryLengthAndAlignment) {
  Bytes data(65536 + 8);
  std::uint32_t state = 12345;
  for (auto& b : data) {
    // A fixed seed makes a failure repeatable. The byte comes from bits 16 to 23 because the low
    // bits of such a generator repeat after short periods.
    state = state * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(state >> 16);
  }
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t length = 0; length <= 200; ++length) {
      const auto bytes = std::span<const std::uint8_t>(data).subspan(offset, length);
      for (const std::uint32_t initial : {0u, 0x1234u, 0x1FFFEu}) {
        ASSERT_EQ(ones_complement_sum(bytes, initial), reference_sum(bytes, initial))
            << "offset " << offset << ", length " << length << ", initial " << initial;
      }
    }
  }
  // The largest words put the most strain on the carries: 32768 times 0xFFFF is 0x7FFF8000, which
  // folds to 0xFFFF.
  Bytes ones(65536, 0xFF);
  EXPECT_EQ(ones_complement_sum(ones), reference_sum(ones, 0));
  EXPECT_EQ(ones_complement_sum(std::span(data).first(65536)),
            reference_sum(std::span(data).first(65536), 0));
}

TEST(VnetHeader, RoundTripsInLittleEndian) {
  const VnetHeader h{1, 4, 0x0102, 1380, 40, 16};
  std::array<std::uint8_t, kVnetHeaderSize> bytes{};
  encode_vnet_header(h, bytes);
  // The low byte of 0x0102 comes first, unlike the big-endian packet fields.
  EXPECT_EQ(bytes[2], 0x02);
  const auto back = decode_vnet_header(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->gso_size, 1380);
  EXPECT_EQ(back->checksum_start, 40);
  EXPECT_FALSE(decode_vnet_header(std::span(bytes).first(9)));
}

TEST(FinishChecksum, CompletesAPartialTcpChecksum) {
  for (const bool v6 : {false, true}) {
    Bytes p = tcp_packet({.ipv6 = v6, .payload = 77});
    const Bytes right = p;
    const std::size_t t = transport_of(p);
    // What the kernel leaves: the pseudo-header sum, not inverted.
    const std::uint32_t pseudo = 6 + static_cast<std::uint32_t>(p.size() - t);
    // With this sum in the checksum field, summing from the TCP header to the end already includes
    // the pseudo-header, so finishing needs only the start and offset, not the addresses.
    put16(p, t + 16,
          ones_complement_sum(v6 ? std::span(p).subspan(8, 32) : std::span(p).subspan(12, 8),
                              pseudo));
    ASSERT_TRUE(finish_checksum(p, static_cast<std::uint16_t>(t), 16));
    EXPECT_EQ(p, right) << (v6 ? "IPv6" : "IPv4");
  }
  // The two-byte field would begin at 20 + 9 = 29, and its second byte would fall just past the
  // 30-byte buffer.
  Bytes small(30, 0);
  EXPECT_FALSE(finish_checksum(small, 20, 9));
}

TEST(OffloadedRead, PlainPacketPassesUnchanged) {
  Bytes p = tcp_packet({});
  const auto read = OffloadedRead::make(VnetHeader{}, p);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->segment_count(), 1u);
  Bytes out(2048);
  // The returned length trims the buffer, so the comparison also catches a wrong size.
  out.resize(read->write_segment(0, out));
  EXPECT_EQ(out, p);
  // A short buffer gets the start, like a short read.
  Bytes tiny(10);
  EXPECT_EQ(read->write_segment(0, tiny), 10u);
}

TEST(OffloadedRead, CutsALargeSegmentIntoCompletePackets) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    // The flags are chosen to be split up: CWR belongs on the first segment only, PSH and FIN on
    // the last only, and ACK on all three.
    Bytes big = tcp_packet({.ipv6 = v6, .payload = 2500, .flags = kAck | kPsh | kFin | kCwr});
    VnetHeader h;
    h.flags = VnetHeader::kNeedsChecksum;
    h.gso_type = v6 ? VnetHeader::kGsoTcpV6 : VnetHeader::kGsoTcpV4;
    // 2500 payload bytes cut at 1000 give segments of 1000, 1000 and 500.
    h.gso_size = 1000;
    h.checksum_start = static_cast<std::uint16_t>(transport_of(big));
    h.checksum_offset = 16;
    const auto read = OffloadedRead::make(h, big);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->segment_count(), 3u);
    const std::size_t t = transport_of(big);
    const std::size_t sizes[] = {1000, 1000, 500};
    for (std::size_t i = 0; i < 3; ++i) {
      Bytes seg(2048);
      seg.resize(read->write_segment(i, seg));
      ASSERT_EQ(seg.size(), t + 32 + sizes[i]);
      // Each segment is what the sender would have sent on its own.
      TcpShape shape{.ipv6 = v6,
                     .payload = sizes[i],
                     .sequence = static_cast<std::uint32_t>(1000 + i * 1000),
                     .flags = static_cast<std::uint8_t>(kAck | (i == 2 ? kPsh | kFin : 0) |
                                                        (i == 0 ? kCwr : 0)),
                     .ip_id = static_cast<std::uint16_t>(9 + i),
                     .fill = static_cast<std::uint8_t>(i * 1000)};
      // The payload pattern runs on across the cuts: byte 1000 of the large packet is 1000 mod 256
      // = 232, which is the fill of segment 1. The sequence number moves on by 1000 and the IPv4
      // id by one per segment.
      EXPECT_EQ(seg, tcp_packet(shape)) << "segment " << i;
      EXPECT_EQ(tcp_check(seg), 0xFFFF);
      if (!v6) {
        EXPECT_EQ(ones_complement_sum(std::span(seg).first(20)), 0xFFFF);
      }
    }
  }
}

TEST(OffloadedRead, RefusesWhatItCannotCut) {
  // An IPv4 packet, so the TCPv6 type in the last case contradicts its version nibble.
  Bytes big = tcp_packet({.payload = 2000});
  struct Case {
    std::string name;
    std::uint8_t gso_type;
    std::uint16_t gso_size;
  };
  const Case cases[] = {{"UDP segmentation", 5, 1000},
                        {"unknown type", 0x22, 1000},
                        {"size zero", VnetHeader::kGsoTcpV4, 0},
                        {"family mismatch", VnetHeader::kGsoTcpV6, 1000}};
  for (const auto& c : cases) {
    VnetHeader h;
    h.gso_type = c.gso_type;
    h.gso_size = c.gso_size;
    EXPECT_FALSE(OffloadedRead::make(h, big)) << c.name;
  }
  VnetHeader partial;
  partial.flags = VnetHeader::kNeedsChecksum;
  // The packet is 20 + 32 + 2000 = 2052 bytes long. The start lies inside it, but the field at
  // 2050 + 16 = 2066 does not.
  partial.checksum_start = 2050;
  partial.checksum_offset = 16;
  EXPECT_FALSE(OffloadedRead::make(partial, big));
  // 30 bytes end inside the TCP header, which runs from byte 20 to 52, so there is no complete
  // header to copy into the segments.
  Bytes truncated(big.begin(), big.begin() + 30);
  VnetHeader tso;
  tso.gso_type = VnetHeader::kGsoTcpV4;
  tso.gso_size = 1000;
  EXPECT_FALSE(OffloadedRead::make(tso, truncated));
}

// The merged transfer, cut again by the reader's code, gives back the packets merged.
TEST(TcpCoalescer, MergesASequenceThatCutsBackIntoTheSamePackets) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    std::vector<Bytes> packets;
    // Three full packets and a shorter one with PSH. Both the short length and the PSH end a
    // merge, so that packet can only come last.
    for (std::uint32_t i = 0; i < 4; ++i) {
      packets.push_back(tcp_packet({.ipv6 = v6,
                                    .payload = i == 3 ? 300u : 1000u,
                                    .sequence = 1000 + i * 1000,
                                    .flags = static_cast<std::uint8_t>(kAck | (i == 3 ? kPsh : 0)),
                                    .ip_id = static_cast<std::uint16_t>(9 + i),
                                    .fill = static_cast<std::uint8_t>(i * 1000)}));
    }
    TcpCoalescer coalescer;
    ASSERT_TRUE(coalescer.start(packets[0]));
    for (std::size_t i = 1; i < packets.size(); ++i) ASSERT_TRUE(coalescer.append(packets[i]));
    const auto transfer = coalescer.finish();
    EXPECT_TRUE(coalescer.empty());
    const auto header = decode_vnet_header(transfer);
    ASSERT_TRUE(header);
    // The segment size is the payload of the first packet, not of the 300-byte last one; cutting
    // relies on it to find the old boundaries.
    EXPECT_EQ(header->gso_size, 1000);
    EXPECT_EQ(header->gso_type, v6 ? VnetHeader::kGsoTcpV6 : VnetHeader::kGsoTcpV4);
    Bytes merged(transfer.begin() + kVnetHeaderSize, transfer.end());
    if (!v6) {
      // Merging changes the IPv4 header, so its checksum has to match the merged form.
      EXPECT_EQ(ones_complement_sum(std::span(merged).first(20)), 0xFFFF);
    }
    const auto read = OffloadedRead::make(*header, merged);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->segment_count(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
      Bytes seg(2048);
      seg.resize(read->write_segment(i, seg));
      EXPECT_EQ(seg, packets[i]) << "packet " << i;
    }
  }
}

TEST(TcpCoalescer, OnePacketGoesOutAsItCame) {
  const Bytes p = tcp_packet({});
  TcpCoalescer coalescer;
  ASSERT_TRUE(coalescer.start(p));
  const auto transfer = coalescer.finish();
  const auto header = decode_vnet_header(transfer);
  ASSERT_TRUE(header);
  // A lone packet needs no cutting and already has a full checksum, so neither a segmentation type
  // nor the checksum flag is set.
  EXPECT_EQ(header->gso_type, VnetHeader::kGsoNone);
  EXPECT_EQ(header->flags, 0);
  EXPECT_EQ(Bytes(transfer.begin() + kVnetHeaderSize, transfer.end()), p);
}

TEST(TcpCoalescer, KeepsApartWhatDoesNotContinueTheHeldSegment) {
  const TcpShape first{.payload = 1000};
  // An exact continuation of first: sequence 1000 + 1000 = 2000, the next IPv4 id, and fill 1000
  // mod 256 = 232. The cases below change one field of it each, so a refusal can be traced to that
  // field.
  const TcpShape next{.payload = 1000, .sequence = 2000, .ip_id = 10, .fill = 232};
  struct Case {
    std::string name;
    TcpShape shape;
  };
  auto with = [&](auto change) {
    TcpShape s = next;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"sequence gap", with([](TcpShape& s) { s.sequence = 2500; })},
      {"other acknowledgement", with([](TcpShape& s) { s.ack = 78; })},
      {"other window", with([](TcpShape& s) { s.window = 600; })},
      {"other flow", with([](TcpShape& s) { s.source_port = 40001; })},
      {"longer than the first", with([](TcpShape& s) { s.payload = 1001; })},
      {"FIN", with([](TcpShape& s) { s.flags = kAck | kFin; })},
      {"no payload", with([](TcpShape& s) { s.payload = 0; })},
      {"other family", with([](TcpShape& s) { s.ipv6 = true; })},
  };
  for (const auto& c : cases) {
    // A new coalescer for each case keeps one outcome from affecting the next.
    TcpCoalescer coalescer;
    ASSERT_TRUE(coalescer.start(tcp_packet(first)));
    EXPECT_FALSE(coalescer.append(tcp_packet(c.shape))) << c.name;
  }

  // Nothing follows a shorter segment or a PSH.
  {
    TcpCoalescer coalescer;
    ASSERT_TRUE(coalescer.start(tcp_packet(first)));
    // A shorter segment may still be appended. The id stays at 9 here instead of moving to 10, and
    // the append must succeed all the same.
    ASSERT_TRUE(coalescer.append(tcp_packet({.payload = 500, .sequence = 2000})));
    // Sequence 2500 follows on exactly from 2000 + 500, so only the short segment before it stands
    // in the way.
    EXPECT_FALSE(coalescer.append(tcp_packet({.payload = 500, .sequence = 2500})));
  }
  {
    TcpCoalescer coalescer;
    // PSH does not keep a packet from starting a segment, it only closes the segment to later
    // ones.
    ASSERT_TRUE(coalescer.start(tcp_packet({.payload = 1000, .flags = kAck | kPsh})));
    EXPECT_FALSE(coalescer.append(tcp_packet(next)));
  }

  // Only plain data packets start a segment.
  TcpCoalescer coalescer;
  EXPECT_FALSE(coalescer.start(tcp_packet({.flags = kSyn})));
  EXPECT_FALSE(coalescer.start(tcp_packet({.payload = 0})));
  Bytes udp = tcp_packet({});
  // Byte 9 of the IPv4 header is the protocol, and 17 is UDP.
  udp[9] = 17;
  EXPECT_FALSE(coalescer.start(udp));
  Bytes fragment = tcp_packet({});
  fragment[6] = 0x20;  // more fragments
  EXPECT_FALSE(coalescer.start(fragment));
  // Refused starts must leave nothing held, or a later finish would send part of a rejected
  // packet.
  EXPECT_TRUE(coalescer.empty());
}

}  // namespace
}  // namespace tarnwick_core::packet_device
