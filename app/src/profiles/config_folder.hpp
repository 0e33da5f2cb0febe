// Where the client's files live: the configuration folder
// ${XDG_DATA_HOME:-~/.local/share}/tarnwick with settings.json and profiles.json, and one
// folder per profile (the default profile's is the configuration folder itself, every other
// one is profiles/<id>). profiles.json is read leniently: a missing or damaged file is the
// default profile alone, never an error, and it is not written back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/tunnel_config.hpp"
#include "json/record_reader.hpp"
#include "util/result.hpp"

namespace tarnwick_app {

using tarnwick_core::Result;

struct Profile {
  std::string id;
  std::string name;
  bool operator==(const Profile&) const = default;
};

// One profile as the list command shows it; enrolled when its config.json names both a
// server and a tunnel address.
struct ProfileView {
  std::string id;
  std::string name;
  bool active = false;
  bool enrolled = false;
  std::optional<std::string> server_url;
  std::optional<std::string> tunnel_address;
};

struct ProfilesFile {
  std::string active;
  std::vector<Profile> profiles;
  bool operator==(const ProfilesFile&) const = default;
};

inline constexpr std::string_view kDefaultProfileId = "default";
inline constexpr std::string_view kDefaultProfileName = "Default";

// The folder, created with its parents when missing. Errors: "failed to resolve app data dir:
// {}" for an empty path (the shell found no data folder), "failed to create config dir: {}".
Result<std::filesystem::path> config_dir(const std::filesystem::path& folder);

// Whether `id` names one entry of a folder: not empty, not "." or "..", no "/" and no NUL.
// Anything else could reach a folder outside the configuration folder.
bool valid_profile_id(std::string_view id);

// Never fails; see the header comment.
ProfilesFile load_profiles(const std::filesystem::path& config_folder);
// Pretty JSON and a newline, written through a temporary file and a rename so that a crash
// or a concurrent reader never sees a partial file.
Result<void> save_profiles(const std::filesystem::path& config_folder, const ProfilesFile& file);
std::string write_profiles(const ProfilesFile& file);

// Pure; `id` must be a valid profile id.
std::filesystem::path profile_dir(const std::filesystem::path& config_folder, std::string_view id);

// The active profile's folder, created when missing.
Result<std::filesystem::path> active_profile_dir(const std::filesystem::path& config_folder);

// The active profile's saved configuration with its secrets, or none. Blocks on the keystore.
Result<std::optional<tarnwick_core::TunnelConfig>> load_saved_config(
    const std::filesystem::path& config_folder);

}  // namespace tarnwick_app

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_app::Profile> = std::tuple{
    json::required("id", &tarnwick_app::Profile::id),
    json::required("name", &tarnwick_app::Profile::name),
};
template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_app::ProfileView> = std::tuple{
    json::field("id", &tarnwick_app::ProfileView::id),
    json::field("name", &tarnwick_app::ProfileView::name),
    json::field("active", &tarnwick_app::ProfileView::active),
    json::field("enrolled", &tarnwick_app::ProfileView::enrolled),
    json::field("server_url", &tarnwick_app::ProfileView::server_url),
    json::field("tunnel_address", &tarnwick_app::ProfileView::tunnel_address),
};
template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_app::ProfilesFile> = std::tuple{
    json::required("active", &tarnwick_app::ProfilesFile::active),
    json::required("profiles", &tarnwick_app::ProfilesFile::profiles),
};
