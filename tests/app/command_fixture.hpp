// Runs UI commands the way the dispatcher does, without a window: a command context over a
// tunnel helper served in this process, blocking pools and a temporary configuration folder,
// and one call at a time on an io_context until the command has answered.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "bridge/command.hpp"
#include "runtime/blocking_roles.hpp"
#include "support/coro.hpp"
#include "support/local_helper.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/app_state.hpp"
#include "util/files.hpp"

namespace tarnwick_test {

class RecordingShell : public tarnwick_app::ShellServices {
 public:
  tarnwick_core::Result<void> open_url(std::string_view url) override {
    opened.emplace_back(url);
    return {};
  }
  void notify(std::string_view title, std::string_view body) override {
    notes.push_back(std::string(title) + ": " + std::string(body));
  }
  std::vector<std::string> opened;
  std::vector<std::string> notes;
};

// Runs `body` and keeps its answer in `out`; asio's co_spawn wants default-constructible
// results, which a command's answer is not.
inline boost::asio::awaitable<void> answer_into(
    std::optional<tarnwick_app::CommandResult>& out,
    boost::asio::awaitable<tarnwick_app::CommandResult> body) {
  out.emplace(co_await std::move(body));
}

class CommandFixture : public ::testing::Test {
 protected:
  // The configuration folder: inside the temporary folder and not made yet, as on a fresh
  // install.
  std::filesystem::path folder() const { return dir_.path() / "tarnwick"; }

  tarnwick_app::CommandResult call(tarnwick_app::CommandTable table, std::string_view name,
                                   std::string_view args = "{}") {
    return call_in(ctx_, table, name, args);
  }
  // The same with a context of the test's own (another shell, say).
  tarnwick_app::CommandResult call_in(tarnwick_app::CommandContext& ctx,
                                      tarnwick_app::CommandTable table, std::string_view name,
                                      std::string_view args = "{}") {
    for (const auto& entry : table) {
      if (entry.name != name) continue;
      const std::string owned(args);
      std::optional<tarnwick_app::CommandResult> out;
      run_to_end(io_, answer_into(out, entry.handler(ctx, owned)));
      return std::move(*out);
    }
    ADD_FAILURE() << "no command " << name;
    return tarnwick_core::fail("no command");
  }

  // A call that must succeed, its value parsed.
  boost::json::value ok(tarnwick_app::CommandTable table, std::string_view name,
                        std::string_view args = "{}") {
    auto result = call(table, name, args);
    EXPECT_TRUE(result.ok()) << name << " " << args << ": " << result.error();
    return result ? boost::json::parse(*result) : boost::json::value();
  }
  // A call that must fail; its error text.
  std::string error(tarnwick_app::CommandTable table, std::string_view name,
                    std::string_view args = "{}") {
    auto result = call(table, name, args);
    EXPECT_FALSE(result.ok()) << name << " " << args << " answered " << *result;
    return result ? std::string() : result.error();
  }

  std::string file(const std::filesystem::path& path) const {
    auto text = tarnwick_core::read_file(path);
    return text ? *text : std::string("<missing>");
  }

  TempDir dir_;
  boost::asio::io_context io_;
  tarnwick_core::runtime::BlockingRoles pools_;
  LocalHelper helper_;
  // The helper's state: its tunnel and the wish to have it up.
  tarnwick_core::AppState& app_ = helper_.state();
  RecordingShell shell_;
  tarnwick_app::CommandContext ctx_{helper_.link(), pools_, folder(), shell_};
};

}  // namespace tarnwick_test
