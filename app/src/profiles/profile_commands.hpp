// The profile commands of the page: list, create, rename, switch and delete profiles, and the
// active profile's folder. Each reads profiles.json, changes it and writes it whole; the
// commands take one lock around that so two of them at once cannot lose a change.
#pragma once

#include "bridge/command.hpp"

namespace tarnwick_app {

// tarn_config_folder, tarn_list_profiles, tarn_create_profile, tarn_rename_profile,
// tarn_switch_profile, tarn_delete_profile.
CommandTable profile_commands();

}  // namespace tarnwick_app
