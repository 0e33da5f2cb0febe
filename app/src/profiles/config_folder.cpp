/*
 * Resolves, reads and writes the client's profile files. load_profiles repairs whatever it reads,
 * so its result has valid ids, a default profile and an active id that is listed.
 * active_profile_dir relies on that when it turns the active id into a path, and load_saved_config
 * reads the tunnel configuration from the folder it returns.
 */
#include "profiles/config_folder.hpp"

#include <algorithm>

#include "json/writer.hpp"
#include "util/files.hpp"

namespace tarnwick_app {

namespace fs = std::filesystem;
namespace tc = tarnwick_core;

Result<fs::path> config_dir(const fs::path& folder) {
  if (folder.empty())
    return tc::fail(
        "failed to resolve app data dir: neither XDG_DATA_HOME nor HOME names a folder");
  if (auto made = tc::create_folders(folder); !made)
    return tc::fail("failed to create config dir: {}", made.error());
  return folder;
}

bool valid_profile_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

ProfilesFile load_profiles(const fs::path& config_folder) {
  ProfilesFile file;
  if (auto text = tc::read_file(config_folder / "profiles.json")) {
    // A failed read or parse leaves file empty, and the steps below then fill in the default
    // profile.
    if (auto read = tc::json::read_json<ProfilesFile>(*text)) file = std::move(read).value();
  }
  // Invalid ids go first, before profile_dir could join one to a path. The default is added next,
  // so that the fallback for active at the end names a listed profile.
  std::erase_if(file.profiles, [](const Profile& p) { return !valid_profile_id(p.id); });
  const bool has_default = std::any_of(file.profiles.begin(), file.profiles.end(),
                                       [](const Profile& p) { return p.id == kDefaultProfileId; });
  if (!has_default) {
    file.profiles.insert(file.profiles.begin(),
                         Profile{std::string(kDefaultProfileId), std::string(kDefaultProfileName)});
  }
  const bool active_listed = std::any_of(file.profiles.begin(), file.profiles.end(),
                                         [&](const Profile& p) { return p.id == file.active; });
  // Also covers a missing file, where active is empty, and an active profile whose entry was just
  // dropped.
  if (!active_listed) file.active = kDefaultProfileId;
  return file;
}

std::string write_profiles(const ProfilesFile& file) {
  tc::json::Writer w(tc::json::Writer::Style::kPretty);
  w.begin_object().key("active").value(file.active).key("profiles").begin_array();
  for (const Profile& p : file.profiles)
    w.begin_object().key("id").value(p.id).key("name").value(p.name).end_object();
  w.end_array().end_object();
  return std::move(w).text() + "\n";
}

Result<void> save_profiles(const fs::path& config_folder, const ProfilesFile& file) {
  const std::string text = write_profiles(file);
  // The folder must exist before profiles.json can be written into it.
  if (auto made = tc::create_folders(config_folder); !made)
    return tc::fail("failed to create the config folder: {}", made.error());
  if (auto written = tc::write_file_atomically(config_folder / "profiles.json", text); !written)
    return tc::fail("failed to write profiles.json: {}", written.error());
  return {};
}

fs::path profile_dir(const fs::path& config_folder, std::string_view id) {
  if (id == kDefaultProfileId) return config_folder;
  // The id "work" gives profiles/work. An id starting with "/" would replace the whole path when
  // joined, hence the precondition.
  return config_folder / "profiles" / fs::path(std::string(id));
}

Result<fs::path> active_profile_dir(const fs::path& config_folder) {
  auto folder = config_dir(config_folder);
  if (!folder) return folder;
  const ProfilesFile file = load_profiles(*folder);
  // Changing the active profile in profiles.json takes effect on the next call, because the file
  // is read anew each time.
  fs::path dir = profile_dir(*folder, file.active);
  if (auto made = tc::create_folders(dir); !made)
    return tc::fail("failed to create the profile folder: {}", made.error());
  return dir;
}

Result<std::optional<tc::TunnelConfig>> load_saved_config(const fs::path& config_folder) {
  auto dir = active_profile_dir(config_folder);
  if (!dir) return std::move(dir).take_error();
  return tc::load_config(*dir);
}

}  // namespace tarnwick_app
