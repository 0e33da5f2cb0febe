// The tunnel link's DNS through systemd-resolved: the commands run (with a recording runner),
// and, where resolved runs on this machine, the real link's settings set and reverted.
#include "tunnel/link_dns.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "support/coro.hpp"
#include "support/netns_lab.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick_core::tunnel {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;
using State = LinkDnsOutcome::State;

// Runs apply_link_dns and revert_link_dns against a LinkDns whose runner only records, then checks
// the command lines, the log lines and the returned state. Fixture ties these together and runs
// each coroutine to its end on its own io_context. The LinkDns remembers what was set between
// calls, so the order of calls within a test matters and the recorded commands are cleared between
// steps. The last test uses the system runner on a dummy link instead and reads the result back
// through resolvectl.
const auto kTunnelAddress = asio::ip::make_address_v4("100.64.0.5");

// Records each command as one line; busctl answers `bus_answer`, resolvectl `fail` or "".
struct Recorder {
  Lines commands;
  std::string bus_answer = "b true\n";
  std::string fail;

  LinkDnsRunner runner() {
    // The closure points at this Recorder, which must therefore stay in place for as long as the
    // runner is used.
    return [this](std::string program,
                  std::vector<std::string> args) -> asio::awaitable<Result<std::string>> {
      std::string line = std::filesystem::path(program).filename().string();
      for (const auto& a : args) line += " " + a;
      // Recorded before the answer is chosen, so a command that fails is listed too.
      commands.push_back(line);
      if (program == kBusctlProgram) co_return bus_answer;
      if (!fail.empty()) co_return Error{fail};
      co_return std::string{};
    };
  }
};

// The runner and the log both point into this object, so it must not be copied or moved.
struct Fixture {
  asio::io_context ioc;
  Recorder recorder;
  LinkDns link;
  Lines lines;
  std::function<void(std::string_view)> log = [this](std::string_view l) { lines.emplace_back(l); };

  Fixture() {
    link.run = recorder.runner();
    link.resolvectl = "/bin/sh";  // any program that exists stands for resolvectl
  }
  LinkDnsOutcome::State apply(const std::vector<std::string>& names) {
    // The whole outcome is kept because a test may also want the failure text, while the state
    // alone is returned.
    outcome =
        tarnwick_test::run_to_end(ioc, apply_link_dns(link, "utun3", kTunnelAddress, names, log));
    return outcome.state;
  }
  LinkDnsOutcome outcome;
  void revert() { tarnwick_test::run_to_end(ioc, revert_link_dns(link, "utun3", log)); }
};

// Asks the bus whether resolved's name has an owner, which does not start the service.
constexpr const char* kAsk =
    "busctl --system call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus "
    "NameHasOwner s org.freedesktop.resolve1";

TEST(LinkDns, SetOnlyOnceTheResolverAnswersThenKeptInStepAndReverted) {
  Fixture f;
  EXPECT_EQ(f.apply({"mesh"}), State::waiting);
  EXPECT_THAT(f.recorder.commands, IsEmpty());  // the resolver does not answer yet
  f.link.answering = true;
  EXPECT_EQ(f.apply({"mesh", "corp.example"}), State::set);
  EXPECT_THAT(f.recorder.commands,
              ElementsAre(kAsk, "sh dns utun3 100.64.0.5", "sh domain utun3 ~mesh ~corp.example"));
  EXPECT_THAT(f.lines, ElementsAre("[tarnwick] resolvectl: mesh, corp.example -> 100.64.0.5 on "
                                   "utun3"));
  f.recorder.commands.clear();
  EXPECT_EQ(f.apply({"mesh", "corp.example"}), State::set);  // unchanged: nothing to do
  EXPECT_THAT(f.recorder.commands, IsEmpty());
  // Only the names differ from the last call, so neither the bus question nor the dns command is
  // repeated.
  f.apply({"mesh", "lab.example"});
  EXPECT_THAT(f.recorder.commands, ElementsAre("sh domain utun3 ~mesh ~lab.example"));
  f.recorder.commands.clear();
  f.revert();
  // The first revert already cleared the link's state, so this one adds no command.
  f.revert();
  EXPECT_THAT(f.recorder.commands, ElementsAre("sh revert utun3"));
  EXPECT_EQ(f.lines.back(), "[tarnwick] resolvectl: reverted utun3");
}

TEST(LinkDns, WithoutResolvedOnlyTheFilesHandOver) {
  Fixture f;
  f.recorder.bus_answer = "b false\n";
  f.link.answering = true;
  EXPECT_EQ(f.apply({"mesh"}), State::no_resolved);
  // New names do not lead to a second bus question: the first answer holds for this LinkDns.
  EXPECT_EQ(f.apply({"mesh", "corp.example"}), State::no_resolved);
  f.revert();
  EXPECT_THAT(f.recorder.commands, ElementsAre(kAsk));  // asked once per run
  EXPECT_THAT(f.lines, ElementsAre("[tarnwick] systemd-resolved is not running - the resolver "
                                   "files are the only way the system finds the mesh resolver"));
  Fixture absent;
  // With no such program file the answer is no_resolved before the bus is asked, hence the empty
  // record.
  absent.link.resolvectl = "/nonexistent/resolvectl";
  absent.link.answering = true;
  EXPECT_EQ(absent.apply({"mesh"}), State::no_resolved);
  EXPECT_THAT(absent.recorder.commands, IsEmpty());
}

TEST(LinkDns, AFailedSetIsLoggedAndNeedsNoRevert) {
  Fixture f;
  f.link.answering = true;
  // The bus still answers true, so the apply gets as far as the dns command and fails there.
  f.recorder.fail = "Failed to set DNS configuration: Link utun3 not known";
  EXPECT_EQ(f.apply({"mesh"}), State::failed);
  EXPECT_EQ(f.outcome.failure,
            "resolvectl dns utun3 failed: Failed to set DNS configuration: Link utun3 not known");
  EXPECT_EQ(f.lines.back(), "[tarnwick] " + f.outcome.failure);
  f.recorder.commands.clear();
  f.revert();
  EXPECT_THAT(f.recorder.commands, IsEmpty());
}

// The real thing, on a dummy link of this machine: only where systemd-resolved runs.
TEST(LinkDns, SystemdResolvedGetsTheLinkAndLosesItAgain) {
  asio::io_context ioc;
  // Declared before the link so that it outlives the runner that uses it.
  runtime::BlockingPool pool(1);
  LinkDns link;
  link.run = system_link_dns_runner(pool);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a dummy link";
  const bool present = std::filesystem::exists(kResolvectlProgram);
  const bool runs = tarnwick_test::run_to_end(ioc, resolved_runs(link.run, link.resolvectl));
  if (!runs) {
    const char* ci = std::getenv("CI");
    // A skip on the CI machine would hide that the real check no longer runs, so an installed but
    // idle resolved fails there.
    if (present && ci && std::string(ci) == "true") {
      FAIL() << "resolvectl is installed but systemd-resolved does not run";
    }
    GTEST_SKIP() << "systemd-resolved does not run here";
  }
  // At most five digits of the process id keep the name within Linux's 15 characters: 4123456
  // gives twdns23456.
  const std::string link_name = fmt::format("twdns{}", ::getpid() % 100000);
  ASSERT_EQ(tarnwick_test::sh(fmt::format("ip link add {} type dummy && ip link set {} up",
                                          link_name, link_name)),
            0);
  tarnwick_test::TempDir dir;
  const auto show = [&] {
    const auto out = dir.path() / "status.out";
    // The first redirect empties the file and the second appends, so each call returns only the
    // current state.
    tarnwick_test::sh(fmt::format("resolvectl dns {0} > {1}; resolvectl domain {0} >> {1}",
                                  link_name, out.string()));
    return tarnwick_test::read_file(out);
  };
  const std::function<void(std::string_view)> quiet = [](std::string_view) {};
  link.answering = true;
  tarnwick_test::run_to_end(
      ioc, apply_link_dns(link, link_name, kTunnelAddress, {"mesh", "corp.example"}, quiet));
  const std::string set = show();
  // These checks do not end the test when they fail, so the dummy link is still deleted below.
  EXPECT_NE(set.find("100.64.0.5"), std::string::npos) << set;
  EXPECT_NE(set.find("~mesh"), std::string::npos) << set;
  EXPECT_NE(set.find("~corp.example"), std::string::npos) << set;
  // Reverted while the link still exists, so the settings vanish through the revert and not
  // through the link's deletion.
  tarnwick_test::run_to_end(ioc, revert_link_dns(link, link_name, quiet));
  const std::string reverted = show();
  EXPECT_EQ(reverted.find("100.64.0.5"), std::string::npos) << reverted;
  EXPECT_EQ(reverted.find("~mesh"), std::string::npos) << reverted;
  tarnwick_test::sh(fmt::format("ip link del {}", link_name));
}

}  // namespace
}  // namespace tarnwick_core::tunnel
