// A keyring that never answers (an unlock prompt nobody answers), on a private bus: the
// commands that need a secret wait for it and then say so, while settings and profiles,
// which need none, answer as on a quiet machine. Everything goes through the real dispatcher
// on a runtime of two threads, as in the program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/command_fixture.hpp"
#include "bridge/dispatcher.hpp"
#include "runtime/blocking_roles.hpp"
#include "support/local_helper.hpp"
#include "support/silent_keyring.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick_app {
namespace {

namespace asio = boost::asio;

// Only a broken run waits this long: longer than the bus's own 25 s time-out, so that a
// local command held behind the keyring shows as held rather than slow.
constexpr auto kBound = std::chrono::seconds(40);

constexpr const char* kConfig =
    R"({"config":{"private_key_b64":"qK1Oy2VxCFvAP0bNxoC9DjPbnsUI6yH1b9uHpQsQ6Hs=",)"
    R"("listen_port":51820,"tunnel_address":"10.77.0.9","tunnel_prefix":16,)"
    R"("server_url":"https://coord.test","device_id":"d-1","device_token":"tok-1"}})";

TEST(SilentKeyring, HoldsOnlyTheCommandsThatNeedASecret) {
  // Before anything reaches the keyring.
  ASSERT_EQ(tarnwick_test::SilentKeyring::get().failure(), "");
  // Kept to the process's end: its keyring threads wait on the silent keyring until then.
  auto& pools = *new tarnwick_core::runtime::BlockingRoles;  // NOLINT: lives for the process
  tarnwick_test::TempDir dir;
  tarnwick_test::LocalHelper helper;
  tarnwick_test::RecordingShell shell;
  CommandContext context{helper.link(), pools, dir.path() / "config", shell};
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  const std::vector<CommandTable> modules = command_modules();
  Dispatcher dispatcher(context, io.get_executor(), modules);
  std::vector<std::thread> runtime;
  for (int i = 0; i < 2; ++i) runtime.emplace_back([&io] { io.run(); });

  auto ask = [&](const char* name, std::string args) {
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto future = answer->get_future();
    dispatcher.dispatch(name, std::move(args),
                        [answer](CommandResult r) { answer->set_value(std::move(r)); });
    return future;
  };
  // Two saves take both of the keyring's threads and wait there; a third waits for a thread.
  std::vector<std::future<CommandResult>> secret;
  for (int i = 0; i < 3; ++i) secret.push_back(ask("wg_save_config", kConfig));

  for (const char* local :
       {"tarn_load_settings", "tarn_list_profiles", "tarn_config_folder", "tarn_load_settings"}) {
    auto answer = ask(local, "{}");
    ASSERT_EQ(answer.wait_for(kBound), std::future_status::ready) << local;
    const CommandResult r = answer.get();
    EXPECT_TRUE(r) << local << ": " << r.error();
  }
  auto saved = ask("tarn_save_settings", R"({"settings":{"relay_only":true}})");
  ASSERT_EQ(saved.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(saved.get());
  for (auto& s : secret) {
    EXPECT_EQ(s.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "answered before the keyring's limit";
  }

  // After the limit, each says why, the one that never got a thread included.
  for (auto& s : secret) {
    ASSERT_EQ(s.wait_for(kBound), std::future_status::ready);
    const CommandResult r = s.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the keyring did not answer: is it locked?");
  }
  work.reset();
  io.stop();
  for (std::thread& t : runtime) t.join();
}

}  // namespace
}  // namespace tarnwick_app
