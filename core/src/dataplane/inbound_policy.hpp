// What happens to an IP packet a peer's session has decapsulated: whether the sender may send
// it (cryptokey check, access rules, resource grants, reply-only restrictions, "Block Inbound
// Traffic") and where it goes (this device's packet device, another peer as a hub, or
// nowhere). Every refusal is logged at most once a minute per peer and reason.
//
// The decisions are pure functions over the packet and copies of the inputs, so they can be
// tested as tables; inbound_policy_step wires them to the shared state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "dataplane/drop_reason.hpp"
#include "dataplane/log_limiter.hpp"
#include "dataplane/peer_state.hpp"
#include "dataplane/route_table.hpp"
#include "ip_headers/ip_headers.hpp"
#include "packet_device/packet_device.hpp"
#include "peer_socket/peer_socket.hpp"
#include "runtime/clock.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core::dataplane {

// A flow recorded this long ago (whole seconds) still admits its replies; 300 no longer does.
inline constexpr std::chrono::seconds kReplyWindow{299};

bool port_rule_matches(const AccessRule& rule, ip_headers::Packet packet);

// The packet's source is the sender's mesh address, or lies in a prefix whose longest match
// in `routes` is the sender. A packet whose source cannot be read fails.
bool source_belongs_to_sender(const PeerKey& sender, const PeerState& state,
                              const RouteTable<PeerKey>& routes, ip_headers::Packet packet);

// Answers a flow in the sender's outbound flows that is at most 299 s old; when it does, the
// flow is refreshed to `now`.
bool answers_recorded_flow(PeerCells& cells, ip_headers::Packet packet, Instant now);

struct AccessInputs {
  const std::vector<AccessRule>& rules;
  const std::vector<IpNetwork>& routed_resources;
  bool replies_only = false;
  bool block_inbound_traffic = false;
};

// None: allowed. Otherwise the reason of the refusal. `cells` supplies the outbound flows for
// the reply check.
std::optional<DropReason> access_decision(const AccessInputs& inputs, PeerCells& cells,
                                          ip_headers::Packet packet, Instant now);

enum class RouteAction : std::uint8_t { deliver_locally, drop_own_lan, ask_route_table };

struct RoutingInputs {
  boost::asio::ip::address_v4 tunnel_ip;
  std::optional<boost::asio::ip::address_v6> overlay_ipv6;
  bool block_lan_access = false;
  const std::vector<IpNetwork>& lan_subnets;
  const std::vector<IpNetwork>& own_routes;
};

// Where an allowed packet for `destination` goes, before the route table is asked.
RouteAction route_action(const RoutingInputs& inputs, const boost::asio::ip::address& destination);

struct PeerReasonHash {
  template <class E>
  std::size_t operator()(const std::pair<PeerKey, E>& key) const {
    return PeerKeyHash{}(key.first) * 31 + static_cast<std::size_t>(key.second);
  }
};

// The receive task's settings and state for the policy step, fixed at tunnel start.
struct InboundPolicy {
  bool block_inbound_traffic = false;
  bool block_lan_access = false;
  boost::asio::ip::address_v4 tunnel_ip;
  std::vector<IpNetwork> lan_subnets;

  // Drops by (peer, reason); relay and unreadable-destination lines by (peer, line).
  LogLimiter<std::pair<PeerKey, DropReason>, PeerReasonHash> drop_log;
  LogLimiter<std::pair<PeerKey, std::uint8_t>, PeerReasonHash> line_log;
  // For the hub relay's encapsulation; the receive task handles one packet at a time.
  std::vector<std::uint8_t> relay_buffer = std::vector<std::uint8_t>(2048);
};

// The policy and delivery of one decapsulated packet; runs under the sender's session lock.
// try_inbound_policy_step is the same without suspending, for the per-packet path: true when
// the packet is dealt with (delivered, or dropped and logged); false when a lock or the
// device would have made it wait, or it goes on to another peer, and nothing is done: the
// caller then runs inbound_policy_step. `now` is read once for a run of packets.
bool try_inbound_policy_step(InboundPolicy& policy, PeerTable& table,
                             packet_device::PacketDevice& device, runtime::Instant now,
                             const PeerKey& sender, const PeerState& state,
                             std::span<const std::uint8_t> packet);
boost::asio::awaitable<void> inbound_policy_step(InboundPolicy& policy, PeerTable& table,
                                                 packet_device::PacketDevice& device,
                                                 peer_socket::PeerSockets& sockets,
                                                 runtime::Clock& clock, const PeerKey& sender,
                                                 const PeerState& state,
                                                 std::span<const std::uint8_t> packet);

}  // namespace tarnwick_core::dataplane
