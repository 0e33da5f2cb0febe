// Why the inbound policy refused a decapsulated packet, and the log line of each reason. The
// lines go through a LogLimiter keyed by (peer, reason).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace tarnwick_core::dataplane {

enum class DropReason : std::uint8_t {
  resource_not_granted = 0,
  port_rules = 1,
  no_access_policy = 2,
  own_lan = 3,
  no_route = 4,
  // The inner source is neither the sender's mesh address nor inside a prefix the route
  // table gives to the sender: without this any peer could speak as any other.
  spoofed_source = 5,
  // The route table sends the destination back to the sender itself.
  routed_to_sender = 6,
};

struct DropDetails {
  // The sender as written in log lines: the first 12 characters of its base64 key.
  std::string_view peer_short;
  // The packet's destination (own LAN, no route).
  boost::asio::ip::address destination;
  // The sender's access rules, all of them (port rules).
  std::size_t active_rules = 0;
  // The packet's source (spoofed source).
  boost::asio::ip::address source;
};

// The full log line of a drop, ending with the suppressed suffix of `suppressed`.
std::string drop_log_text(DropReason reason, const DropDetails& details, std::uint64_t suppressed);

}  // namespace tarnwick_core::dataplane
