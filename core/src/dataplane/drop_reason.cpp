/*
 * Turns the reason an inbound packet was refused into one complete log line. Each sentence names
 * the sender and reads only the other details it prints, so a caller can leave the remaining
 * fields at their defaults. The count of suppressed lines is made into text once and closes every
 * sentence.
 */
#include "dataplane/drop_reason.hpp"

#include <fmt/format.h>

#include "dataplane/log_limiter.hpp"

namespace tarnwick_core::dataplane {

std::string drop_log_text(DropReason reason, const DropDetails& d, std::uint64_t suppressed) {
  const std::string suffix = suppressed_suffix(suppressed);
  // With no default label, a compiler that checks switches over enums can point out a new reason
  // that has no text here.
  switch (reason) {
    case DropReason::resource_not_granted:
      return fmt::format(
          "[tarnwick] dropped inbound packet from peer {}... - addressed to a Resource this "
          "device routes, and no policy grant for that peer matches{}",
          d.peer_short, suffix);
    // With 0 active rules the line also names the setting as the cause; with 3 it gives just "3
    // active rule(s)".
    case DropReason::port_rules:
      return fmt::format(
          "[tarnwick] dropped inbound packet from peer {}... - denied by port_rules ({} active "
          "rule(s){}){}",
          d.peer_short, d.active_rules,
          d.active_rules == 0 ? ", blocked by \"Block Inbound Traffic\"" : "", suffix);
    case DropReason::no_access_policy:
      return fmt::format(
          "[tarnwick] dropped inbound packet from peer {}... - no access policy lets this peer "
          "start connections to this device{}",
          d.peer_short, suffix);
    case DropReason::own_lan:
      return fmt::format(
          "[tarnwick] dropped inbound packet from peer {}... - dest {} is on this device's own "
          "LAN, blocked by \"Block LAN Access\"{}",
          d.peer_short, d.destination.to_string(), suffix);
    case DropReason::no_route:
      return fmt::format(
          "[tarnwick] dropped inbound packet from peer {}... - dest {} has no known route{}",
          d.peer_short, d.destination.to_string(), suffix);
    case DropReason::spoofed_source:
      return fmt::format(
          "[tarnwick] dropped inbound packet from peer {}... - source {} is not an address of "
          "that peer{}",
          d.peer_short, d.source.to_string(), suffix);
    case DropReason::routed_to_sender:
      return fmt::format(
          "[tarnwick] dropped inbound packet from peer {}... - dest {} is routed back to that "
          "same peer{}",
          d.peer_short, d.destination.to_string(), suffix);
  }
  // Reached only by a value outside the enumerators, such as a cast of 7, which gives an empty
  // line.
  return {};
}

}  // namespace tarnwick_core::dataplane
