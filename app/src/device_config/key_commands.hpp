// The device identity and the active profile's saved configuration on the command bridge.
// The private key and the device token go in but never come back out through a
// TunnelConfig: the page only ever holds a key it has just generated or typed.
#pragma once

#include "bridge/command.hpp"

namespace tarnwick_app {

// wg_generate_keypair, wg_derive_public_key, wg_load_config, wg_save_config.
CommandTable key_commands();

}  // namespace tarnwick_app
