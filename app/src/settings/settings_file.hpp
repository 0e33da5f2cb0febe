// settings.json in the configuration folder: the user's settings for the whole installation.
// Reading is lenient (a missing or damaged file gives every default, silently and without
// rewriting it); a save replaces the file through a temporary file and a rename, so a crash
// or a reader during the save finds the old settings or the new ones.
#pragma once

#include <filesystem>

#include "config/app_settings.hpp"
#include "util/result.hpp"

namespace tarnwick_app {

// The settings, or only the configuration folder's own error.
tarnwick_core::Result<tarnwick_core::AppSettings> load_settings(
    const std::filesystem::path& config_folder);

// The defaults when the folder could not be had.
tarnwick_core::AppSettings settings_or_default(
    const tarnwick_core::Result<tarnwick_core::AppSettings>& loaded);

tarnwick_core::Result<void> save_settings(const std::filesystem::path& config_folder,
                                          const tarnwick_core::AppSettings& settings);

}  // namespace tarnwick_app
