// Saves the settings and the profiles file in a loop, alternating between two contents,
// until it is killed. The crash test kills it at random moments. It marks its start with the
// file "helper-running" beside the configuration folder.
//
//   profiles_crash_helper CONFIG_FOLDER
#include <cstdio>
#include <fstream>

#include "app/crash_contents.hpp"
#include "profiles/config_folder.hpp"
#include "settings/settings_file.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: profiles_crash_helper CONFIG_FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  // Tells the test that the loop starts now, so its random kill lands inside the loop however
  // slowly this process started (a sanitizer build starts slowly).
  std::ofstream(folder.parent_path() / "helper-running") << "running";
  for (unsigned round = 0;; ++round) {
    const bool second = round % 2 == 1;
    if (auto r = tarnwick_app::save_settings(folder, tarnwick_test::crash_settings(second)); !r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    if (auto r = tarnwick_app::save_profiles(folder, tarnwick_test::crash_profiles(second)); !r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
  }
}
