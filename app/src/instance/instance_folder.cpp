/*
 * Picks the folder for the single-instance guard by trying up to three places in order of
 * preference. choose_instance_folder hands each candidate to private_folder, which first has
 * closed_to_others vet the parent, then creates the folder and inspects what is there. The first
 * success is returned; the reasons for earlier refusals are collected and joined into the final
 * error.
 */
#include "instance/instance_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace tarnwick_app {
namespace fs = std::filesystem;

namespace {

std::string error_text(int err) {
  return std::generic_category().message(err);
}

// Whether only `uid` (or root) can make or remove entries in `parent`. A group-writable
// folder passes when its group is the user's own.
tarnwick_core::Result<void> closed_to_others(const fs::path& parent,
                                             const InstanceFolderPlaces& places) {
  // stat follows links, so the checks judge the directory the parent really leads to.
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) {
    return tarnwick_core::fail("{}: {}", parent.string(), error_text(errno));
  }
  const bool owner_ok = st.st_uid == places.uid || st.st_uid == 0;
  // A 0775 parent passes with the user's own group and fails with another; any world-writable
  // parent fails, even with the sticky bit.
  const bool group_ok = (st.st_mode & S_IWGRP) == 0 || st.st_gid == places.gid;
  if (!S_ISDIR(st.st_mode) || !owner_ok || !group_ok || (st.st_mode & S_IWOTH) != 0) {
    return tarnwick_core::fail("other users can make entries in {}", parent.string());
  }
  return {};
}

tarnwick_core::Result<fs::path> private_folder(const fs::path& parent, const char* name,
                                               const InstanceFolderPlaces& places) {
  // The parent comes first: if others could change its entries, the folder might be swapped after
  // the lstat below.
  if (auto closed = closed_to_others(parent, places); !closed)
    return std::move(closed).take_error();
  const fs::path folder = parent / name;
  // An existing entry is accepted for now, since mkdir leaves its owner and mode untouched; the
  // lstat check then decides. Mode 0750, for instance, is refused because 0750 & 077 is 050.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return tarnwick_core::fail("cannot create {}: {}", folder.string(), error_text(errno));
  }
  struct stat st {};
  // lstat: a link is refused, wherever it points.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != places.uid ||
      (st.st_mode & 077) != 0) {
    return tarnwick_core::fail("{} is not a private folder of this user", folder.string());
  }
  return folder;
}

}  // namespace

tarnwick_core::Result<fs::path> choose_instance_folder(const InstanceFolderPlaces& places) {
  std::vector<std::string> passed_over;
  const auto attempt = [&](const fs::path& parent, const char* name) -> std::optional<fs::path> {
    tarnwick_core::Result<fs::path> folder = private_folder(parent, name, places);
    if (folder) return std::move(*folder);
    passed_over.push_back(folder.error());
    return std::nullopt;
  };
  if (places.runtime_dir) {
    if (auto folder = attempt(*places.runtime_dir, "tarnwick")) return std::move(*folder);
  }
  const fs::path run_user = places.run_user / std::to_string(places.uid);
  std::error_code ec;
  if (fs::is_directory(run_user, ec)) {
    if (auto folder = attempt(run_user, "tarnwick")) return std::move(*folder);
  }
  if (places.config_dir) {
    // The error is ignored here because a folder that is still missing makes closed_to_others fail
    // with a reason.
    fs::create_directories(*places.config_dir, ec);
    if (auto folder = attempt(*places.config_dir, "instance")) return std::move(*folder);
  }
  if (passed_over.empty()) passed_over.push_back("no runtime, login or configuration folder");
  return tarnwick_core::fail("no private folder: {}", fmt::join(passed_over, "; "));
}

}  // namespace tarnwick_app
