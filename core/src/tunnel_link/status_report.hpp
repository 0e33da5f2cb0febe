// The tunnel helper's answer to a status request (the page's wg_tunnel_status): whether the
// tunnel runs and the live state of each peer.
// Built from the run the tunnel published, without the lifecycle lock, so a report never waits
// for a start or a teardown; under the peer map's read lock, so a peer list waits for a report
// in progress. One peer's session lock is held only while its three session values are taken,
// never together with the peer's other locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/app_settings.hpp"
#include "runtime/clock.hpp"
#include "tunnel/app_state.hpp"
#include "wireguard/session.hpp"

namespace tarnwick_core::tunnel_link {

struct PeerStatusEntry {
  std::string public_key_b64;
  std::string device_name;
  std::optional<std::string> os;
  std::string endpoint;
  std::string tunnel_ip;
  bool handshake_complete = false;
  std::optional<std::uint64_t> last_handshake_secs_ago;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::optional<std::uint64_t> rtt_ms;
  float loss_pct = 0;  // a fraction from 0 to 1
  bool confirmed = false;
  std::vector<std::string> candidates;
  std::string ice_state;
  bool relayed = false;
  bool offers_exit_node = false;
  bool exit_node_in_use = false;
};

struct TunnelStatus {
  // Running: a run is up and carries packets. Failed: a run is up but carries none (its TUN
  // device went away, or an essential task ended); `failure` says why. A failed run stays
  // until the watchdog restarts it or the user stops it.
  bool running = false;
  bool failed = false;
  std::optional<std::string> failure;
  std::vector<PeerStatusEntry> peers;
  std::uint32_t restarts = 0;
  bool relay_connected = false;
  // Whether the server's peer list reached the run: an empty `peers` then means no other
  // device, before it only that none is known yet.
  bool peer_list_received = false;
  // Whether the system sends mesh names to the tunnel's resolver (systemd-resolved's link, or
  // the resolver files); none until the run could tell. When not, why.
  std::optional<bool> resolver_handover;
  std::optional<std::string> resolver_handover_failure;
  // Why the exit node the run chose carries no traffic (another tunnel holds the exit routes);
  // none while it works or none is chosen.
  std::optional<std::string> exit_node_failure;
  // Why a crash of the helper would leave its changes of the host behind (its journal cannot
  // be kept); none while it is kept. The helper's, whether a tunnel runs or not.
  std::optional<std::string> journal_warning;
};

// A handshake counts as complete for this long, and a peer as confirmed this long after its
// last packet.
inline constexpr std::uint64_t kHandshakeFreshSecs = 180;
inline constexpr std::uint64_t kConfirmedSecs = 60;

// The weighted loss of the sessions in the eight slots, newest first with weights 9, 3, 1,
// 1/3, ...; 0 without sessions. 32-bit arithmetic.
float loss_estimate(const wireguard::SessionStats& stats);

// The session's part of an entry: handshake age and freshness, round trip, loss.
void fill_session_fields(PeerStatusEntry& entry, const wireguard::SessionStats& stats);

// The peer offers an exit, the run accepts peer routes, and the run's exit-node choice
// allows the peer's key.
bool exit_node_in_use(bool offers_exit_node, const AppSettings& run_settings,
                      std::string_view public_key_b64);

// `now` is the monotonic time the peers' last-receive times are compared with.
boost::asio::awaitable<TunnelStatus> tunnel_status(AppState& state, runtime::Instant now);

std::string write_tunnel_status(const TunnelStatus& status);

}  // namespace tarnwick_core::tunnel_link
