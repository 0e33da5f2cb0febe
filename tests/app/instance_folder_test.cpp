/*
 * Checks which folder choose_instance_folder settles on for an ordinary user, given candidate
 * places with different owners and modes. For each case the test, as root, builds the places in a
 * scratch folder, has the choice made in the name of kUser, and then examines the chosen folder
 * itself. Without root it is skipped, since it could neither hand folders to other users nor act
 * as one.
 */
#include "instance/instance_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/run_as_user.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick_app {
namespace {

namespace fs = std::filesystem;

// Each number serves as a user id and as a group id; chown takes plain numbers, so no accounts are
// needed for them.
constexpr std::uint32_t kUser = 64993;
constexpr std::uint32_t kOther = 64994;

// What choose_instance_folder answers when this user runs it: "ok <folder>" or "error <text>".
// It makes the folder, so it has to run as the user.
std::string choose_as_user(const InstanceFolderPlaces& places) {
  const std::string text = tarnwick_test::run_as_user(kUser, [&] {
    const auto folder = choose_instance_folder(places);
    return folder ? "ok " + folder->string() : "error " + folder.error();
  });
  // An empty text means the check never ran. The replacement begins with neither "ok " nor "error
  // ", so the case fails whichever outcome it expected.
  return text.empty() ? "the check as the user did not run" : text;
}

void make_folder(const fs::path& path, std::uint32_t owner, std::uint32_t group, mode_t mode) {
  fs::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
  // Set separately, because the modes of newly made folders are cut by the umask, which could take
  // the write bits from 0775 or 01777.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The places of one case under a scratch root: "runtime", "run/user" and "config".
struct Case {
  const char* name;
  std::function<void(const fs::path& root)> prepare;
  // Whether the place is passed on at all; false leaves it unset, whatever folders exist on disk.
  bool runtime_dir;
  bool config_dir;
  std::optional<std::string> chosen;  // relative to the root; none: no folder at all
};

TEST(InstanceFolder, OnlyAFolderNoOtherUserCanMakeOrOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  const std::string user = std::to_string(kUser);
  // The places are tried in the order runtime, run/user/<uid>, config. An unsuitable runtime place
  // is passed over, but config is the last one, so a refusal there leaves no folder. Group write
  // access is accepted only for the user's own group: 0775 passes with group kUser and fails with
  // kOther.
  const Case cases[] = {
      {"the runtime folder",
       [](const fs::path& root) { make_folder(root / "runtime", kUser, kUser, 0700); }, true, true,
       "runtime/tarnwick"},
      {"the login manager's folder when the runtime folder is not set",
       [&](const fs::path& root) { make_folder(root / "run/user" / user, kUser, kUser, 0700); },
       false, true, "run/user/" + user + "/tarnwick"},
      {"the configuration folder when there is neither",
       [](const fs::path& root) { make_folder(root / "config", kUser, kUser, 0755); }, false, true,
       "config/instance"},
      {"a runtime folder every user can write to is passed over",
       [](const fs::path& root) {
         make_folder(root / "runtime", 0, 0, 01777);
         make_folder(root / "config", kUser, kUser, 0755);
       },
       true, true, "config/instance"},
      {"a folder another user made first is passed over",
       [&](const fs::path& root) {
         make_folder(root / "run/user" / user, kUser, kUser, 0700);
         make_folder(root / "run/user" / user / "tarnwick", kOther, kOther, 0700);
         make_folder(root / "config", kUser, kUser, 0755);
       },
       false, true, "config/instance"},
      {"a folder of ours that others can enter is refused",
       [](const fs::path& root) {
         make_folder(root / "config", kUser, kUser, 0755);
         // The folder has the right owner but mode 0755, and it must be refused, not quietly
         // tightened to 0700.
         make_folder(root / "config/instance", kUser, kUser, 0755);
       },
       false, true, std::nullopt},
      {"a link to a private folder is refused",
       [](const fs::path& root) {
         make_folder(root / "config", kUser, kUser, 0755);
         make_folder(root / "elsewhere", kUser, kUser, 0700);
         // The target would pass by owner and mode, so only a check that does not follow the link
         // can refuse it.
         fs::create_symlink(root / "elsewhere", root / "config/instance");
       },
       false, true, std::nullopt},
      {"a folder its group may write to, the group being the user's own",
       [](const fs::path& root) { make_folder(root / "config", kUser, kUser, 0775); }, false, true,
       "config/instance"},
      {"a folder another group may write to",
       [](const fs::path& root) { make_folder(root / "config", kUser, kOther, 0775); }, false, true,
       std::nullopt},
      {"no place at all", [](const fs::path&) {}, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    tarnwick_test::TempDir dir;
    // Others may pass through the scratch folder but not list it; kUser needs that much to reach
    // the places below.
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path& root = dir.path();
    // Owned by root and closed to writing by others, so kUser cannot make a folder of its own
    // here. Unless the case prepares one, this place is not available.
    make_folder(root / "run/user", 0, 0, 0755);
    c.prepare(root);
    InstanceFolderPlaces places{.run_user = root / "run/user", .uid = kUser, .gid = kUser};
    if (c.runtime_dir) places.runtime_dir = root / "runtime";
    if (c.config_dir) places.config_dir = root / "config";
    const std::string answer = choose_as_user(places);
    if (!c.chosen) {
      EXPECT_TRUE(answer.starts_with("error no private folder: ")) << c.name << ": " << answer;
      continue;
    }
    const fs::path chosen = root / *c.chosen;
    EXPECT_EQ(answer, "ok " + chosen.string()) << c.name;
    struct stat st {};
    // lstat does not follow links, so a link in place of the folder would fail the next check. The
    // owner and the exact mode 0700 are then read from the folder itself.
    ASSERT_EQ(::lstat(chosen.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_uid, kUser) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick_app
