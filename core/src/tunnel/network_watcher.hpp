// The network-change watcher: a task of the running tunnel that polls, every 30 s, whether
// the physical default route under an active exit node has moved (then the peer socket is
// bound again and the server routes re-pinned) and whether some peer has lost its direct
// path (then the public endpoint is probed again and the local candidates re-gathered). It
// also retries the NAT probe once, 5 s after a start-up probe that went unanswered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "dataplane/peer_state.hpp"
#include "nat_probe/probe_env.hpp"
#include "nat_probe/reprobe.hpp"
#include "peer_socket/peer_socket.hpp"
#include "runtime/clock.hpp"
#include "underlay/exit_state.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core::tunnel {

inline constexpr std::chrono::seconds kStartupRetryDelay{5};
inline constexpr std::chrono::seconds kWatchPeriod{30};

struct WatcherInputs {
  std::optional<nat_probe::ProbeTarget> probe_target;
  std::optional<boost::asio::ip::udp::endpoint> startup_result;
  std::shared_ptr<peer_socket::PeerSockets> sockets;
  std::shared_ptr<dataplane::PeerTable> table;  // peers and the receiving end of probe_reply_queue
  std::shared_ptr<nat_probe::LocalCandidates> local_candidates;
  std::shared_ptr<nat_probe::ControlOutboxSlot> control_outbox;
  std::shared_ptr<underlay::UnderlayContext> underlay;
  std::uint16_t listen_port = 0;
  std::optional<IpNetwork> mesh_prefix;
  bool reconnect_on_network_change = true;
  // Hands new candidates to the peers' ICE agents; empty while there are none.
  nat_probe::CandidateHandOff hand_off;
  underlay::HostFacilities host{};
};

// The task body; never returns by itself.
boost::asio::awaitable<void> watch_network_changes(WatcherInputs inputs,
                                                   nat_probe::ProbeEnv env = {});

// The route check's decision: whether to re-bind, and whether to log the move first.
struct RebindDecision {
  bool rebind = false;
  bool log_move = false;
};
RebindDecision decide_rebind(const std::optional<underlay::UnderlayRoute>& stored,
                             const std::optional<underlay::UnderlayRoute>& now,
                             bool no_physical_route);

}  // namespace tarnwick_core::tunnel
