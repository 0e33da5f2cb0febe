// What the admin command tests share: one admin double for the whole suite, a command
// context with its own blocking pools, and a way to run one command to its result.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "admin_commands/admin_commands.hpp"
#include "bridge/command.hpp"
#include "runtime/blocking_roles.hpp"
#include "support/admin_server.hpp"
#include "support/local_helper.hpp"

namespace tarnwick_test {

class TestShell : public tarnwick_app::ShellServices {
 public:
  std::function<tarnwick_core::Result<void>(std::string_view)> on_open;
  tarnwick_core::Result<void> open_url(std::string_view url) override {
    if (on_open) return on_open(url);
    return {};
  }
  void notify(std::string_view, std::string_view) override {}
};

class AdminTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<AdminServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { server().clear(); }

  static AdminServer& server() { return *server_; }

  // Runs the named admin command with these arguments (a JSON object's text).
  tarnwick_app::CommandResult call(std::string_view name, const std::string& args) {
    for (const tarnwick_app::CommandEntry& e : tarnwick_app::admin_commands()) {
      if (e.name != name) continue;
      std::optional<tarnwick_app::CommandResult> out;
      boost::asio::co_spawn(
          ioc_,
          [&]() -> boost::asio::awaitable<void> { out.emplace(co_await e.handler(ctx_, args)); },
          [](std::exception_ptr ex) {
            if (ex) std::rethrow_exception(ex);
          });
      ioc_.restart();
      ioc_.run();
      return std::move(*out);
    }
    ADD_FAILURE() << "no admin command " << name;
    return tarnwick_core::Error{"no such command"};
  }

  boost::asio::io_context ioc_;
  tarnwick_core::runtime::BlockingRoles pools_;
  tarnwick_test::LocalHelper helper_;
  TestShell shell_;
  tarnwick_app::CommandContext ctx_{helper_.link(), pools_, "/nonexistent", shell_};

 private:
  static inline std::unique_ptr<AdminServer> server_;
};

// The text of a command's outcome: its value's JSON, or "error: " and its error text.
inline std::string outcome(const tarnwick_app::CommandResult& r) {
  return r ? *r : "error: " + r.error();
}

}  // namespace tarnwick_test
