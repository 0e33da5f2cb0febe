// The program's supervision of a real tunnel helper process: the helper program started the
// way the desktop program starts it, inside a namespace of the test, running a tunnel there.
// Killed with SIGKILL while the tunnel is wanted, it is reported in one line, the status says
// so, and the watchdog starts the tunnel again in a new helper. Stopped with SIGSTOP, it
// misses the status's deadline, is ended and replaced, and the status never says the tunnel
// runs meanwhile. A start that misses its deadline leaves no tunnel behind. A status answers
// while a start waits on a name server that never answers, and a stop ends such a start at
// once, leaving nothing on the host. At the restart cap the status says why and nothing of the
// dead helper stays; a connect by hand re-arms the watchdog. A helper stopped when its program
// died is ended by the next program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "nat_probe/resolve.hpp"
#include "support/netns.hpp"
#include "support/netns_lab.hpp"
#include "support/ns_io.hpp"
#include "support/proc_stat.hpp"
#include "support/recording.hpp"
#include "support/silent_name_servers.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/host_journal.hpp"
#include "tunnel/start.hpp"
#include "tunnel_link/helper_link.hpp"
#include "tunnel_link/orphan_helpers.hpp"
#include "tunnel_link/supervisor.hpp"

#ifndef TARNWICK_HELPER
#error "TARNWICK_HELPER must name the tunnel helper"
#endif

namespace tarnwick_core::tunnel_link {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using tarnwick_test::LogLines;
using tarnwick_test::NsIo;

// Whether every thread of `pid` has stopped. kill() returns once SIGSTOP is queued; the
// process stops only when the one thread picked for it next runs, and until then its other
// threads go on (answering requests, too) on a busy machine.
bool all_threads_stopped(pid_t pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& task :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    const auto stat = tarnwick_test::read_proc_stat(task.path() / "stat");
    if (!stat || stat->state != 'T') return false;
    any = true;
  }
  return any;
}

TunnelConfig tunnel_config(std::string server_url) {
  TunnelConfig c;
  c.private_key_b64 = tarnwick_test::new_keys().priv;
  c.tunnel_address = "10.77.0.1";
  c.tunnel_prefix = 16;
  c.listen_port = 51961;
  c.server_url = std::move(server_url);
  return c;
}

AppSettings quiet_settings() {
  AppSettings s;
  s.relay_only = true;  // no server to probe
  return s;
}

class HelperSupervisionNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_NETNS();
    ns_ = lab_.add();
    ASSERT_FALSE(ns_.empty());
    link_io_.emplace(ns_);
    watchdog_io_.emplace(ns_);
    ASSERT_TRUE(link_io_->entered() && watchdog_io_->entered());
  }

  void TearDown() override {
    release_settings();
    if (link_) link_io_->run(link_->quit());
    watchdog_.abort();
    // Ended before the clock it sleeps on goes.
    if (watchdog_io_) watchdog_io_->run(watchdog_.join());
  }

  // The link as the program makes it, with these deadlines, and its watchdog on `clock`
  // (the system's when none).
  void make_link(LinkDeadlines deadlines, runtime::Clock* clock = nullptr) {
    LinkEvents events;
    events.log = [this](std::string_view line) { lines_.add(line); };
    link_.emplace(
        link_io_->io().get_executor(), [this] { return spawn_helper(TARNWICK_HELPER, journals_); },
        std::move(events), deadlines);
    SupervisorEnv env;
    env.clock = clock;
    env.show_notification = [this](std::string_view title, std::string_view body) {
      lines_.add(fmt::format("notification: {}: {}", title, body));
    };
    env.log = [this](std::string_view line) { lines_.add(line); };
    env.load_settings = [this] {
      // Held until the test has seen what the status says while the helper is replaced.
      if (hold_settings_) gate_.wait();
      AppSettings settings = quiet_settings();
      settings.mesh_mtu = saved_mtu_.load();
      settings.desktop_notifications = true;
      return settings;
    };
    watchdog_ = spawn_watchdog(watchdog_io_->io().get_executor(), *link_, std::move(env));
  }

  void release_settings() {
    if (hold_settings_) {
      hold_settings_ = false;
      settings_gate_.set_value();
    }
  }

  Result<void> start(std::string server_url = "http://192.0.2.1") {
    return link_io_->run(link_->start(tunnel_config(std::move(server_url)), quiet_settings()));
  }
  json::object status() { return json::parse(link_io_->run(link_->status())).as_object(); }
  // The user's stop; what it could not undo is not looked at here.
  Result<void> stop() {
    return link_io_->run([this]() -> asio::awaitable<Result<void>> {
      auto stopped = co_await link_->stop();
      if (!stopped) co_return std::move(stopped).take_error();
      co_return Result<void>();
    }());
  }

  // Polls the status (every 20 ms, at most `limit`) until `done` holds for it.
  template <class Done>
  std::optional<json::object> status_until(Done done, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      json::object s = status();
      if (done(s)) return s;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  bool interface_up() { return lab_.exec(ns_, "ip link show | grep -q utun") == 0; }

  // What the tunnels of the namespace left: interfaces, routes through them, tables of ours,
  // and changes the helpers' journals hold that were not undone. Empty when nothing.
  std::string left_on_host() {
    std::string left;
    if (interface_up()) left += "an interface; ";
    if (lab_.exec(ns_, "ip route show table all | grep -q utun") == 0) left += "routes; ";
    if (lab_.exec(ns_, "nft list tables | grep -q tarnwick") == 0) left += "an nft table; ";
    if (!journals_.empty()) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(journals_, ec)) {
        const auto held = tunnel::read_journal(tarnwick_test::read_file(entry.path())).outstanding;
        if (!held.empty()) left += fmt::format("{} journal entries; ", held.size());
      }
    }
    return left;
  }

  tarnwick_test::NetnsLab lab_;
  std::string ns_;
  std::optional<NsIo> link_io_;
  std::optional<NsIo> watchdog_io_;
  LogLines lines_;
  std::optional<HelperLink> link_;
  runtime::Task watchdog_;
  std::atomic<bool> hold_settings_ = false;
  std::promise<void> settings_gate_;
  std::shared_future<void> gate_ = settings_gate_.get_future().share();
  // The settings file as the watchdog reads it at a restart.
  std::atomic<std::uint16_t> saved_mtu_ = 1420;
  // The helpers' journal folder; none kept when empty.
  std::filesystem::path journals_;
  // 25 times faster than real time, for a watchdog that is to reach its cap: its 30-minute
  // window lasts 72 s, room for six kills and five restarts on a busy machine.
  runtime::SystemClock fast_{25};
};

TEST_F(HelperSupervisionNetns, AKilledHelperIsReportedOnceAndItsWantedTunnelStartsAgain) {
  make_link({});
  ASSERT_TRUE(start().ok()) << lines_.all();
  ASSERT_EQ(status().at("running"), true) << lines_.all();
  const pid_t first = link_->helper_pid();
  ASSERT_GT(first, 0);
  // The process as ps and pgrep name it.
  EXPECT_EQ(tarnwick_test::read_file(fmt::format("/proc/{}/comm", first)), "tarnwick-helper\n");

  // Saved since the start: the restart takes it.
  saved_mtu_ = 1300;
  hold_settings_ = true;
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // Until the watchdog has started the tunnel again, the overview says what happened.
  const auto shown = status_until([](const json::object& s) { return s.at("failed") == true; });
  ASSERT_TRUE(shown) << lines_.all();
  EXPECT_EQ(shown->at("running"), false);
  EXPECT_EQ(shown->at("failure"),
            "the tunnel helper ended (killed by signal 9); starting it again");
  EXPECT_EQ(shown->at("reconnecting"), true);
  release_settings();

  const auto again = status_until([](const json::object& s) { return s.at("running") == true; });
  ASSERT_TRUE(again) << lines_.all();
  EXPECT_EQ(again->at("failed"), false);
  EXPECT_EQ(again->at("reconnecting"), false);
  EXPECT_EQ(again->at("restarts"), 1);
  EXPECT_NE(link_->helper_pid(), first);
  EXPECT_TRUE(interface_up());
  EXPECT_EQ(lab_.exec(ns_, "ip link show | grep utun | grep -q 'mtu 1300 '"), 0);
  EXPECT_EQ(lines_.count_prefix("[tarnwick] the tunnel helper ended"), 1) << lines_.all();
  EXPECT_TRUE(
      lines_.has("[tarnwick] the tunnel helper ended (killed by signal 9); starting it "
                 "again"))
      << lines_.all();
  EXPECT_TRUE(lines_.has("[tarnwick] watchdog: restarting wedged tunnel (attempt 1)"));
  EXPECT_TRUE(lines_.has("[tarnwick] watchdog: tunnel restarted"));

  // A stop is a stop: the next helper that dies is not started again.
  ASSERT_TRUE(stop().ok());
  EXPECT_FALSE(interface_up());
}

TEST_F(HelperSupervisionNetns, AStoppedHelperIsEndedAndReplacedAndNeverShownRunning) {
  LinkDeadlines deadlines;
  deadlines.status = 1s;
  make_link(deadlines);
  ASSERT_TRUE(start().ok()) << lines_.all();
  const pid_t first = link_->helper_pid();
  ASSERT_GT(first, 0);
  hold_settings_ = true;
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  for (int i = 0; i < 1000 && !all_threads_stopped(first); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(all_threads_stopped(first));

  // The first status after the stop waits out its deadline and says the helper does not
  // answer; none says the tunnel runs until a new helper holds it.
  json::object silent = status();
  ASSERT_EQ(silent.at("running"), false) << silent << "\n" << lines_.all();
  EXPECT_EQ(silent.at("failed"), true);
  EXPECT_EQ(silent.at("failure").as_string().starts_with(kHelperSilent), true) << silent;
  const auto shown = status_until([](const json::object& s) {
    return s.at("failure") == "the tunnel helper does not answer; starting it again";
  });
  ASSERT_TRUE(shown) << lines_.all();
  EXPECT_EQ(shown->at("running"), false);
  // SIGKILL ends a stopped process too.
  EXPECT_NE(::kill(first, 0), 0);
  release_settings();

  const auto again = status_until([](const json::object& s) { return s.at("running") == true; });
  ASSERT_TRUE(again) << lines_.all();
  EXPECT_NE(link_->helper_pid(), first);
  EXPECT_TRUE(
      lines_.has("[tarnwick] the tunnel helper did not answer a status request within "
                 "1000 ms and was ended (killed by signal 9); starting it again"))
      << lines_.all();
  EXPECT_EQ(lines_.count_prefix("[tarnwick] the tunnel helper "), 1) << lines_.all();
}

TEST_F(HelperSupervisionNetns, AStartTheProgramGaveUpOnNeverTakesEffect) {
  // The server's name is asked of a name server that never answers: the start outlasts its
  // deadline.
  tarnwick_test::SilentNameServers silent;
  ASSERT_TRUE(silent.open(lab_, ns_, *link_io_));
  LinkDeadlines deadlines;
  deadlines.start = 4000ms;
  make_link(deadlines);

  // Meanwhile a status answers at once from what the tunnel published. The deadline leaves
  // a slow machine (or a sanitizer build) time to start the helper before the status asks.
  auto started = link_io_->spawn(
      link_->start(tunnel_config("https://coordination.tarnwick.invalid"), quiet_settings()));
  std::this_thread::sleep_for(300ms);
  const json::object during = status();
  EXPECT_EQ(during.at("running"), false);
  EXPECT_EQ(during.at("failed"), false);
  EXPECT_EQ(started.wait_for(0s), std::future_status::timeout) << "the start did not wait";

  ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
  const Result<void> result = started.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kHelperSilent);
  EXPECT_FALSE(link_->state().tunnel_wanted.load());
  // Long after the lookup would have ended, no tunnel came up, and none is started again.
  std::this_thread::sleep_for(12s);
  EXPECT_FALSE(interface_up()) << lines_.all();
  EXPECT_EQ(status().at("running"), false);
  // Not wanted: no restart, one line for the end.
  EXPECT_TRUE(
      lines_.has("[tarnwick] the tunnel helper did not answer a start request within "
                 "4000 ms and was ended (killed by signal 9)"))
      << lines_.all();
  EXPECT_FALSE(lines_.has_prefix("[tarnwick] watchdog: restarting"));
}

// A stop that comes while a start waits on a name server that never answers cancels that
// start, in the program and in the helper, instead of waiting for the lookup's limit: it is
// answered at once and the host is left as a stop leaves it, also once the lookup's limit has
// passed. The helper is not held by the lookup left running: the next start comes up.
TEST_F(HelperSupervisionNetns, AStopCancelsAStartThatWaitsOnASilentNameServer) {
  tarnwick_test::SilentNameServers silent;
  ASSERT_TRUE(silent.open(lab_, ns_, *link_io_));
  tarnwick_test::TempDir dir;
  journals_ = dir / "journal";
  make_link({});

  auto started = link_io_->spawn(
      link_->start(tunnel_config("https://coordination.tarnwick.invalid"), quiet_settings()));
  // Time for the helper to start and begin its lookup, as a person's click would leave.
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(started.wait_for(0s), std::future_status::timeout) << "the start did not wait";

  const auto asked = std::chrono::steady_clock::now();
  const Result<void> stopped = stop();
  const auto answered = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_LT(answered, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()
                          << " ms\n"
                          << lines_.all();
  ASSERT_EQ(started.wait_for(2s), std::future_status::ready);
  const Result<void> result = started.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), tunnel::kStartCancelled);
  EXPECT_FALSE(link_->state().tunnel_wanted.load());
  EXPECT_EQ(left_on_host(), "");
  EXPECT_EQ(status().at("running"), false);

  // A start that had gone on after its lookup gave up would be up by now.
  std::this_thread::sleep_for(nat_probe::kProbeLookupLimit + 2s);
  EXPECT_EQ(left_on_host(), "") << lines_.all();
  // The same helper, its own lookup still hung, starts the next tunnel and stops it cleanly.
  const pid_t helper = link_->helper_pid();
  ASSERT_TRUE(start().ok()) << lines_.all();
  EXPECT_EQ(link_->helper_pid(), helper);
  EXPECT_TRUE(interface_up());
  ASSERT_TRUE(stop().ok());
  EXPECT_EQ(left_on_host(), "") << lines_.all();
  EXPECT_FALSE(lines_.has_prefix("[tarnwick] the tunnel helper ended")) << lines_.all();
  EXPECT_FALSE(lines_.has_prefix("[tarnwick] the tunnel helper refused")) << lines_.all();
}

// The helpers running in namespace `ns`, whoever started them.
std::vector<pid_t> helpers_in(const std::string& ns) {
  std::vector<pid_t> found;
  struct stat wanted {};
  if (::stat(("/run/netns/" + ns).c_str(), &wanted) != 0) return found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (tarnwick_test::read_file(entry.path() / "comm") != "tarnwick-helper\n") continue;
    const auto stat = tarnwick_test::read_proc_stat(entry.path() / "stat");
    if (!stat || stat->state == 'Z') continue;
    struct stat net {};
    if (::stat((entry.path() / "ns" / "net").c_str(), &net) != 0) continue;
    if (net.st_ino == wanted.st_ino && net.st_dev == wanted.st_dev)
      found.push_back(std::stoi(name));
  }
  return found;
}

std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    names.push_back(entry.path().filename().string());
  return names;
}

// Six kills in a row under a clock 25 times faster than real time: five restarts, then the
// give-up says why on the status and in a notification, the tunnel is no longer wanted, and a
// clean-up helper undoes the dead one's journal at once. A connect by hand then re-arms the
// watchdog: the next kill is restarted again.
TEST_F(HelperSupervisionNetns, TheCapSaysWhyLeavesNothingAndAConnectByHandRearmsIt) {
  tarnwick_test::TempDir journals;
  journals_ = journals.path();
  make_link({}, &fast_);
  ASSERT_TRUE(start().ok()) << lines_.all();

  const auto running_in_a_new_helper = [this](pid_t old) {
    return status_until(
        [&](const json::object& s) {
          return s.at("running") == true && link_->helper_pid() > 0 && link_->helper_pid() != old;
        },
        60s);
  };
  pid_t last = -1;
  for (int kill = 1; kill <= 6; ++kill) {
    SCOPED_TRACE(kill);
    ASSERT_TRUE(running_in_a_new_helper(last)) << lines_.all();
    // Once the restarted tunnel counted as healthy, the back-off is back at its start, so
    // each restart comes at once and all six fit well inside the window.
    if (kill > 1) {
      ASSERT_TRUE(tarnwick_test::eventually([&] {
        return lines_.count(
                   "[tarnwick] watchdog: tunnel healthy since restart - resetting backoff") >=
               kill - 1;
      })) << lines_.all();
    }
    last = link_->helper_pid();
    ASSERT_EQ(::kill(last, SIGKILL), 0);
    if (kill < 6) {
      const auto again = status_until([](const json::object& s) {
        return s.at("reconnecting") == true || s.at("running") == true;
      });
      ASSERT_TRUE(again) << lines_.all();
    }
  }

  const char* const why =
      "Stopped reconnecting after 5 restarts in 30 minutes: the tunnel helper ended (killed by "
      "signal 9). Turn the tunnel on to try again.";
  const auto stopped = status_until([&](const json::object& s) { return s.at("failure") == why; });
  ASSERT_TRUE(stopped) << lines_.all();
  EXPECT_EQ(stopped->at("running"), false);
  EXPECT_EQ(stopped->at("reconnecting"), false);
  EXPECT_EQ(stopped->at("restarts"), 5);
  EXPECT_FALSE(link_->state().tunnel_wanted.load());
  EXPECT_TRUE(lines_.has(std::string("notification: Tarnwick stopped reconnecting: ") + why))
      << lines_.all();
  EXPECT_TRUE(lines_.has("[tarnwick] the tunnel helper ended (killed by signal 9)"))
      << lines_.all();
  EXPECT_TRUE(
      lines_.has("[tarnwick] watchdog: 5 restarts without recovery - giving up until a "
                 "manual reconnect"));
  // Nothing of the dead helper stays: its device went with it, its journal is undone (the
  // clean-up helper removes it, and its own, having changed nothing), and no helper runs.
  EXPECT_TRUE(tarnwick_test::eventually([&] { return folder_entries(journals.path()).empty(); }))
      << fmt::format("{}", fmt::join(folder_entries(journals.path()), ", ")) << "\n"
      << lines_.all();
  EXPECT_TRUE(
      lines_.has_prefix("[tarnwick] tunnel helper: undid what an ended helper had changed: "))
      << lines_.all();
  EXPECT_EQ(left_on_host(), "");
  EXPECT_TRUE(tarnwick_test::eventually([&] { return helpers_in(ns_).empty(); }));
  // Still said at the next poll, and not restarted by any tick.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(status().at("failure"), why);

  // A connect by hand, then a kill: restarted again, although the window still counts five.
  ASSERT_TRUE(start().ok()) << lines_.all();
  const json::object up = status();
  EXPECT_EQ(up.at("running"), true);
  EXPECT_EQ(up.at("failed"), false);
  last = link_->helper_pid();
  ASSERT_EQ(::kill(last, SIGKILL), 0);
  ASSERT_TRUE(running_in_a_new_helper(last)) << lines_.all();
  EXPECT_EQ(status().at("restarts"), 6);
}

// The first program of the next test, run as a process of its own (this test program again,
// so that nothing of the test's threads is copied into it): its helper runs the tunnel in the
// namespace it is given, and it writes the helper's process id to the descriptor it is given.
TEST(HelperOrphans, DISABLED_FirstProgram) {
  const char* ns = std::getenv("TARNWICK_ORPHAN_NS");
  const char* report = std::getenv("TARNWICK_ORPHAN_FD");
  if (ns == nullptr || report == nullptr) GTEST_SKIP() << "run by the test below";
  pid_t helper = -1;
  NsIo io(ns);
  HelperLink link(io.io().get_executor(), [] { return spawn_helper(TARNWICK_HELPER); });
  if (io.entered() && io.run(link.start(tunnel_config("http://192.0.2.1"), quiet_settings())))
    helper = link.helper_pid();
  (void)!::write(std::atoi(report), &helper, sizeof helper);
  for (;;) ::pause();
}

// The program dies while its helper is stopped: the helper keeps the tunnel (device, port) and
// nothing ends it. The next program that starts ends it first; its start then binds the same
// port, and one helper runs.
TEST(HelperOrphans, AHelperStoppedWhenItsProgramDiedIsEndedByTheNextProgram) {
  TARNWICK_REQUIRE_NETNS();
  tarnwick_test::NetnsLab lab;
  const std::string ns = lab.add();
  ASSERT_FALSE(ns.empty());
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const int kept = ::fcntl(report[1], F_DUPFD, 10);  // without close-on-exec
  ASSERT_GE(kept, 0);
  std::vector<std::string> env_text = {"TARNWICK_ORPHAN_NS=" + ns,
                                       fmt::format("TARNWICK_ORPHAN_FD={}", kept)};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string a0 = "first-program", a1 = "--gtest_filter=HelperOrphans.DISABLED_FirstProgram",
              a2 = "--gtest_also_run_disabled_tests";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t program = -1;
  ASSERT_EQ(::posix_spawn(&program, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  ::close(kept);
  ::close(report[1]);
  pid_t helper = -1;
  pollfd p{report[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 120000), 1);
  ASSERT_EQ(::read(report[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
  ::close(report[0]);
  ASSERT_GT(helper, 0);

  ASSERT_EQ(::kill(helper, SIGSTOP), 0);
  for (int i = 0; i < 1000 && !all_threads_stopped(helper); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(all_threads_stopped(helper));
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  ASSERT_EQ(::waitpid(program, nullptr, 0), program);
  // Orphaned and stopped, it still holds the tunnel.
  ASSERT_EQ(helpers_in(ns), std::vector<pid_t>{helper});
  EXPECT_EQ(lab.exec(ns, "ip link show | grep -q utun"), 0);

  // The next program.
  EXPECT_GE(end_orphaned_helpers(), 1u);
  EXPECT_TRUE(helpers_in(ns).empty());
  NsIo io(ns);
  ASSERT_TRUE(io.entered());
  LogLines lines;
  LinkEvents events;
  events.log = [&lines](std::string_view line) { lines.add(line); };
  HelperLink link(
      io.io().get_executor(), [] { return spawn_helper(TARNWICK_HELPER); }, std::move(events));
  const Result<void> started =
      io.run(link.start(tunnel_config("http://192.0.2.1"), quiet_settings()));
  EXPECT_TRUE(started.ok()) << started.error() << "\n" << lines.all();
  EXPECT_EQ(json::parse(io.run(link.status())).at("running"), true);
  EXPECT_EQ(helpers_in(ns).size(), 1u);
  io.run(link.quit());
}

}  // namespace
}  // namespace tarnwick_core::tunnel_link
