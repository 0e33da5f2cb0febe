/*
 * Judges each packet that arrives from a peer and then delivers it to the local device, relays it
 * to another peer or drops it with a rate-limited log line. The decision runs in a fixed order:
 * the source must belong to the sender, the access rules or a recorded outbound flow must let the
 * packet in, and only then is its destination routed. It reads five shared cells under read guards
 * taken together without waiting, and the guards are gone before anything is written or relayed.
 * One entry point never waits and returns false when it cannot finish; the other is a coroutine
 * that waits for busy locks, the device and the relay.
 */
#include "dataplane/inbound_policy.hpp"

#include <algorithm>

#include "config/log.hpp"
#include "dataplane/outbound.hpp"

namespace tarnwick_core::dataplane {

namespace asio = boost::asio;
namespace ih = ip_headers;
using wireguard::SessionResult;

namespace {

// ICMPv6 router and neighbour discovery: solicitations, advertisements and redirects.
bool is_neighbour_discovery(ih::Packet packet) {
  const auto header = ih::transport_header(packet);
  // A packet whose transport header cannot be read is not treated as discovery, so it gets no
  // exemption from the access rules.
  if (!header || header->protocol != ih::kProtoIcmpV6) return false;
  const auto type = ih::icmp_type(packet, *header);
  return type && *type >= 133 && *type <= 137;
}

// An empty list contains nothing, so with no routed resources, LAN subnets or own routes the
// branch that asks is simply not taken.
bool inside_any(const std::vector<IpNetwork>& networks, const asio::ip::address& address) {
  return std::any_of(networks.begin(), networks.end(),
                     [&](const IpNetwork& n) { return n.contains(address); });
}

// Lines of the policy step other than drops, each limited per sender.
enum LineKind : std::uint8_t {
  kUnreadableDestination,
  kRelaying,
  kRelayTargetMissing,
  kRelayEncapsulateError,
  kDeviceWriteError,
};

}  // namespace

// Tells whether one rule covers the packet's protocol and port. The rule's network is not looked
// at here; access_decision has to test it first.
bool port_rule_matches(const AccessRule& rule, ih::Packet packet) {
  const auto header = ih::transport_header(packet);
  // This comes before the "all" test, so a packet without a readable transport header matches no
  // rule, not even "all".
  if (!header) return false;
  if (rule.protocol == "all") return true;
  switch (header->protocol) {
    case ih::kProtoIcmp:
    case ih::kProtoIcmpV6:
      return rule.protocol == "icmp";
    case ih::kProtoTcp:
    case ih::kProtoUdp: {
      const auto ports = ih::transport_ports(packet, *header);
      if (!ports) return false;
      const char* name = header->protocol == ih::kProtoTcp ? "tcp" : "udp";
      // Both bounds must be set and both are inclusive: a tcp rule for 80 to 443 matches
      // destination port 443 but not 444, and a tcp rule without ports matches nothing.
      return rule.protocol == name && rule.port_start && rule.port_end &&
             *rule.port_start <= ports->destination && ports->destination <= *rule.port_end;
    }
    default:
      return false;
  }
}

// Accepts the sender's own tunnel addresses first, then any source that the route table assigns to
// this same peer. A source routed to another peer, or to none, is refused. The caller holds the
// route table's read guard.
bool source_belongs_to_sender(const PeerKey& sender, const PeerState& state,
                              const RouteTable<PeerKey>& routes, ih::Packet packet) {
  const auto source = ih::packet_source(packet);
  if (!source) return false;
  if (*source == state.tunnel_ip) return true;
  if (state.tunnel_ip_v6 && source->is_v6() && source->to_v6() == *state.tunnel_ip_v6) return true;
  const PeerKey* owner = routes.lookup(*source);
  return owner != nullptr && *owner == sender;
}

// Looks the packet up among the flows recorded for this peer, using the key a reply to such a flow
// would have. A hit also renews the flow, so a packet let in this way keeps the conversation open.
bool answers_recorded_flow(PeerCells& cells, ih::Packet packet, Instant now) {
  const auto key = reply_flow_key(packet);
  if (!key) return false;
  std::lock_guard lock(cells.outbound_flows_mutex);
  const auto it = cells.outbound_flows.find(*key);
  if (it == cells.outbound_flows.end()) return false;
  // The cast drops fractions of a second: an age of 9.9 s counts as 9 s, so a flow lasts until a
  // full second beyond the window has passed.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second) > kReplyWindow)
    return false;
  // The window runs from the latest accepted reply, not from the start of the flow.
  it->second = now;
  return true;
}

// Returns nothing when the packet may enter, otherwise the reason to log. The destination selects
// which rules count: those with a network for a routed resource, those without one for anything
// else. If they do not grant the packet, it can still pass as a reply.
std::optional<DropReason> access_decision(const AccessInputs& in, PeerCells& cells,
                                          ih::Packet packet, Instant now) {
  // Passes ahead of every rule, so even a peer limited to replies can do address discovery.
  if (is_neighbour_discovery(packet)) return std::nullopt;
  const auto destination = ih::packet_destination(packet);
  const bool has_device_rules =
      std::any_of(in.rules.begin(), in.rules.end(), [](const AccessRule& r) { return !r.network; });

  bool try_reply = false;
  if (destination && inside_any(in.routed_resources, *destination)) {
    const bool granted = std::any_of(in.rules.begin(), in.rules.end(), [&](const AccessRule& r) {
      return r.network && r.network->contains(*destination) && port_rule_matches(r, packet);
    });
    if (granted) return std::nullopt;
    try_reply = true;
  } else if (has_device_rules) {
    // One device rule is enough to make the list restrictive: from then on a packet that matches
    // none of them needs a recorded flow.
    const bool matched = std::any_of(in.rules.begin(), in.rules.end(), [&](const AccessRule& r) {
      return !r.network && port_rule_matches(r, packet);
    });
    if (matched) return std::nullopt;
    try_reply = true;
  } else {
    // With no device rules the peer is open by default, unless either flag limits it to replies.
    try_reply = in.replies_only || in.block_inbound_traffic;
    if (!try_reply) return std::nullopt;
  }
  // Asked last, so packets that a rule already grants neither take the flow mutex nor renew a
  // flow.
  if (try_reply && answers_recorded_flow(cells, packet, now)) return std::nullopt;

  // The packet is already refused; what follows only picks the reason. The resource reason is
  // given for IPv4 alone, so a refused IPv6 resource gets one of the two below.
  if (ih::ip_version(packet) == 4u && destination && destination->is_v4()) {
    const bool to_resource =
        std::any_of(in.routed_resources.begin(), in.routed_resources.end(),
                    [&](const IpNetwork& n) { return n.is_v4() && n.contains(*destination); });
    if (to_resource) return DropReason::resource_not_granted;
  }
  // A refusal caused by block_inbound_traffic alone is reported as port_rules too.
  if (!in.replies_only) return DropReason::port_rules;
  return has_device_rules ? DropReason::port_rules : DropReason::no_access_policy;
}

// Chooses by destination only, and the order matters: the device's own addresses come first, so
// blocking LAN access cannot cut off traffic to the device itself.
RouteAction route_action(const RoutingInputs& in, const asio::ip::address& destination) {
  if (destination.is_v4() && destination.to_v4() == in.tunnel_ip)
    return RouteAction::deliver_locally;
  if (destination.is_v6() && in.overlay_ipv6 && destination.to_v6() == *in.overlay_ipv6)
    return RouteAction::deliver_locally;
  if (in.block_lan_access && inside_any(in.lan_subnets, destination)) {
    // An advertised route of its own exempts a LAN network; an own default route does not.
    const bool exempt = std::any_of(in.own_routes.begin(), in.own_routes.end(), [&](const auto& r) {
      return r.prefix_length() > 0 && r.contains(destination);
    });
    if (!exempt) return RouteAction::drop_own_lan;
  }
  // Here a default route does count, because blocked LAN destinations have already been turned
  // away above.
  if (inside_any(in.own_routes, destination)) return RouteAction::deliver_locally;
  return RouteAction::ask_route_table;
}

namespace {

// The limit is kept per sender and reason, so a flood of one kind of drop does not hide another
// kind or another peer.
void log_drop(InboundPolicy& policy, const PeerKey& sender, DropReason reason, Instant now,
              const DropDetails& details) {
  const LogVerdict verdict = policy.drop_log.should_log({sender, reason}, now);
  if (verdict.log) log_line(drop_log_text(reason, details, verdict.suppressed));
}

// Encrypts the packet again for the target peer and sends it to that peer's current endpoint. It
// waits several times, so it runs only after the policy guards are released.
asio::awaitable<void> hub_relay(InboundPolicy& policy, PeerTable& table,
                                peer_socket::PeerSockets& sockets, Instant now,
                                const PeerKey& sender, const PeerKey& target,
                                const asio::ip::address& destination,
                                std::span<const std::uint8_t> packet) {
  const std::string sender_short = short_key(sender);
  const std::string target_short = short_key(target);
  if (const auto verdict = policy.line_log.should_log({sender, kRelaying}, now); verdict.log) {
    log_line("[tarnwick] relaying {} bytes from peer {}... to peer {}... (dest {}){}",
             packet.size(), sender_short, target_short, destination.to_string(),
             suppressed_suffix(verdict.suppressed));
  }
  // The guards of the decision are gone by now, so the target may have left the table since it was
  // chosen.
  const auto target_state = co_await copy_peer(table, target);
  if (!target_state) {
    if (const auto v = policy.line_log.should_log({sender, kRelayTargetMissing}, now); v.log)
      log_line("[tarnwick] relay: target peer {}... not in peers map, dropping{}", target_short,
               suppressed_suffix(v.suppressed));
    co_return;
  }
  PeerCells& cells = *target_state->cells;
  SessionResult result;
  {
    // The session lock covers the encryption alone and is not held while the endpoint is read and
    // the datagram sent.
    auto session = co_await cells.wg_session.lock();
    result = cells.session->encapsulate(packet, policy.relay_buffer);
  }
  if (result.type == SessionResult::Type::Err) {
    if (const auto v = policy.line_log.should_log({sender, kRelayEncapsulateError}, now); v.log)
      log_line("[tarnwick] relay: encapsulate error targeting {}...: {}{}", target_short,
               wireguard::error_kind_name(result.error), suppressed_suffix(v.suppressed));
    co_return;
  }
  // A result that is neither an error nor a datagram leaves nothing to send, and the relay ends
  // without a log line.
  if (result.type != SessionResult::Type::WriteToNetwork) co_return;
  const auto endpoint = co_await cells.endpoint.get();
  co_await send_to_peer(endpoint, sockets, table, *target_state, result.bytes, target);
  // Counts the encrypted size, whereas received traffic is counted by the size of the inner
  // packet.
  cells.traffic.tx_bytes.fetch_add(result.bytes.size(), std::memory_order_relaxed);
}

}  // namespace

namespace {

// What the policy decided for one packet.
struct Verdict {
  enum class Kind : std::uint8_t { dropped, deliver, relay };
  // Starting as dropped means that every early return in decide refuses the packet unless a branch
  // has set another kind.
  Kind kind = Kind::dropped;
  PeerKey target;  // relay
  asio::ip::address destination;
};

// Read guards of every cell the decision reads, all taken without waiting.
struct PolicyLocks {
  std::optional<runtime::AsyncRwLock::ReadGuard> routes, rules, resources, overlay, own;
  // The lock that was busy, when one was.
  runtime::AsyncRwLock* busy = nullptr;

  // Stops at the first busy lock and records it. Guards taken before it stay held until this
  // object is destroyed, so a caller must leave its scope before waiting.
  bool take(PeerTable& table, PeerCells& cells) {
    return take_one(routes, table.route_table.lock) && take_one(rules, cells.access_rules.lock) &&
           take_one(resources, table.routed_resources.lock) &&
           take_one(overlay, table.overlay_ipv6.lock) && take_one(own, table.own_routes.lock);
  }

 private:
  bool take_one(std::optional<runtime::AsyncRwLock::ReadGuard>& guard, runtime::AsyncRwLock& lock) {
    guard = lock.try_read();
    if (!guard) busy = &lock;
    return guard.has_value();
  }
};

// The decision, with every lock held: drops are logged here. Deciding again changes nothing
// a first decision did not (a reply refreshes its flow's time), so a caller that cannot act
// on a verdict without waiting may decide again later.
Verdict decide(InboundPolicy& policy, PeerTable& table, Instant now, const PeerKey& sender,
               const PeerState& state, std::span<const std::uint8_t> packet) {
  PeerCells& cells = *state.cells;
  Verdict verdict;
  // Checked before the access rules, so a packet with a foreign source cannot use the sender's
  // rules or renew one of its flows.
  if (!source_belongs_to_sender(sender, state, table.route_table.value, packet)) {
    DropDetails details{};
    const std::string peer_short = short_key(sender);
    details.peer_short = peer_short;
    // An unreadable source also ends here and is logged as the default address, 0.0.0.0.
    details.source = ih::packet_source(packet).value_or(asio::ip::address());
    log_drop(policy, sender, DropReason::spoofed_source, now, details);
    return verdict;
  }

  const std::size_t rule_count = cells.access_rules.value.size();
  const AccessInputs access{cells.access_rules.value, table.routed_resources.value,
                            cells.replies_only.load(std::memory_order_relaxed),
                            policy.block_inbound_traffic};
  // Access is judged before routing, so packets meant for a relay have to pass the same rules as
  // local ones.
  const std::optional<DropReason> denied = access_decision(access, cells, packet, now);
  const auto destination = ih::packet_destination(packet);
  if (denied) {
    const std::string peer_short = short_key(sender);
    DropDetails details{peer_short, destination.value_or(asio::ip::address()), rule_count, {}};
    log_drop(policy, sender, *denied, now, details);
    return verdict;
  }

  // Still possible after the access step, for example when the peer has no device rules and
  // neither flag restricts it.
  if (!destination) {
    if (const auto v = policy.line_log.should_log({sender, kUnreadableDestination}, now); v.log)
      log_line(
          "[tarnwick] dropped a {} byte packet from peer {}... whose destination could not "
          "be read{}",
          packet.size(), short_key(sender), suppressed_suffix(v.suppressed));
    return verdict;
  }
  verdict.destination = *destination;

  const RoutingInputs routing{policy.tunnel_ip, table.overlay_ipv6.value, policy.block_lan_access,
                              policy.lan_subnets, table.own_routes.value};
  const RouteAction action = route_action(routing, *destination);
  if (action == RouteAction::deliver_locally) {
    verdict.kind = Verdict::Kind::deliver;
    return verdict;
  }
  if (action == RouteAction::drop_own_lan) {
    const std::string peer_short = short_key(sender);
    log_drop(policy, sender, DropReason::own_lan, now, {peer_short, *destination, rule_count, {}});
    return verdict;
  }
  const PeerKey* target = table.route_table.value.lookup(*destination);
  if (target == nullptr) {
    const std::string peer_short = short_key(sender);
    log_drop(policy, sender, DropReason::no_route, now, {peer_short, *destination, rule_count, {}});
    return verdict;
  }
  if (*target == sender) {
    // The relay would need the session lock this task already holds for the packet.
    const std::string peer_short = short_key(sender);
    log_drop(policy, sender, DropReason::routed_to_sender, now,
             {peer_short, *destination, rule_count, {}});
    return verdict;
  }
  verdict.kind = Verdict::Kind::relay;
  verdict.target = *target;
  return verdict;
}

// Shared end of both delivery paths: only a successful write adds to the peer's received bytes.
void delivered(InboundPolicy& policy, PeerCells& cells, const PeerKey& sender, Instant now,
               const Result<std::size_t>& written, std::size_t size) {
  if (!written) {
    // A device that is gone fails every packet.
    if (const auto v = policy.line_log.should_log({sender, kDeviceWriteError}, now); v.log)
      log_line("[tarnwick] failed to write decapsulated packet to TUN device: {}{}",
               written.error(), suppressed_suffix(v.suppressed));
    return;
  }
  cells.traffic.rx_bytes.fetch_add(size, std::memory_order_relaxed);
}

}  // namespace

// Returns true when the packet is finished, whether delivered, dropped or failed at the device.
// False means it was not sent, and the caller has to pass it to inbound_policy_step, which decides
// afresh. Drops return true, so they are not logged a second time.
bool try_inbound_policy_step(InboundPolicy& policy, PeerTable& table,
                             packet_device::PacketDevice& device, Instant now,
                             const PeerKey& sender, const PeerState& state,
                             std::span<const std::uint8_t> packet) {
  Verdict verdict;
  {
    PolicyLocks locks;
    if (!locks.take(table, *state.cells)) return false;
    verdict = decide(policy, table, now, sender, state, packet);
  }
  if (verdict.kind == Verdict::Kind::dropped) return true;
  // A relay has to wait for the target's session lock and for sending, which this function cannot
  // do.
  if (verdict.kind == Verdict::Kind::relay) return false;
  // An empty result leaves the packet to the waiting step. A filled one may still hold a write
  // error, which is logged and ends the packet.
  const auto written = device.try_send_coalesced(packet);
  if (!written) return false;
  delivered(policy, *state.cells, sender, now, *written, packet.size());
  return true;
}

asio::awaitable<void> inbound_policy_step(InboundPolicy& policy, PeerTable& table,
                                          packet_device::PacketDevice& device,
                                          peer_socket::PeerSockets& sockets, runtime::Clock& clock,
                                          const PeerKey& sender, const PeerState& state,
                                          std::span<const std::uint8_t> packet) {
  // Read once, so the flow window and log limits use the arrival time at this step, however long
  // the locks take.
  const Instant now = clock.now();
  Verdict verdict;
  for (;;) {
    runtime::AsyncRwLock* busy = nullptr;
    {
      PolicyLocks locks;
      if (locks.take(table, *state.cells)) {
        verdict = decide(policy, table, now, sender, state, packet);
        // Leaving the loop also destroys the guards, so neither the device write nor the relay
        // below keeps a writer of these cells waiting.
        break;
      }
      busy = locks.busy;
    }
    // Waits for the writer that holds the busy cell, with nothing held, then tries again.
    { auto waited = co_await busy->read(); }
  }
  if (verdict.kind == Verdict::Kind::deliver) {
    const auto written = co_await device.send_coalesced(packet);
    delivered(policy, *state.cells, sender, now, written, packet.size());
  } else if (verdict.kind == Verdict::Kind::relay) {
    co_await hub_relay(policy, table, sockets, now, sender, verdict.target, verdict.destination,
                       packet);
  }
}

}  // namespace tarnwick_core::dataplane
