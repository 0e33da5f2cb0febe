// What the peer-list application works on: the running tunnel's tables and devices, lent
// by reference for the length of one call, the settings captured when the tunnel started,
// and the hooks into the parts that live elsewhere (ICE agents, the address translation of a
// routing peer). The running tunnel fills one and awaits apply_peer_list with it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "config/app_settings.hpp"
#include "config/log.hpp"
#include "config_agent/session_state.hpp"
#include "crypto/x25519.hpp"
#include "dataplane/log_limiter.hpp"
#include "dataplane/peer_state.hpp"
#include "dns_resolver/mesh_names.hpp"
#include "os_routes/route_batch.hpp"
#include "packet_device/packet_device.hpp"
#include "runtime/clock.hpp"
#include "runtime/yield_budget.hpp"
#include "underlay/exit_state.hpp"
#include "util/ip_network.hpp"
#include "util/result.hpp"
#include "wireguard/clock.hpp"

namespace tarnwick_core {

// The settings of the tunnel's start that shape which peers and routes are taken; a change
// takes effect at the next start.
struct PeerListSettings {
  // Absent, "" or "auto": every exit route; "off": none; else only the named peer's.
  std::optional<std::string> exit_node;
  bool accept_peer_routes = true;
  bool advertise_own_routes = true;
  bool block_inbound_traffic = false;
  // Without direct paths there is no ICE manager: every peer is reached through the relay.
  bool relay_only = false;

  static PeerListSettings from(const AppSettings& settings) {
    return {settings.exit_node, settings.accept_peer_routes, settings.advertise_own_routes,
            settings.block_inbound_traffic, settings.relay_only};
  }
};

// The parts the peer-list application calls into but does not own. Every default does
// nothing, for a tunnel that does not have the part (yet).
class PeerListHooks {
 public:
  virtual ~PeerListHooks() = default;

  // A new peer's ICE agent: made for (own public key, `key`) and given every local candidate
  // of the tunnel, in order. The state is not shared yet, so no lock is held.
  virtual boost::asio::awaitable<void> start_ice_agent(dataplane::IceState& ice,
                                                       const dataplane::PeerKey& key);
  // Adds a remote UDP host candidate; the error text when the agent refuses the address.
  // Called with the peer's `ice` lock held once the peer is in the table.
  virtual Result<void> add_remote_candidate(dataplane::IceState& ice,
                                            const boost::asio::ip::udp::endpoint& address);
  // Re-tests every peer's nominated path after the accepted routes changed.
  virtual boost::asio::awaitable<void> refuse_paths_inside_routes();

  // The routing-peer address translation: on when this device's own routes become
  // non-empty, off when they become empty again.
  virtual boost::asio::awaitable<void> enable_routing_nat();
  virtual boost::asio::awaitable<void> disable_routing_nat();
};

// Sends one datagram directly on the peer socket of the destination's family, never through
// the relay (send_on_peer_socket in the running tunnel). Answers the bytes sent or the error.
using DirectSend = std::function<boost::asio::awaitable<Result<std::size_t>>(
    const boost::asio::ip::udp::endpoint&, std::span<const std::uint8_t>)>;

struct PeerListContext {
  dataplane::PeerTable& table;
  // The exit-node context every OS route goes through.
  underlay::UnderlayContext& underlay;
  // Carries this device's IPv6 mesh address.
  packet_device::PacketDevice& device;
  dataplane::RwCell<dns_resolver::MeshNames>& mesh_names;
  const crypto::X25519Key& own_private;
  // `own_private`'s public key.
  const crypto::X25519Key& own_public;
  // The interface every OS route points at.
  std::string interface_name;
  // This device's tunnel network (its tunnel address with the configured prefix length).
  std::optional<IpNetwork> mesh_prefix;
  PeerListSettings settings;
  DirectSend send_direct;
  PeerListHooks& hooks;
  runtime::Clock& clock = runtime::system_clock();
  std::shared_ptr<const wireguard::Clock> session_clock = wireguard::system_clock();
  LogSink log = [](std::string_view line) { log_line(line); };
  // The initial handshakes of a large list are thousands of lines: with a limiter, one line a
  // minute per text, the next telling how many were held back. Every line when null.
  dataplane::LogLimiter<std::string_view>* handshake_lines = nullptr;
  // How long the application holds the runtime thread between two peers at most before it
  // lets the data plane and the control connection run (zero: after every peer).
  std::chrono::microseconds yield_budget = runtime::kYieldBudget;

  // What one application gathers and hands over at its end (finish_route_changes): the plain
  // OS route changes, run as one batch, and whether any peer's OS routes changed, so that the
  // ICE paths are re-tested once rather than once per peer.
  os_routes::RouteBatch route_changes{};
  bool retest_paths = false;
};

}  // namespace tarnwick_core
