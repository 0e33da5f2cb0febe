#include "admin_commands/admin_commands.hpp"
#include "bridge/dispatcher.hpp"
#include "device_config/key_commands.hpp"
#include "enrolment/enrolment_commands.hpp"
#include "profiles/profile_commands.hpp"
#include "settings/settings_commands.hpp"
#include "tunnel_commands/tunnel_commands.hpp"

namespace tarnwick_app {

// Each module of task commands adds its table here; the dispatcher takes a command's handler
// from the first table that names it.
std::vector<CommandTable> command_modules() {
  return {key_commands(),      enrolment_commands(), profile_commands(),
          settings_commands(), tunnel_commands(),    admin_commands()};
}

}  // namespace tarnwick_app
