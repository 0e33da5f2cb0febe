// The tunnel commands of the page: start the active profile's tunnel, stop it, and report it,
// each a request to the tunnel helper.
// A start completes the page's configuration with the profile's saved secrets (the page never
// holds the device token), but only for the server that issued them.
#pragma once

#include <optional>

#include "bridge/command.hpp"
#include "config/tunnel_config.hpp"

namespace tarnwick_app {

// wg_start_tunnel, wg_stop_tunnel, wg_tunnel_status: requests to the tunnel helper of the
// command context.
CommandTable tunnel_commands();

// The page's configuration completed from the saved one: when it lacks the private key, the
// device token, the device id or the server address, each missing one is taken from `saved`;
// the two secrets only when the page's server address is empty or the saved one.
tarnwick_core::TunnelConfig complete_start_config(
    tarnwick_core::TunnelConfig page, const std::optional<tarnwick_core::TunnelConfig>& saved);

// Whether the page's configuration needs nothing from the saved one.
bool start_config_complete(const tarnwick_core::TunnelConfig& config);

}  // namespace tarnwick_app
