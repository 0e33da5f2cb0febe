// Every admin_ command of the admin console: the declared ones run by the one executor, and
// the session commands with flows of their own.
#pragma once

#include "bridge/command.hpp"

namespace tarnwick_app {

CommandTable admin_commands();

}  // namespace tarnwick_app
