// Which queue of a multi-queue device a packet for the host is written through. Every packet
// of one flow takes the same queue, so a flow is written by one thread and keeps its order,
// while different flows spread over the queues. Pure, so its choices stay testable without a
// device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnwick_core::packet_device {

// The flow's hash: addresses and protocol, with the ports for TCP and UDP (not for an IPv4
// fragment, which may lack them, nor behind IPv6 extension headers). The two directions of a
// flow hash alike. 0 for anything that is not IPv4 or IPv6.
std::uint32_t flow_hash(std::span<const std::uint8_t> packet);

// The queue below `queues` (at least 1) that `packet`'s flow is written through.
std::size_t queue_for_packet(std::span<const std::uint8_t> packet, std::size_t queues);

}  // namespace tarnwick_core::packet_device
