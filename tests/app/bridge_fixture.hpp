// A dispatcher over a recording shell and a private runtime, for the bridge tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bridge/command_table.hpp"
#include "bridge/dispatcher.hpp"
#include "runtime/blocking_roles.hpp"
#include "support/local_helper.hpp"

namespace tarnwick_test {

class RecordingShell : public tarnwick_app::ShellServices {
 public:
  tarnwick_core::Result<void> open_url(std::string_view url) override {
    opened.emplace_back(url);
    return {};
  }
  void notify(std::string_view title, std::string_view body) override {
    notes.push_back(std::string(title) + "|" + std::string(body));
  }
  void show_main_window() override { ++shown; }
  tarnwick_core::Result<tarnwick_app::OpenerEnd> run_opener(const std::vector<std::string>& argv,
                                                            std::chrono::milliseconds) override {
    launched.push_back(argv);
    if (fail_launch) return tarnwick_core::Error{"No such file or directory"};
    return tarnwick_app::OpenerEnd{opener_status, opener_error};
  }
  std::filesystem::path resource_dir() const override { return resources; }

  std::vector<std::string> opened;
  std::vector<std::string> notes;
  std::vector<std::vector<std::string>> launched;
  int shown = 0;
  bool fail_launch = false;
  // The wait status the openers end with; none: still running at the wait's limit.
  std::optional<int> opener_status = 0;
  // What the openers write to standard error by then.
  std::string opener_error;
  std::filesystem::path resources;
};

struct BridgeFixture {
  explicit BridgeFixture(std::span<const tarnwick_app::CommandTable> modules = {})
      : context{helper.link(), pools, "/nonexistent", shell},
        dispatcher(context, io.get_executor(), modules) {}

  // Dispatches and runs the runtime until the call has answered; none when the name matched
  // nothing.
  std::optional<tarnwick_app::CommandResult> call(std::string_view name, std::string args = "{}") {
    std::optional<tarnwick_app::CommandResult> result;
    bool matched = dispatcher.dispatch(name, std::move(args), [&](tarnwick_app::CommandResult r) {
      result.emplace(std::move(r));
    });
    if (!matched) return std::nullopt;
    io.restart();
    while (!result && io.run_one() > 0) {
    }
    return result;
  }

  LocalHelper helper;
  tarnwick_core::runtime::BlockingRoles pools;
  RecordingShell shell;
  tarnwick_app::CommandContext context;
  boost::asio::io_context io;
  tarnwick_app::Dispatcher dispatcher;
};

}  // namespace tarnwick_test
