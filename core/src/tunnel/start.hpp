// Tunnel start: checks the configuration, binds the peer sockets, probes the NAT, creates the
// packet device, builds the shared state of the run, spawns its tasks, stores the running
// tunnel and hands over to the control connection. Until the packet device exists nothing on
// the host has changed, so a failed start leaves the host as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/app_settings.hpp"
#include "config/tunnel_config.hpp"
#include "runtime/blocking_roles.hpp"
#include "runtime/clock.hpp"
#include "runtime/stop_signal.hpp"
#include "tunnel/app_state.hpp"
#include "tunnel/resolver_files.hpp"
#include "underlay/host_changes.hpp"
#include "util/result.hpp"

namespace tarnwick_core::tunnel {

// What a start runs on besides its executor. The pools must outlive every run started with
// them.
struct TunnelEnv {
  runtime::BlockingRoles* pools = nullptr;    // the process-wide roles when null
  runtime::Clock* clock = nullptr;            // the system clock when null
  std::function<void(std::string_view)> log;  // the start's own lines; the process log when empty
  std::filesystem::path resolver_dir = kResolverDir;  // moved only by tests
  // Whether the tunnel link's DNS is handed to systemd-resolved; off only in tests, whose
  // tunnels live in namespaces the host's resolver does not know.
  bool link_dns = true;
  // Called once when a run fails (its TUN reader ended), with the reason, after the run's
  // other tasks and its control connection were stopped.
  std::function<void(std::string_view)> on_failure;
  // The journal of host changes, told before every change a run makes on the host; none when
  // nothing keeps one.
  std::shared_ptr<underlay::HostChanges> host_changes;
  // Set by a stop that came after this start was asked for; the state's current signal
  // (AppState::start_cancel_signal) when none is given.
  std::shared_ptr<runtime::StopSignal> cancel;
};

// The host of a coordination server URL: trailing "/" removed, then "https://" or "http://",
// then everything from the first "/" and then from the first ":". None when that is empty.
std::optional<std::string> server_host_from_url(std::string_view url);

inline constexpr std::uint16_t kMinMtu = 1280;
inline constexpr std::uint16_t kMaxMtu = 1440;
// The MTU used for `mesh_mtu`, and the line to log when it differs.
struct MtuChoice {
  unsigned mtu = kMinMtu;
  std::optional<std::string> log_line;
};
MtuChoice clamp_mtu(std::uint16_t mesh_mtu);

// Whether TARNWICK_DISABLE_IPV6_PEERS (`value`, none when unset) turns the IPv6 peer socket
// off: "1", "true" or "yes" after trimming white space, case as written.
bool ipv6_peers_disabled(const std::optional<std::string_view>& value);

// Waits between the five attempts to bind the listen port.
inline constexpr std::array<int, 4> kBindRetryWaitsMs = {50, 150, 350, 750};
inline constexpr int kBindRetryTotalMs = 1300;

// The error of a start that a stop cancelled while it waited (a server lookup, the NAT probe,
// the packet device): it had changed nothing on the host.
inline constexpr std::string_view kStartCancelled = "the tunnel was stopped before it was up";

// Brings the tunnel up. Nothing on success; the one error text otherwise, with AppState left
// as it was. The configuration is taken over; the settings are copied.
boost::asio::awaitable<Result<void>> start_tunnel(AppState& state, TunnelConfig config,
                                                  const AppSettings& settings, TunnelEnv env = {});

}  // namespace tarnwick_core::tunnel
