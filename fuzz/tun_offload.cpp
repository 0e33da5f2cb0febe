// A read from the TUN device with its virtio-net header: every segment it is cut into stays
// inside the output, and the TCP merging of packets for the device takes any packets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "packet_device/offload.hpp"

namespace pd = tarnwick_core::packet_device;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> copy(data, data + size);
  if (const auto header = pd::decode_vnet_header(copy)) {
    const std::span<std::uint8_t> packet = std::span(copy).subspan(pd::kVnetHeaderSize);
    if (const auto read = pd::OffloadedRead::make(*header, packet)) {
      std::vector<std::uint8_t> out(2048);
      for (std::size_t i = 0; i < read->segment_count() && i < 64; ++i) {
        if (read->write_segment(i, out) > out.size()) std::abort();
      }
    }
  }
  // The same bytes cut into packets at the lengths the first bytes name, fed to the merger.
  pd::TcpCoalescer merger;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t length =
        std::min<std::size_t>(data[at] | (data[at + 1] & 0x07) << 8, size - at - 2);
    const std::span<const std::uint8_t> packet(data + at + 2, length);
    at += 2 + length;
    if (merger.empty() || !merger.append(packet)) {
      if (!merger.empty()) (void)merger.finish();
      (void)merger.start(packet);
    }
  }
  if (!merger.empty() && merger.finish().size() < pd::kVnetHeaderSize) std::abort();
  return 0;
}
