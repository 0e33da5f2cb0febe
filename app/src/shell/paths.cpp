/*
 * Works out the program's folders and files from the environment, the user ids and the place of
 * the running executable. The lookups build on one another: the config folder feeds both the
 * settings loaders and the choice of instance folder, which in turn holds the journal of a process
 * not running as root. Nothing is cached, so each call looks again.
 */
#include "shell/paths.hpp"

#include "instance/instance_folder.hpp"
#include "settings/settings_file.hpp"
#include "tunnel/host_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace tarnwick_shell {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  // The XDG rules ignore relative paths.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

}  // namespace

std::optional<fs::path> config_folder() {
  // XDG_DATA_HOME=/data gives /data/tarnwick; if it is unset or relative, HOME=/home/u gives
  // /home/u/.local/share/tarnwick.
  if (std::optional<fs::path> data = env_path("XDG_DATA_HOME")) return *data / "tarnwick";
  if (std::optional<fs::path> home = env_path("HOME")) {
    return *home / ".local" / "share" / "tarnwick";
  }
  return std::nullopt;
}

tarnwick_core::Result<fs::path> instance_folder() {
  return tarnwick_app::choose_instance_folder({.runtime_dir = env_path("XDG_RUNTIME_DIR"),
                                               .config_dir = config_folder(),
                                               .uid = ::getuid(),
                                               .gid = ::getgid()});
}

fs::path helper_journal_folder() {
  // Root takes the fixed folder before any environment variable is read; an empty path below means
  // that no instance folder could be chosen.
  if (::geteuid() == 0) return tarnwick_core::tunnel::kRootJournalDir;
  tarnwick_core::Result<fs::path> folder = instance_folder();
  if (!folder) return {};
  return *folder / "journal";
}

fs::path executable_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

std::optional<fs::path> icon_file() {
  const fs::path candidates[] = {
      executable_folder() / "../share/icons/hicolor/128x128/apps/tarnwick.png",
      fs::path(TARNWICK_SOURCE_ICON),
  };
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    // Resolving removes the "..", so /usr/bin/../share becomes /usr/share.
    if (fs::is_regular_file(candidate, ec)) return fs::weakly_canonical(candidate, ec);
  }
  return std::nullopt;
}

tarnwick_core::Result<tarnwick_core::AppSettings> load_settings() {
  return tarnwick_app::load_settings(config_folder().value_or(fs::path()));
}

tarnwick_core::AppSettings settings_or_default() {
  return tarnwick_app::settings_or_default(load_settings());
}

std::vector<std::filesystem::path> helper_candidates() {
  const std::filesystem::path folder = executable_folder();
  // Normalised as text only: neither candidate is checked for existence here.
  return {(folder / TARNWICK_HELPER_RELATIVE).lexically_normal(), folder / "tarnwick-helper"};
}

}  // namespace tarnwick_shell
