// The virtio-net header that precedes every packet on a TUN device opened with IFF_VNET_HDR,
// and what the device layer does with it. With TCP segmentation offload the kernel hands
// over one large TCP segment per read instead of many MTU-sized ones, and with checksum
// offload it leaves the transport checksum to be finished here: the reader cuts the large
// segment into MTU-sized packets, each with correct headers and checksums, so that everything
// above the device still sees ordinary IP packets. Pure helpers, so their edge cases stay
// testable without a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnwick_core::packet_device {

inline constexpr std::size_t kVnetHeaderSize = 10;

// The header's fields in host order. The gso types and the flag are the kernel's.
struct VnetHeader {
  static constexpr std::uint8_t kNeedsChecksum = 1;
  static constexpr std::uint8_t kGsoNone = 0;
  static constexpr std::uint8_t kGsoTcpV4 = 1;
  static constexpr std::uint8_t kGsoTcpV6 = 4;

  std::uint8_t flags = 0;
  std::uint8_t gso_type = kGsoNone;
  std::uint16_t header_length = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t checksum_start = 0;
  std::uint16_t checksum_offset = 0;
};

// Nothing when fewer than kVnetHeaderSize bytes are given.
std::optional<VnetHeader> decode_vnet_header(std::span<const std::uint8_t> bytes);
void encode_vnet_header(const VnetHeader& header, std::span<std::uint8_t, kVnetHeaderSize> out);

// The one's complement sum of `bytes` folded into 16 bits (not inverted), added to `initial`.
std::uint16_t ones_complement_sum(std::span<const std::uint8_t> bytes, std::uint32_t initial = 0);

// Finishes a checksum the kernel left partial: the field at start+offset holds the
// pseudo-header sum, and the checksum covers everything from `start` on. False when the
// positions lie outside the packet.
bool finish_checksum(std::span<std::uint8_t> packet, std::uint16_t start, std::uint16_t offset);

// One read from the device: the header and the packet behind it. Plain packets come out as
// one segment; a TCP segmentation request as as many segments as its payload needs.
class OffloadedRead {
 public:
  OffloadedRead() = default;
  // Fails (nothing) for a segmentation request whose headers cannot be read or whose type
  // is not TCP, or a checksum request outside the packet.
  static std::optional<OffloadedRead> make(const VnetHeader& header,
                                           std::span<std::uint8_t> packet);

  std::size_t segment_count() const { return count_; }
  // Writes segment `index` (below segment_count()) to `out` with complete headers and
  // checksums; returns its length, cut to the length of `out` like a short read.
  std::size_t write_segment(std::size_t index, std::span<std::uint8_t> out) const;

 private:
  std::span<std::uint8_t> packet_;
  bool segmented_ = false;
  bool ipv6_ = false;
  std::size_t header_length_ = 0;     // IP plus TCP header
  std::size_t transport_offset_ = 0;  // where the TCP header starts
  std::size_t segment_size_ = 0;
  std::size_t count_ = 0;
};

// Merges TCP packets of one flow that follow each other in sequence into one large segment
// the host takes with a single write (and acknowledges once), the reverse of the cutting
// above. Only plain data packets merge: same addresses, ports, acknowledgement, window and
// options, flags ACK (a PSH ends the segment), each continuing the sequence of the one
// before, all of one size but the last.
class TcpCoalescer {
 public:
  TcpCoalescer();

  bool empty() const { return count_ == 0; }
  // Adds `packet` to the held segment; false when it does not continue it.
  bool append(std::span<const std::uint8_t> packet);
  // Starts a held segment with `packet`; false when it cannot start one (not a plain TCP
  // data packet).
  bool start(std::span<const std::uint8_t> packet);
  // The transfer for the device, virtio-net header included, and nothing held afterwards.
  // The span stays valid until the next call.
  std::span<const std::uint8_t> finish();

 private:
  std::vector<std::uint8_t> held_;  // header room, then the merged packet
  std::size_t length_ = 0;          // of the merged packet
  std::size_t count_ = 0;
  bool ipv6_ = false;
  std::size_t transport_offset_ = 0;
  std::size_t header_length_ = 0;
  std::size_t segment_size_ = 0;
  std::size_t last_size_ = 0;
  std::uint32_t next_sequence_ = 0;
};

}  // namespace tarnwick_core::packet_device
