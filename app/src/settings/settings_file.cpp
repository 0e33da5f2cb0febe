/*
 * Loads and saves the installation's settings as one record. Both directions resolve the
 * configuration folder first, and a failure there is the only error a load reports.
 */
#include "settings/settings_file.hpp"

#include "profiles/config_folder.hpp"
#include "util/files.hpp"

namespace tarnwick_app {

namespace tc = tarnwick_core;

tc::Result<tc::AppSettings> load_settings(const std::filesystem::path& config_folder) {
  auto dir = config_dir(config_folder);
  if (!dir) return std::move(dir).take_error();
  auto text = tc::read_file(*dir / "settings.json");
  if (!text) return tc::AppSettings{};
  auto settings = tc::read_app_settings(*text);
  // Text that cannot be read as settings is treated like a missing file, so the caller gets a full
  // set of defaults.
  if (!settings) return tc::AppSettings{};
  return settings;
}

tc::AppSettings settings_or_default(const tc::Result<tc::AppSettings>& loaded) {
  return loaded ? *loaded : tc::AppSettings{};
}

tc::Result<void> save_settings(const std::filesystem::path& config_folder,
                               const tc::AppSettings& settings) {
  auto dir = config_dir(config_folder);
  if (!dir) return std::move(dir).take_error();
  // Needed on a first save, when the folder may not exist yet.
  if (auto made = tc::create_folders(*dir); !made)
    return tc::fail("failed to create config dir: {}", made.error());
  if (auto written =
          tc::write_file_atomically(*dir / "settings.json", tc::write_app_settings(settings));
      !written)
    return tc::fail("failed to write settings: {}", written.error());
  return {};
}

}  // namespace tarnwick_app
