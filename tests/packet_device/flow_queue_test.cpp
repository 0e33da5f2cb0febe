/*
 * Checks that packets are steered to queues by flow: one connection stays on one queue in both
 * directions, while different connections spread out. The tests describe a flow, turn it into raw
 * bytes with packet(), and feed these to flow_hash or queue_for_packet. Ports count only where the
 * packet is sure to carry them; otherwise the addresses decide, and bytes that form no usable
 * packet go to queue 0.
 */
#include "packet_device/flow_queue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <vector>

namespace tarnwick_core::packet_device {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Flow {
  bool ipv6 = false;
  std::uint8_t protocol = 6;
  std::uint8_t source_host = 1;
  std::uint8_t destination_host = 2;
  std::uint16_t source_port = 40000;
  std::uint16_t destination_port = 5201;
  std::uint16_t fragment = 0;  // IPv4 flags and offset field
  std::uint8_t payload_fill = 0;
};

Bytes packet(const Flow& f) {
  const std::size_t header = f.ipv6 ? 40 : 20;
  // The IP header, the first 8 bytes of the transport header and 32 bytes of payload. Length and
  // checksum fields stay zero.
  Bytes p(header + 8 + 32, 0);
  for (std::size_t i = header + 8; i < p.size(); ++i) p[i] = f.payload_fill;
  if (f.ipv6) {
    p[0] = 0x60;
    p[6] = f.protocol;
    p[8] = 0xfd;
    p[23] = f.source_host;
    p[24] = 0xfd;
    p[39] = f.destination_host;
  } else {
    p[0] = 0x45;
    p[6] = static_cast<std::uint8_t>(f.fragment >> 8);
    p[7] = static_cast<std::uint8_t>(f.fragment);
    p[9] = f.protocol;
    p[12] = 10;
    p[15] = f.source_host;
    p[16] = 10;
    p[19] = f.destination_host;
  }
  // TCP and UDP both begin with the two ports, high byte first: 5201 becomes 0x14, 0x51.
  p[header] = static_cast<std::uint8_t>(f.source_port >> 8);
  p[header + 1] = static_cast<std::uint8_t>(f.source_port);
  p[header + 2] = static_cast<std::uint8_t>(f.destination_port >> 8);
  p[header + 3] = static_cast<std::uint8_t>(f.destination_port);
  return p;
}

Flow reversed(Flow f) {
  std::swap(f.source_host, f.destination_host);
  std::swap(f.source_port, f.destination_port);
  return f;
}

TEST(FlowQueue, EveryPacketOfAFlowTakesOneQueueInBothDirections) {
  for (const bool ipv6 : {false, true}) {
    for (const std::uint8_t protocol : {std::uint8_t{6}, std::uint8_t{17}}) {
      for (std::uint16_t port = 40000; port < 40064; ++port) {
        Flow flow{ipv6, protocol};
        flow.source_port = port;
        const std::size_t queue = queue_for_packet(packet(flow), 4);
        ASSERT_LT(queue, 4u);
        flow.payload_fill = 0xAB;  // another packet of the flow
        EXPECT_EQ(queue_for_packet(packet(flow), 4), queue);
        // The reverse direction swaps addresses and ports together, so the hash must not depend on
        // which end is the source.
        EXPECT_EQ(queue_for_packet(packet(reversed(flow)), 4), queue);
      }
    }
  }
}

TEST(FlowQueue, FlowsBetweenTwoHostsSpreadOverEveryQueue) {
  // Several streams between the same two addresses differ only in their ports.
  for (const bool ipv6 : {false, true}) {
    for (const std::size_t queues : {2u, 3u, 4u, 8u}) {
      std::vector<std::size_t> used(queues, 0);
      for (std::uint16_t port = 50000; port < 50064; ++port) {
        Flow flow{ipv6};
        flow.source_port = port;
        ++used[queue_for_packet(packet(flow), queues)];
      }
      // The 64 flows must reach each queue at least once; an even split is not required.
      for (std::size_t q = 0; q < queues; ++q)
        EXPECT_GT(used[q], 0u) << "queue " << q << " of " << queues << (ipv6 ? " (IPv6)" : "");
    }
  }
}

TEST(FlowQueue, PacketsWithoutPortsGoByTheirAddresses) {
  // The fragments of one datagram: the first carries the ports, the later ones do not, so
  // none of them is steered by ports. Other protocols have none to read.
  Flow first{false, 17};
  first.fragment = 0x2000;  // more fragments, offset 0
  Flow later = first;
  // The offset counts units of 8 bytes, so 185 means byte 1480 of the datagram.
  later.fragment = 0x00B9;                              // last fragment, offset 185
  later.source_port = later.destination_port = 0x1234;  // payload bytes, not ports
  EXPECT_EQ(flow_hash(packet(first)), flow_hash(packet(later)));
  Flow icmp{false, 1};
  icmp.source_port = 1;
  Flow other_icmp = icmp;
  other_icmp.source_port = 2;
  EXPECT_EQ(flow_hash(packet(icmp)), flow_hash(packet(other_icmp)));
  Flow other_host = icmp;
  other_host.destination_host = 3;
  // A different address must change the hash, so a constant result for port-less packets would
  // fail here.
  EXPECT_NE(flow_hash(packet(icmp)), flow_hash(packet(other_host)));
}

TEST(FlowQueue, AnythingElseTakesTheFirstQueue) {
  // The 39 bytes of 0x60 claim IPv6 but are one short of its 40-byte header.
  const std::vector<Bytes> odd = {{}, {0x45, 0, 0}, Bytes(39, 0x60), {0x50, 1, 2, 3}};
  for (const auto& bytes : odd) {
    EXPECT_EQ(flow_hash(bytes), 0u);
    EXPECT_EQ(queue_for_packet(bytes, 4), 0u);
  }
  EXPECT_EQ(queue_for_packet(packet(Flow{}), 1), 0u);
  // Zero queues must also give 0, so the count cannot be used as a divisor unchecked.
  EXPECT_EQ(queue_for_packet(packet(Flow{}), 0), 0u);
}

}  // namespace
}  // namespace tarnwick_core::packet_device
