/*
 * Moves TCP data between large offloaded packets and ordinary segments, in both directions. On the
 * read side, a decoded header and its packet go to OffloadedRead::make, which validates the layout
 * and counts the segments; write_segment then builds any one of them with its own headers and
 * checksums. On the write side, TcpCoalescer takes a first packet with start, grows it with append
 * while packets follow on exactly, and finish puts the offload header in front. Both sides rest on
 * ones_complement_sum, which works on network-order values.
 */
#include "packet_device/offload.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace tarnwick_core::packet_device {

namespace {

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpCwr = 0x80;
constexpr std::size_t kIpv6HeaderSize = 40;

std::uint16_t load_be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
void store_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
void store_be32(std::uint8_t* p, std::uint32_t v) {
  store_be16(p, static_cast<std::uint16_t>(v >> 16));
  store_be16(p + 2, static_cast<std::uint16_t>(v));
}
// The offload header's 16-bit fields are little-endian on any host, unlike the IP and TCP fields,
// so the two kinds of helper must not be mixed.
std::uint16_t load_le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
void store_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Adds the carries back in until 16 bits remain. One round may not do: 0x1FFFF becomes 0x10000,
// and only the second round gives 1.
std::uint32_t fold(std::uint64_t sum) {
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint32_t>(sum);
}

// The TCP checksum of `segment` (IP header from 0, TCP header at `transport`), computed from
// scratch with the pseudo-header of the segment's own addresses and length.
void write_tcp_checksum(std::span<std::uint8_t> segment, std::size_t transport, bool ipv6) {
  std::uint8_t* tcp = segment.data() + transport;
  const std::size_t tcp_length = segment.size() - transport;
  // The checksum field lies inside the summed range, so it must be zero before the sum is taken.
  store_be16(tcp + 16, 0);
  // The pseudo-header holds the TCP length as 32 bits; its two 16-bit halves are added separately,
  // next to the protocol number.
  std::uint32_t pseudo = kProtoTcp + static_cast<std::uint32_t>(tcp_length & 0xFFFF) +
                         static_cast<std::uint32_t>(tcp_length >> 16);
  // Source and destination address stand side by side: 32 bytes from offset 8 in IPv6, 8 bytes
  // from offset 12 in IPv4.
  const auto addresses = ipv6 ? segment.subspan(8, 32) : segment.subspan(12, 8);
  pseudo = ones_complement_sum(addresses, pseudo);
  const std::uint16_t sum = ones_complement_sum(segment.subspan(transport), pseudo);
  store_be16(tcp + 16, static_cast<std::uint16_t>(~sum));
}

}  // namespace

std::optional<VnetHeader> decode_vnet_header(std::span<const std::uint8_t> b) {
  if (b.size() < kVnetHeaderSize) return std::nullopt;
  return VnetHeader{b[0],
                    b[1],
                    load_le16(b.data() + 2),
                    load_le16(b.data() + 4),
                    load_le16(b.data() + 6),
                    load_le16(b.data() + 8)};
}

void encode_vnet_header(const VnetHeader& h, std::span<std::uint8_t, kVnetHeaderSize> out) {
  out[0] = h.flags;
  out[1] = h.gso_type;
  store_le16(out.data() + 2, h.header_length);
  store_le16(out.data() + 4, h.gso_size);
  store_le16(out.data() + 6, h.checksum_start);
  store_le16(out.data() + 8, h.checksum_offset);
}

// Returns the folded sum without inverting it, so a result can be passed as `initial` to a further
// call and callers that store a checksum apply ~ themselves. `initial` is a host-order value and
// is therefore added after the byte swap. Bytes 01 02 03 give 0x0102 + 0x0300 = 0x0402.
std::uint16_t ones_complement_sum(std::span<const std::uint8_t> bytes, std::uint32_t initial) {
  // Summed in memory order four bytes at a time; the sum of byte-swapped words is the
  // byte-swapped sum, so one swap at the end gives network order. The bulk goes 32 bytes a
  // round into four sums of 32-bit halves, which keeps the adds independent of each other
  // (the checksum of every segment the TUN reader cuts is computed here); no sum can
  // overflow below gigabytes of input.
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t lanes[4] = {};
  for (; n >= 32; n -= 32, p += 32) {
    for (int i = 0; i < 4; ++i) {
      std::uint64_t word;
      // Copied with memcpy because the packet data may start at any alignment.
      std::memcpy(&word, p + 8 * i, 8);
      lanes[i] += (word & 0xFFFFFFFF) + (word >> 32);
    }
  }
  std::uint64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; n >= 4; n -= 4, p += 4) {
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    sum += word;
  }
  if (n >= 2) {
    std::uint16_t half;
    std::memcpy(&half, p, 2);
    sum += half;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    // An odd last byte is padded with a zero behind it in memory, which makes it the high byte of
    // a network-order word.
    const std::uint8_t last[2] = {*p, 0};
    std::uint16_t half;
    std::memcpy(&half, last, 2);
    sum += half;
  }
  auto folded = static_cast<std::uint16_t>(fold(sum));
  if constexpr (std::endian::native == std::endian::little) {
    folded = static_cast<std::uint16_t>((folded >> 8) | (folded << 8));
  }
  return static_cast<std::uint16_t>(fold(std::uint64_t{folded} + initial));
}

// Completes a checksum whose field already holds the pseudo-header sum: the field is part of the
// summed range, so it must not be zeroed first. Returns false, with the packet untouched, when the
// field would lie outside it.
bool finish_checksum(std::span<std::uint8_t> packet, std::uint16_t start, std::uint16_t offset) {
  if (std::size_t{start} + offset + 2 > packet.size()) return false;
  // The sum runs from `start` to the end of the packet, so the span must end where the packet
  // does.
  const std::uint16_t sum = ones_complement_sum(packet.subspan(start));
  store_be16(packet.data() + start + offset, static_cast<std::uint16_t>(~sum));
  return true;
}

// Checks the offload header against the packet and works out how it divides. The result keeps a
// view of the packet's bytes, not a copy, so the buffer must stay alive and unchanged until the
// last write_segment. Without segmentation the packet counts as one piece, and a requested
// checksum is completed in place.
std::optional<OffloadedRead> OffloadedRead::make(const VnetHeader& header,
                                                 std::span<std::uint8_t> packet) {
  OffloadedRead read;
  read.packet_ = packet;
  read.count_ = 1;
  if (header.gso_type == VnetHeader::kGsoNone) {
    if ((header.flags & VnetHeader::kNeedsChecksum) != 0 &&
        !finish_checksum(packet, header.checksum_start, header.checksum_offset))
      return std::nullopt;
    return read;
  }
  if (header.gso_type != VnetHeader::kGsoTcpV4 && header.gso_type != VnetHeader::kGsoTcpV6)
    return std::nullopt;
  // A zero segment size would divide by zero in the count below.
  if (packet.empty() || header.gso_size == 0) return std::nullopt;
  read.ipv6_ = header.gso_type == VnetHeader::kGsoTcpV6;
  const unsigned version = packet[0] >> 4;
  if (version != (read.ipv6_ ? 6u : 4u)) return std::nullopt;
  std::size_t transport = 0;
  if (read.ipv6_) {
    // Extension headers would sit between; the checksum start tells where TCP begins.
    transport =
        (header.flags & VnetHeader::kNeedsChecksum) != 0 ? header.checksum_start : kIpv6HeaderSize;
    if (transport < kIpv6HeaderSize) return std::nullopt;
  } else {
    // The low nibble gives the IPv4 header length in 32-bit words, options included: 5 means 20
    // bytes.
    transport = std::size_t{packet[0] & 0x0Fu} * 4;
    if (transport < 20 || packet.size() < 20 || packet[9] != kProtoTcp) return std::nullopt;
  }
  // Guarantees a whole basic TCP header, so that the data offset at byte 12 can be read.
  if (packet.size() < transport + 20) return std::nullopt;
  // The data offset counts 32-bit words too: a nibble of 8 means 32 bytes, 12 of them options.
  const std::size_t tcp_header = static_cast<std::size_t>(packet[transport + 12] >> 4) * 4;
  if (tcp_header < 20 || packet.size() < transport + tcp_header) return std::nullopt;
  read.transport_offset_ = transport;
  read.header_length_ = transport + tcp_header;
  read.segment_size_ = header.gso_size;
  const std::size_t payload = packet.size() - read.header_length_;
  read.segmented_ = true;
  // Rounds up: 3000 bytes of payload at 1400 a segment give 4399 / 1400 = 3 segments. A packet
  // without payload still counts as one.
  read.count_ = std::max<std::size_t>(1, (payload + read.segment_size_ - 1) / read.segment_size_);
  return read;
}

// Builds segment `index` from the stored packet, which it leaves unchanged, so segments can be
// written in any order. `out` must not overlap the packet. Returns the bytes written.
std::size_t OffloadedRead::write_segment(std::size_t index, std::span<std::uint8_t> out) const {
  if (!segmented_) {
    const std::size_t n = std::min(packet_.size(), out.size());
    std::memcpy(out.data(), packet_.data(), n);
    return n;
  }
  const std::size_t payload = packet_.size() - header_length_;
  const std::size_t from = index * segment_size_;
  // The inner min keeps the subtraction from wrapping when `from` lies past the payload. With 3000
  // bytes at 1400 each, index 2 starts at 2800 and gets the last 200.
  const std::size_t length = std::min(segment_size_, payload - std::min(payload, from));
  const std::size_t total = header_length_ + length;
  if (total > out.size()) {
    // Like a short read of an oversized packet: the start, without repairs.
    std::memcpy(out.data(), packet_.data(), out.size());
    return out.size();
  }
  std::memcpy(out.data(), packet_.data(), header_length_);
  std::memcpy(out.data() + header_length_, packet_.data() + header_length_ + from, length);
  const auto segment = out.first(total);
  std::uint8_t* ip = segment.data();
  if (ipv6_) {
    // The IPv6 length field leaves out the fixed 40-byte header but counts any extension headers.
    store_be16(ip + 4, static_cast<std::uint16_t>(total - kIpv6HeaderSize));
  } else {
    store_be16(ip + 2, static_cast<std::uint16_t>(total));
    // Each segment is a datagram of its own and gets the next identification, wrapping at 16 bits.
    store_be16(ip + 4, static_cast<std::uint16_t>(load_be16(ip + 4) + index));
    // The header checksum comes after the new length and identification, as it covers both; its
    // own field has to be zero while summing.
    store_be16(ip + 10, 0);
    store_be16(ip + 10,
               static_cast<std::uint16_t>(~ones_complement_sum(segment.first(transport_offset_))));
  }
  std::uint8_t* tcp = ip + transport_offset_;
  // The sequence number advances by the payload bytes in front of this segment and wraps at 32
  // bits, as TCP's does.
  store_be32(tcp + 4, load_be32(tcp + 4) + static_cast<std::uint32_t>(from));
  // FIN and PSH apply to the end of the data, so just the last segment keeps them.
  if (index + 1 < count_) tcp[13] &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
  // CWR is a one-time signal and stays on the first segment alone.
  if (index > 0) tcp[13] &= static_cast<std::uint8_t>(~kTcpCwr);
  // Must come last: the sequence number and flags changed above are part of this sum.
  write_tcp_checksum(segment, transport_offset_, ipv6_);
  return total;
}

namespace {

// The largest merged packet: an IP packet's length field holds 16 bits.
constexpr std::size_t kMaxMerged = 65535;
constexpr std::uint8_t kTcpAck = 0x10;

// Where TCP starts in a plain data packet that may merge: IPv4 without fragmentation, IPv6
// without extension headers, TCP flags ACK or ACK|PSH, some payload, lengths consistent.
std::optional<std::pair<std::size_t, std::size_t>> mergeable(std::span<const std::uint8_t> p) {
  if (p.size() < 20) return std::nullopt;
  std::size_t transport = 0;
  const unsigned version = p[0] >> 4;
  if (version == 4) {
    transport = std::size_t{p[0] & 0x0Fu} * 4;
    // An IPv4 header with options is refused, and so is a buffer with padding behind the packet,
    // which would otherwise be merged in as payload.
    if (transport != 20 || p[9] != kProtoTcp || load_be16(p.data() + 2) != p.size())
      return std::nullopt;
    // More fragments, or a fragment offset: not a whole packet.
    if ((load_be16(p.data() + 6) & 0x3FFF) != 0) return std::nullopt;
  } else if (version == 6) {
    transport = kIpv6HeaderSize;
    if (p.size() < transport || p[6] != kProtoTcp ||
        load_be16(p.data() + 4) + kIpv6HeaderSize != p.size())
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (p.size() < transport + 20) return std::nullopt;
  const std::size_t tcp_header = static_cast<std::size_t>(p[transport + 12] >> 4) * 4;
  const std::uint8_t flags = p[transport + 13];
  // At least one payload byte is needed, so a bare acknowledgement is not merged.
  if (tcp_header < 20 || p.size() <= transport + tcp_header) return std::nullopt;
  // With PSH masked out, just ACK may remain: 0x18 passes, while 0x11, which carries FIN, does
  // not.
  if ((flags & ~kTcpPsh) != kTcpAck) return std::nullopt;
  // The second value is the size of the IP and TCP headers together, and so the offset of the
  // payload.
  return std::pair{transport, transport + tcp_header};
}

}  // namespace

// The buffer is allocated once, with room in front for the offload header, so finish can write it
// there without moving the packet.
TcpCoalescer::TcpCoalescer() : held_(kVnetHeaderSize + kMaxMerged) {}

// Takes a packet as the base for merging and replaces what was held, so call finish first if that
// is still needed. A refused packet leaves the held state as it was.
bool TcpCoalescer::start(std::span<const std::uint8_t> packet) {
  const auto layout = mergeable(packet);
  if (!layout) return false;
  std::memcpy(held_.data() + kVnetHeaderSize, packet.data(), packet.size());
  length_ = packet.size();
  count_ = 1;
  ipv6_ = (packet[0] >> 4) == 6;
  transport_offset_ = layout->first;
  header_length_ = layout->second;
  // The first payload sets the segment size for the whole merge. A 1500-byte packet with 52 bytes
  // of headers gives 1448, and with sequence number 1000 the next packet has to start at 2448.
  segment_size_ = packet.size() - header_length_;
  last_size_ = segment_size_;
  next_sequence_ =
      load_be32(packet.data() + transport_offset_ + 4) + static_cast<std::uint32_t>(segment_size_);
  return true;
}

// Adds the payload of a packet that continues the held one. All checks come before the first
// write, so false means that the held packet is unchanged and can be finished before the refused
// one is tried with start.
bool TcpCoalescer::append(std::span<const std::uint8_t> packet) {
  if (count_ == 0 || packet.size() <= header_length_) return false;
  const std::uint8_t* held = held_.data() + kVnetHeaderSize;
  const std::size_t payload = packet.size() - header_length_;
  // A shorter segment or a PSH ends what was held.
  if (last_size_ != segment_size_ || (held[transport_offset_ + 13] & kTcpPsh) != 0) return false;
  // A shorter payload may still join, as the last piece; a longer one could not be cut back at the
  // same segment size.
  if (payload > segment_size_ || length_ + payload > kMaxMerged) return false;
  const auto layout = mergeable(packet);
  if (!layout || layout->first != transport_offset_ || layout->second != header_length_)
    return false;
  const std::uint8_t* tcp = packet.data() + transport_offset_;
  const std::uint8_t* held_tcp = held + transport_offset_;
  // An exact match rules out gaps, repeats and reordered data. The comparison also holds across
  // the 32-bit wrap.
  if (load_be32(tcp + 4) != next_sequence_) return false;
  // Lengths, checksums and the IPv4 identification are left out of the comparisons because they
  // differ between packets of one flow; the merged packet keeps the first identification.
  if (ipv6_) {
    // Version, class and flow label, next header, hop limit and both addresses.
    if (std::memcmp(packet.data(), held, 4) != 0 || packet[6] != held[6] || packet[7] != held[7] ||
        std::memcmp(packet.data() + 8, held + 8, 32) != 0)
      return false;
  } else {
    // Version and header length, type of service, the DF flag, TTL, protocol, addresses.
    if (packet[0] != held[0] || packet[1] != held[1] || packet[6] != held[6] ||
        packet[8] != held[8] || packet[9] != held[9] ||
        std::memcmp(packet.data() + 12, held + 12, 8) != 0)
      return false;
  }
  // Ports, then acknowledgement, data offset, window, urgent pointer and options; the
  // flags may differ only in PSH.
  if (std::memcmp(tcp, held_tcp, 4) != 0 || std::memcmp(tcp + 8, held_tcp + 8, 5) != 0 ||
      std::memcmp(tcp + 14, held_tcp + 14, 2) != 0 ||
      std::memcmp(tcp + 18, held_tcp + 18, header_length_ - transport_offset_ - 18) != 0)
    return false;
  // Just the payload is copied; the first packet's headers stand for all of them.
  std::memcpy(held_.data() + kVnetHeaderSize + length_, packet.data() + header_length_, payload);
  length_ += payload;
  ++count_;
  last_size_ = payload;
  next_sequence_ += static_cast<std::uint32_t>(payload);
  // Passing PSH on to the held header keeps the signal and also makes the next append refuse.
  if ((tcp[13] & kTcpPsh) != 0) held_[kVnetHeaderSize + transport_offset_ + 13] |= kTcpPsh;
  return true;
}

// Closes the held packet and returns it with its offload header. The span points into held_, so it
// must be used before the next start overwrites it. Call it with a packet held.
std::span<const std::uint8_t> TcpCoalescer::finish() {
  // Resetting the count makes append refuse until start takes a new packet.
  const std::size_t count = std::exchange(count_, 0);
  const auto header_bytes = std::span(held_).first<kVnetHeaderSize>();
  const auto packet = std::span(held_).subspan(kVnetHeaderSize, length_);
  if (count <= 1) {
    // One packet as it arrived, checksums intact.
    encode_vnet_header(VnetHeader{}, header_bytes);
    return std::span(held_).first(kVnetHeaderSize + length_);
  }
  std::uint8_t* ip = packet.data();
  if (ipv6_) {
    // The held header still carries the first packet's length, so it is replaced by that of the
    // merged packet.
    store_be16(ip + 4, static_cast<std::uint16_t>(length_ - kIpv6HeaderSize));
  } else {
    store_be16(ip + 2, static_cast<std::uint16_t>(length_));
    store_be16(ip + 10, 0);
    store_be16(ip + 10,
               static_cast<std::uint16_t>(~ones_complement_sum(packet.first(transport_offset_))));
  }
  // The host finishes the checksum: the field holds the pseudo-header sum.
  const std::size_t tcp_length = length_ - transport_offset_;
  std::uint32_t pseudo = kProtoTcp + static_cast<std::uint32_t>(tcp_length);
  pseudo = ones_complement_sum(ipv6_ ? packet.subspan(8, 32) : packet.subspan(12, 8), pseudo);
  // Stored without inversion, unlike a finished checksum, because whoever completes it sums over
  // this field and inverts the result.
  store_be16(ip + transport_offset_ + 16, static_cast<std::uint16_t>(pseudo));
  VnetHeader header;
  header.flags = VnetHeader::kNeedsChecksum;
  header.gso_type = ipv6_ ? VnetHeader::kGsoTcpV6 : VnetHeader::kGsoTcpV4;
  header.header_length = static_cast<std::uint16_t>(header_length_);
  // The size of each piece but the last, which may be shorter; append keeps to this.
  header.gso_size = static_cast<std::uint16_t>(segment_size_);
  header.checksum_start = static_cast<std::uint16_t>(transport_offset_);
  // The position of the checksum field within the TCP header, counted from checksum_start.
  header.checksum_offset = 16;
  encode_vnet_header(header, header_bytes);
  return std::span(held_).first(kVnetHeaderSize + length_);
}

}  // namespace tarnwick_core::packet_device
