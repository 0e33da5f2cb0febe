// Tunnel teardown: stops the control connection, takes the running tunnel out of the
// application state, stops its tasks and undoes what the run changed on the host (exit node,
// routing-peer address translation, resolver files), then closes the packet device and the
// peer sockets. Never fails: each step logs its own failure and the next one runs, and what
// could not be undone is also said in the result ("the NAT table could not be removed: ..."),
// for the page; the journal keeps it for the next helper.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tunnel/app_state.hpp"
#include "tunnel/start.hpp"

namespace tarnwick_core::tunnel {

// The user's stop: a start that still waits is cancelled (it fails with kStartCancelled), the
// tunnel is no longer wanted, then the teardown. What it could not undo.
boost::asio::awaitable<std::vector<std::string>> stop_tunnel(AppState& state, TunnelEnv env = {});

// The teardown alone; tunnel_wanted is left as it is.
boost::asio::awaitable<void> tunnel_teardown(AppState& state, TunnelEnv env = {});

}  // namespace tarnwick_core::tunnel
