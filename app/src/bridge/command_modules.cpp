#include "bridge/dispatcher.hpp"

namespace tarnwick_app {

// Each module of task commands adds its table here, e.g. `profile_commands()`; the
// dispatcher takes a command's handler from the first table that names it.
std::vector<CommandTable> command_modules() {
  return {};
}

}  // namespace tarnwick_app
