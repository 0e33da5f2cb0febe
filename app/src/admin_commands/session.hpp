// The admin commands that run a flow of their own: admin_login, admin_logout,
// admin_oidc_info and admin_oidc_sign_in.
#pragma once

#include <vector>

#include "bridge/command.hpp"

namespace tarnwick_app::admin {

const std::vector<CommandEntry>& session_commands();

}  // namespace tarnwick_app::admin
