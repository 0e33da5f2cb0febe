#include "packet_device/flow_queue.hpp"

namespace tarnwick_core::packet_device {

namespace {

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;

std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// The sum of the words of an address: the same whichever side it stands on once both
// sides are added up.
std::uint32_t address_sum(const std::uint8_t* p, std::size_t bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes; i += 4) sum += load_be32(p + i) * 0x9E3779B1u;
  return sum;
}

// A finaliser that spreads every input bit over the whole word.
std::uint32_t mix(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

}  // namespace

std::uint32_t flow_hash(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return 0;
  const unsigned version = packet[0] >> 4;
  std::uint32_t sides = 0;
  std::uint8_t protocol = 0;
  std::size_t transport = 0;  // where the ports are; 0 when they are not used
  if (version == 4) {
    if (packet.size() < 20) return 0;
    const std::size_t header = std::size_t{packet[0] & 0x0Fu} * 4;
    protocol = packet[9];
    sides = address_sum(packet.data() + 12, 4) + address_sum(packet.data() + 16, 4);
    const bool fragment = ((packet[6] & 0x3Fu) | packet[7]) != 0;  // more fragments or offset
    if (!fragment && header >= 20) transport = header;
  } else if (version == 6) {
    if (packet.size() < 40) return 0;
    protocol = packet[6];
    sides = address_sum(packet.data() + 8, 16) + address_sum(packet.data() + 24, 16);
    transport = 40;
  } else {
    return 0;
  }
  std::uint32_t ports = 0;
  if ((protocol == kProtoTcp || protocol == kProtoUdp) && transport != 0 &&
      packet.size() >= transport + 4) {
    const std::uint32_t source = (std::uint32_t{packet[transport]} << 8) | packet[transport + 1];
    const std::uint32_t destination =
        (std::uint32_t{packet[transport + 2]} << 8) | packet[transport + 3];
    ports = (source + destination) ^ ((source ^ destination) << 16);
  }
  return mix(sides ^ mix(ports + protocol));
}

std::size_t queue_for_packet(std::span<const std::uint8_t> packet, std::size_t queues) {
  if (queues <= 1) return 0;
  return static_cast<std::size_t>((std::uint64_t{flow_hash(packet)} * queues) >> 32);
}

}  // namespace tarnwick_core::packet_device
