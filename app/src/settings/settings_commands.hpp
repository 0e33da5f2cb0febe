// The settings commands of the page. A save changes only the file: the running tunnel keeps
// the settings it was started with.
#pragma once

#include "bridge/command.hpp"

namespace tarnwick_app {

// tarn_load_settings, tarn_save_settings.
CommandTable settings_commands();

}  // namespace tarnwick_app
