// Tunnel teardown: stops the control connection, takes the running tunnel out of the
// application state, stops its tasks and undoes what the run changed on the host (exit node,
// routing-peer address translation, resolver files), then closes the packet device and the
// peer sockets. Never fails: each step logs its own failure and the next one runs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tunnel/app_state.hpp"
#include "tunnel/start.hpp"

namespace tarnwick_core::tunnel {

// The user's stop: the tunnel is no longer wanted, then the teardown.
boost::asio::awaitable<void> stop_tunnel(AppState& state, TunnelEnv env = {});

// The teardown alone; tunnel_wanted is left as it is.
boost::asio::awaitable<void> tunnel_teardown(AppState& state, TunnelEnv env = {});

// The first line of every resolver file this client writes.
inline constexpr std::string_view kResolverMarker =
    "# managed by Tarnwick - removed when the tunnel stops";

// Removes every file of `dir` that begins with the marker line, and the file named "mesh",
// then logs the closing line; errors leave files in place.
void remove_resolver_files(const std::filesystem::path& dir,
                           const std::function<void(std::string_view)>& log);

}  // namespace tarnwick_core::tunnel
