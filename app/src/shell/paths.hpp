// Where the desktop program keeps its things on Linux.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "config/app_settings.hpp"
#include "util/result.hpp"

namespace tarnwick_shell {

// ${XDG_DATA_HOME:-$HOME/.local/share}/tarnwick; none when neither variable is usable.
std::optional<std::filesystem::path> config_folder();

// The folder of the single-instance lock and socket: $XDG_RUNTIME_DIR/tarnwick, else
// /run/user/<uid>/tarnwick, else <config folder>/instance; the first that is private to this
// user (choose_instance_folder).
tarnwick_core::Result<std::filesystem::path> instance_folder();

// Where the tunnel helper keeps its journal of host changes: /run/tarnwick when the program
// runs as root, else "journal" in the instance folder (the user's runtime folder); empty when
// there is no instance folder.
std::filesystem::path helper_journal_folder();

// The folder of the running executable; empty when it cannot be read.
std::filesystem::path executable_folder();

// Where the tunnel helper is looked for, in order: the installed one (libexec beside the
// executable's bin folder), then the one next to the executable as the build tree has it.
std::vector<std::filesystem::path> helper_candidates();

// The program's icon: the installed one next to the executable's share folder, or the
// source tree's for a program run from its build folder; none when neither exists.
std::optional<std::filesystem::path> icon_file();

// The settings of settings.json in the configuration folder. Fails only when the folder
// cannot be found or created; a missing or unreadable file gives the defaults.
tarnwick_core::Result<tarnwick_core::AppSettings> load_settings();
// The same, with the defaults when even the folder fails.
tarnwick_core::AppSettings settings_or_default();

}  // namespace tarnwick_shell
