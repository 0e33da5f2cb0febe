// A process that saves the settings and the profiles file in a loop is killed with SIGKILL
// at random moments; after every kill both files hold one of the two whole contents, and the
// loaders find exactly that content.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "app/crash_contents.hpp"
#include "profiles/config_folder.hpp"
#include "settings/settings_file.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

#ifndef TARNWICK_CRASH_HELPER
#error "TARNWICK_CRASH_HELPER must name the crash helper"
#endif

extern char** environ;

namespace tarnwick_app {
namespace {

using tarnwick_test::crash_profiles;
using tarnwick_test::crash_settings;

constexpr int kKills = 300;
// A kill lands only once the save's fsync has returned, which on a busy disk takes a second
// or more: past this time no new round starts, so the test ends within its own limit there.
constexpr auto kKillTime = std::chrono::seconds(150);

TEST(CrashSafety, KilledSavesLeaveTheOldOrTheNewFile) {
  tarnwick_test::TempDir dir;
  const std::filesystem::path folder = dir.path() / "tarnwick";
  ASSERT_TRUE(save_settings(folder, crash_settings(false)).ok());
  ASSERT_TRUE(save_profiles(folder, crash_profiles(false)).ok());
  const std::string settings_texts[] = {tarnwick_core::write_app_settings(crash_settings(false)),
                                        tarnwick_core::write_app_settings(crash_settings(true))};
  const std::string profiles_texts[] = {write_profiles(crash_profiles(false)),
                                        write_profiles(crash_profiles(true))};

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int saw_second = 0;
  int kills = 0;
  const auto stop_at = std::chrono::steady_clock::now() + kKillTime;
  for (int kill = 0; kill < kKills && std::chrono::steady_clock::now() < stop_at; ++kill) {
    ++kills;
    const std::string helper = TARNWICK_CRASH_HELPER;
    const std::string arg = folder.string();
    char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(arg.c_str()), nullptr};
    const std::filesystem::path running = dir.path() / "helper-running";
    std::filesystem::remove(running);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ), 0);
    for (int i = 0; i < 5000 && !std::filesystem::exists(running); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the helper ended by itself: " << status;

    const auto settings_text = tarnwick_core::read_file(folder / "settings.json");
    const auto profiles_text = tarnwick_core::read_file(folder / "profiles.json");
    ASSERT_TRUE(settings_text.ok() && profiles_text.ok()) << "after kill " << kill;
    ASSERT_TRUE(*settings_text == settings_texts[0] || *settings_text == settings_texts[1])
        << "after kill " << kill << ":\n"
        << *settings_text;
    ASSERT_TRUE(*profiles_text == profiles_texts[0] || *profiles_text == profiles_texts[1])
        << "after kill " << kill << ":\n"
        << *profiles_text;
    const bool second = *settings_text == settings_texts[1];
    saw_second += second ? 1 : 0;
    EXPECT_EQ(settings_or_default(load_settings(folder)), crash_settings(second));
    EXPECT_EQ(load_profiles(folder), crash_profiles(*profiles_text == profiles_texts[1]));
  }
  // The kills landed at different points of the loop, not always before its first save.
  EXPECT_GT(saw_second, 0);
  EXPECT_LT(saw_second, kills);
}

}  // namespace
}  // namespace tarnwick_app
