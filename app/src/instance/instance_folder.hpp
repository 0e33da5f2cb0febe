// Where the single-instance guard keeps its lock and socket. The guard is only as good as the
// folder: a folder another user made first, or one they can make entries in, lets them decide
// whether a second start finds the first. So the folder lives only where no other user can
// make entries (the user's runtime folder, the login manager's folder of the user, the
// configuration folder), and must be a folder of this user closed to everybody else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "util/result.hpp"

namespace tarnwick_app {

struct InstanceFolderPlaces {
  std::optional<std::filesystem::path> runtime_dir{};  // $XDG_RUNTIME_DIR, when absolute
  std::filesystem::path run_user = "/run/user";        // the login manager's folders per user
  std::optional<std::filesystem::path> config_dir{};   // the configuration folder
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// The first of <runtime_dir>/tarnwick, <run_user>/<uid>/tarnwick and <config_dir>/instance
// whose parent no other user can write to and which is, or is made, a folder (not a link) of
// `uid` with mode 0700. Fails, naming why each place was passed over, when there is none.
tarnwick_core::Result<std::filesystem::path> choose_instance_folder(
    const InstanceFolderPlaces& places);

}  // namespace tarnwick_app
