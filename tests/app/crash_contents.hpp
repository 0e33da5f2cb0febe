// The two contents the crash helper alternates between; neither is the default.
#pragma once

#include "config/app_settings.hpp"
#include "profiles/config_folder.hpp"

namespace tarnwick_test {

inline tarnwick_core::AppSettings crash_settings(bool second) {
  tarnwick_core::AppSettings s;
  s.relay_only = !second;
  s.mesh_mtu = second ? 1300 : 1400;
  s.exit_node = second ? "off" : "auto";
  // Long enough that a write takes more than one system call's worth of time to land.
  s.admin_server_url = std::string(second ? 3000 : 5000, second ? 'b' : 'a');
  return s;
}

inline tarnwick_app::ProfilesFile crash_profiles(bool second) {
  tarnwick_app::ProfilesFile f;
  f.active = second ? "p-00000000000000b1" : "default";
  f.profiles.push_back({"default", "Default"});
  for (int i = 0; i < (second ? 19 : 7); ++i) {
    f.profiles.push_back(
        {"p-00000000000000" + std::string(1, second ? 'b' : 'a') + std::to_string(i % 10),
         std::string(second ? "Second " : "First ") + std::to_string(i)});
  }
  return f;
}

}  // namespace tarnwick_test
