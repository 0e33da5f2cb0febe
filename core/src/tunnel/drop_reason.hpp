// Why the inbound policy refused a decapsulated packet, and the log line of each reason. The
// lines go through a LogLimiter keyed by (peer, reason).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace tarnwick_core::tunnel {

enum class DropReason : std::uint8_t {
  resource_not_granted = 0,
  port_rules = 1,
  no_access_policy = 2,
  own_lan = 3,
  no_route = 4,
};

struct DropDetails {
  // The sender as written in log lines: the first 12 characters of its base64 key.
  std::string_view peer_short;
  // The packet's destination (own LAN, no route).
  boost::asio::ip::address destination;
  // The sender's access rules, all of them (port rules).
  std::size_t active_rules = 0;
};

// The full log line of a drop, ending with the suppressed suffix of `suppressed`.
std::string drop_log_text(DropReason reason, const DropDetails& details, std::uint64_t suppressed);

}  // namespace tarnwick_core::tunnel
