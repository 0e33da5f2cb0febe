// The program's supervision of a real tunnel helper process: the helper program started the
// way the desktop program starts it, inside a namespace of the test, running a tunnel there.
// Killed with SIGKILL while the tunnel is wanted, it is reported in one line, the status says
// so, and the watchdog starts the tunnel again in a new helper. Stopped with SIGSTOP, it
// misses the status's deadline, is ended and replaced, and the status never says the tunnel
// runs meanwhile. A start that misses its deadline leaves no tunnel behind. A status answers
// while a start waits on a name server that never answers, and a stop ends such a start at
// once, leaving nothing on the host. At the restart cap the status says why and nothing of the
// dead helper stays; a connect by hand re-arms the watchdog. What a killed helper left goes at
// once while its restart waits out the back-off, also when the clean-up helper is killed on
// the way. A device the server refuses loses its tunnel. A helper stopped when its program
// died is ended by the next program; one of another PID namespace is never ended.
//
// The helper writes its resolver files to /etc/resolver and, run as root, keeps its journals in
// /run/tarnwick, both shared by everything on the machine: another run of these tests, or a
// helper whose namespace took the number of a gone one and undoes that one's old journal,
// would remove or rewrite the file a test is waiting for. So the test program runs in a mount
// namespace of its own, where /etc is an overlay whose changes land in a scratch folder and
// /run/tarnwick is empty, and nothing of it stays on the machine.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

#include "config_agent/control_status.hpp"
#include "nat_probe/resolve.hpp"
#include "runtime/clock.hpp"
#include "support/coord_server.hpp"
#include "support/memory_cgroup.hpp"
#include "support/mesh_device.hpp"
#include "support/netns.hpp"
#include "support/netns_lab.hpp"
#include "support/ns_io.hpp"
#include "support/proc_stat.hpp"
#include "support/recording.hpp"
#include "support/rounds.hpp"
#include "support/silent_name_servers.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/host_journal.hpp"
#include "tunnel/resolver_files.hpp"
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

// The program's own mount namespace (see the top of the file), made before the first test
// while the process has one thread, so that every thread and helper started later is in it.
class PrivateHostFiles : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!tarnwick_test::netns_unavailable_reason().empty()) return;  // the tests skip
    // The first program of the orphan tests, started by one of them, stays in its namespace.
    if (std::getenv("TARNWICK_ORPHAN_NS") != nullptr) return;
    why_not_ = enter();
  }
  void TearDown() override {
    if (etc_mounted_) ::umount2("/etc", MNT_DETACH);
    scratch_.reset();
  }
  // Empty once the namespace is in place.
  static const std::string& why_not() { return why_not_; }

 private:
  std::string enter() {
    if (::unshare(CLONE_NEWNS) != 0)
      return fmt::format("cannot make a mount namespace: {}", std::strerror(errno));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return fmt::format("cannot make / private: {}", std::strerror(errno));
    scratch_.emplace();
    const std::filesystem::path upper = scratch_->path() / "upper";
    const std::filesystem::path work = scratch_->path() / "work";
    std::filesystem::create_directories(upper);
    std::filesystem::create_directories(work);
    const std::string options =
        fmt::format("lowerdir=/etc,upperdir={},workdir={}", upper.string(), work.string());
    if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0)
      return fmt::format("cannot mount /etc: {}", std::strerror(errno));
    etc_mounted_ = true;
    // What the machine has there is hidden: the helpers make the folder as on a machine
    // without one.
    std::error_code ec;
    std::filesystem::remove_all(tunnel::kResolverDir, ec);
    if (std::filesystem::exists(tunnel::kResolverDir))
      return fmt::format("cannot hide {}: {}", tunnel::kResolverDir, ec.message());
    // The root helper's journal folder, empty: made on the machine when missing, as the
    // helper would.
    ::mkdir(tunnel::kRootJournalDir, 0700);
    if (::mount("tmpfs", tunnel::kRootJournalDir, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                "mode=0700") != 0)
      return fmt::format("cannot mount {}: {}", tunnel::kRootJournalDir, std::strerror(errno));
    return {};
  }

  static inline std::string why_not_ = "the mount namespace was not made";
  std::optional<tarnwick_test::TempDir> scratch_;
  bool etc_mounted_ = false;
};
[[maybe_unused]] ::testing::Environment* const private_host_files =
    ::testing::AddGlobalTestEnvironment(new PrivateHostFiles);

#define TARNWICK_REQUIRE_PRIVATE_HOST_FILES()              \
  do {                                                     \
    TARNWICK_REQUIRE_NETNS();                              \
    ASSERT_EQ(PrivateHostFiles::why_not(), std::string()); \
  } while (0)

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

// The tunnel address of the tests that a coordination double serves, which no other test's
// resolver files name.
constexpr const char* kServedAddress = "10.93.0.1";

AppSettings quiet_settings() {
  AppSettings s;
  s.relay_only = true;  // no server to probe
  return s;
}

class HelperSupervisionNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_PRIVATE_HOST_FILES();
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
  void make_link(LinkDeadlines deadlines, runtime::Clock* clock = nullptr,
                 tunnel::WatchdogConfig config = {}) {
    LinkEvents events;
    events.log = [this](std::string_view line) { lines_.add(line); };
    link_.emplace(
        link_io_->io().get_executor(), [this] { return spawn_helper(TARNWICK_HELPER, journals_); },
        std::move(events), deadlines);
    SupervisorEnv env;
    env.clock = clock;
    env.config = std::move(config);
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
    return start(tunnel_config(std::move(server_url)));
  }
  Result<void> start(TunnelConfig config) {
    return link_io_->run(link_->start(std::move(config), quiet_settings()));
  }

  // The coordination double in the test's namespace, serving device "a" whose tunnel this is:
  // on every hello a peer list in which a routes 10.61.0.0/24 for the mesh, so that its tunnel
  // turns its NAT table and forwarding on. The configuration that reaches it.
  TunnelConfig serve_routing_device() {
    tarnwick_test::MeshDevice a;
    a.name = "a";
    a.mesh_ip = kServedAddress;
    json::object entry = tarnwick_test::peer_list_entry(a, "127.0.0.1:51961");
    entry["advertised_routes"] = json::array{{{"cidr", "10.61.0.0/24"}, {"is_exit_node", false}}};
    const json::array devices{
        {{"name", "a"},
         {"token", a.token()},
         {"public_key_b64", a.keys.pub},
         {"on_hello", json::array{{{"type", "peer_list"}, {"peers", json::array{entry}}}}}}};
    tarnwick_test::CoordServer::Options options;
    options.devices_json = json::serialize(devices);
    options.work_dir = served_dir_.path().string();
    options.netns = ns_;
    options.host = "127.0.0.1";
    server_ = std::make_unique<tarnwick_test::CoordServer>(options);
    TunnelConfig c = tunnel_config(server_->server_url());
    c.private_key_b64 = a.keys.priv;
    c.tunnel_address = kServedAddress;
    c.device_id = "a";
    c.device_token = a.token();
    return c;
  }

  // What a routing tunnel changes beside its device, each on its own.
  bool forwarding() { return lab_.exec(ns_, "grep -qx 1 /proc/sys/net/ipv4/ip_forward") == 0; }
  bool nat_table() { return lab_.exec(ns_, "nft list tables | grep -q tarnwick") == 0; }
  bool resolver_file() {
    return tarnwick_test::sh(fmt::format("grep -rqsx 'nameserver {}' {}", kServedAddress,
                                         tunnel::kResolverDir)) == 0;
  }
  // Which of them are there: empty when none.
  std::string routing_changes() {
    std::string held;
    if (forwarding()) held += "forwarding; ";
    if (nat_table()) held += "a NAT table; ";
    if (resolver_file()) held += "a resolver file; ";
    return held;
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

  // A new helper running the tunnel, none of which is `old`.
  std::optional<json::object> running_in_a_new_helper(pid_t old) {
    return status_until(
        [&](const json::object& s) {
          return s.at("running") == true && link_->helper_pid() > 0 && link_->helper_pid() != old;
        },
        60s);
  }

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
  // Time that moves only when the test moves it, for a watchdog whose back-off must not run
  // out before the test has looked.
  runtime::ManualClock manual_;
  tarnwick_test::TempDir served_dir_;
  std::unique_ptr<tarnwick_test::CoordServer> server_;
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
  // A stop that waited for the lookup would come after the rest of its 10 s limit; the sanitizer
  // build on two busy cores takes up to 4 s for what is at once elsewhere.
  constexpr auto kAtOnce = tarnwick_test::kSanitized ? 5s : 2s;
  EXPECT_LT(answered, kAtOnce)
      << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count() << " ms\n"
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
  std::vector<std::pair<pid_t, pid_t>> seen;  // each process and its parent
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
      seen.emplace_back(std::stoi(name), stat->parent);
  }
  // A host command the helper starts bears its name until it runs the command: a child of a
  // helper is no helper.
  for (const auto& process : seen) {
    const pid_t parent = process.second;
    if (std::none_of(seen.begin(), seen.end(), [&](const auto& p) { return p.first == parent; }))
      found.push_back(process.first);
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
  // In the normal build ticks every 5 s and a healthy period of 10 s (0.2 s and 0.4 s on the
  // fast clock): a restarted tunnel counts as healthy soon after its start, so each next kill
  // comes quickly. A sanitizer build's helper cannot answer a health request that often on a
  // busy machine (the dropped answers read as a dead tunnel): it keeps the usual 30 s and 60 s.
  // The window keeps its 30 minutes either way.
  tunnel::WatchdogConfig config;
  if (!tarnwick_test::kSanitized) {
    config.check_interval = 5s;
    config.healthy_period = 10s;
  }
  make_link({}, &fast_, config);
  ASSERT_TRUE(start().ok()) << lines_.all();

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

// The helper's first child once it appears that is not `old`, stopped before it could do
// much: polled far more often than a helper takes to start and read its journals.
pid_t stop_next_helper(HelperLink& link, pid_t old) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    const pid_t next = link.helper_pid();
    if (next > 0 && next != old) {
      ::kill(next, SIGSTOP);
      for (int i = 0; i < 1000 && !all_threads_stopped(next); ++i) std::this_thread::sleep_for(1ms);
      return next;
    }
    std::this_thread::sleep_for(200us);
  }
  return -1;
}

// A helper killed while its restart must wait out the back-off: a clean-up helper undoes what
// it left (forwarding, its NAT table, the resolver files that name a resolver that is gone)
// at once, and the overview says "Reconnecting…" meanwhile, however long the clean-up helper
// takes to start. A clean-up helper killed before it is done is followed by another. Each
// restart then starts clean.
TEST_F(HelperSupervisionNetns, WhatAKilledHelperLeftGoesAtOnceWhileItsRestartWaits) {
  tarnwick_test::TempDir journals;
  journals_ = journals.path();
  tunnel::WatchdogConfig config;
  config.check_interval = 500ms;
  // Every restart waits 6 s after the last: the first kill's restart is the only one at once.
  // The watchdog's time moves only when the test moves it, so that however slow the machine,
  // no back-off runs out (and no healthy period resets it) before the test has looked.
  constexpr auto kBackoff = 6s;
  config.backoff = {kBackoff};
  // What a dead helper left must be gone while its restart waits, that is before the test moves
  // the time on: the wait for it needs no bound of its own, and a busy machine that starts a
  // clean-up helper slowly fails nothing.
  make_link({}, &manual_, config);
  const TunnelConfig served = serve_routing_device();
  ASSERT_EQ(routing_changes(), "");
  ASSERT_TRUE(start(served).ok()) << lines_.all();
  const auto all_made = [this] { return forwarding() && nat_table() && resolver_file(); };
  ASSERT_TRUE(tarnwick_test::eventually(all_made)) << routing_changes() << "\n" << lines_.all();
  pid_t last = link_->helper_pid();
  ASSERT_EQ(::kill(last, SIGKILL), 0);
  ASSERT_TRUE(running_in_a_new_helper(last)) << lines_.all();
  ASSERT_TRUE(tarnwick_test::eventually(all_made)) << routing_changes() << "\n" << lines_.all();

  // The second kill's restart waits. Its clean-up helper is slower than a status may be (a
  // busy machine starts it slowly): held past that deadline, it still undoes everything.
  last = link_->helper_pid();
  ASSERT_EQ(::kill(last, SIGKILL), 0);
  const pid_t slow = stop_next_helper(*link_, last);
  ASSERT_GT(slow, 0) << lines_.all();
  std::this_thread::sleep_for(LinkDeadlines{}.status + 1s);
  EXPECT_NE(routing_changes(), "") << "the clean-up helper was done before it was stopped";
  ASSERT_EQ(::kill(slow, SIGCONT), 0);
  EXPECT_TRUE(tarnwick_test::eventually([this] { return routing_changes().empty(); }))
      << routing_changes() << "\n"
      << lines_.all();
  const json::object waiting = status();
  EXPECT_EQ(waiting.at("restarts"), 1) << waiting;
  EXPECT_EQ(waiting.at("running"), false) << waiting;
  EXPECT_EQ(waiting.at("reconnecting"), true) << waiting;
  EXPECT_EQ(waiting.at("failure"),
            "the tunnel helper ended (killed by signal 9); starting it again");
  EXPECT_FALSE(interface_up());
  EXPECT_TRUE(
      lines_.has_prefix("[tarnwick] tunnel helper: undid what an ended helper had changed: "))
      << lines_.all();
  manual_.advance(kBackoff);
  ASSERT_TRUE(running_in_a_new_helper(last)) << lines_.all();
  ASSERT_TRUE(tarnwick_test::eventually(all_made)) << routing_changes() << "\n" << lines_.all();

  // The third kill's clean-up helper is stopped before it could undo anything, then killed.
  last = link_->helper_pid();
  ASSERT_EQ(::kill(last, SIGKILL), 0);
  const pid_t clean_up = stop_next_helper(*link_, last);
  ASSERT_GT(clean_up, 0) << lines_.all();
  ASSERT_TRUE(all_threads_stopped(clean_up));
  EXPECT_NE(routing_changes(), "") << "the clean-up helper was done before it was stopped";
  // The status does not wait on a clean-up helper, nor says what becomes of it.
  const auto asked = std::chrono::steady_clock::now();
  const json::object busy = status();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(busy.at("failure"), "the tunnel helper ended (killed by signal 9); starting it again");
  EXPECT_EQ(busy.at("reconnecting"), true);
  ASSERT_EQ(::kill(clean_up, SIGKILL), 0);
  EXPECT_TRUE(tarnwick_test::eventually([this] { return routing_changes().empty(); }))
      << routing_changes() << "\n"
      << lines_.all();
  EXPECT_EQ(status().at("reconnecting"), true);
  EXPECT_FALSE(interface_up());
  manual_.advance(kBackoff);
  ASSERT_TRUE(running_in_a_new_helper(clean_up)) << lines_.all();
  EXPECT_EQ(status().at("restarts"), 3);
  ASSERT_TRUE(stop().ok());
  EXPECT_EQ(routing_changes(), "") << lines_.all();
  EXPECT_EQ(left_on_host(), "") << lines_.all();
  EXPECT_EQ(status().at("failure"), nullptr);
}

// The server forgets the device: its next control connection is refused (401), and the tunnel
// stops, so that what the page says (refused, switched off) is what the host holds: no
// device, no route, no resolver file, no NAT table. Nothing starts it again.
TEST_F(HelperSupervisionNetns, ARefusedDevicesTunnelStopsAndLeavesNothing) {
  make_link({});
  const TunnelConfig served = serve_routing_device();
  ASSERT_TRUE(start(served).ok()) << lines_.all();
  ASSERT_TRUE(tarnwick_test::eventually([this] { return nat_table() && resolver_file(); }))
      << routing_changes() << "\n"
      << lines_.all();
  ASSERT_TRUE(interface_up());

  server_->set_auth("a", 401);
  ASSERT_EQ(server_->post("/control/reset", {{"device", "a"}}).status, 200);
  ASSERT_TRUE(tarnwick_test::eventually([this] { return !interface_up(); }, 20s)) << lines_.all();
  EXPECT_TRUE(tarnwick_test::eventually([this] { return routing_changes().empty(); }, 5s))
      << routing_changes() << "\n"
      << lines_.all();
  EXPECT_EQ(left_on_host(), "") << lines_.all();
  EXPECT_TRUE(control_rejected());
  EXPECT_FALSE(link_->state().tunnel_wanted.load());
  const json::object stopped = status();
  EXPECT_EQ(stopped.at("running"), false) << stopped;
  EXPECT_EQ(stopped.at("reconnecting"), false) << stopped;
  EXPECT_EQ(stopped.at("failed"), false) << stopped;
  EXPECT_TRUE(
      lines_.has("[tarnwick] the coordination server refused this device - stopping the tunnel"))
      << lines_.all();
  // The watchdog does not bring it back.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(interface_up());
  EXPECT_FALSE(lines_.has_prefix("[tarnwick] watchdog: restarting")) << lines_.all();
}

// Once a process of the helper's memory cgroup (the program, a web process) was ended by the
// kernel's out-of-memory killer, a later SIGKILL of the helper is said only as far as the
// program knows: the killer ended a process of its group at that time, unless the helper
// answered since; and the program's own kill for a missed deadline is the program's.
TEST_F(HelperSupervisionNetns, ASigkillAfterAnOutOfMemoryKillInItsGroupIsSaidOnlyAsFarAsKnown) {
  // Room for the helper's own allocations, a sanitizer build's too, which may all be counted
  // here (it starts itself again once it runs); the process that takes more is the killer's
  // choice.
  tarnwick_test::MemoryCgroup group(256u << 20);
  if (!group.why_not().empty()) GTEST_SKIP() << group.why_not();
  LinkEvents events;
  events.log = [this](std::string_view line) { lines_.add(line); };
  events.ended = [this](const HelperEnd& end) { lines_.add(helper_end_line(end, false)); };
  LinkDeadlines deadlines;
  // A helper just started in a group the killer has just pruned, on a busy machine or under
  // the sanitizers, has needed over a second for its first status: the deadline is the
  // program's own kill, so a short one ends the helper the test needs answering.
  deadlines.status = 3s;
  HelperLink link(
      link_io_->io().get_executor(),
      [&group]() -> Result<HelperChild> {
        auto child = spawn_helper(TARNWICK_HELPER);
        if (child && !group.add(child->pid)) {
          ::kill(child->pid, SIGKILL);
          return fail("cannot move the helper into the test's memory cgroup");
        }
        return child;
      },
      std::move(events), deadlines);
  const auto answers = [&] {
    return !json::parse(link_io_->run(link.status())).as_object().at("failed").as_bool();
  };

  const struct {
    const char* name;
    bool answers_after;  // the helper answers a status after the other process's end
    bool stopped;        // the helper is stopped: the program ends it for the missed status
    std::string line;
  } cases[] = {
      {"killed by someone else", false, false,
       "[tarnwick] the tunnel helper ended (killed by signal 9; the kernel's out-of-memory "
       "killer ended a process of its group at that time)"},
      {"killed by someone else after it answered", true, false,
       "[tarnwick] the tunnel helper ended (killed by signal 9)"},
      {"ended by the program", false, true,
       "[tarnwick] the tunnel helper did not answer a status request within 3000 ms and was "
       "ended (killed by signal 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(link_io_->run(
        [&link]() -> asio::awaitable<Result<void>> { co_return link.ensure_started(); }()));
    const pid_t helper = link.helper_pid();
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(answers()) << lines_.all();
    if (c.stopped) {
      ASSERT_EQ(::kill(helper, SIGSTOP), 0);
      for (int i = 0; i < 1000 && !all_threads_stopped(helper); ++i)
        std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(all_threads_stopped(helper));
    }
    const long long kills = group.oom_kills();
    const int hog = group.run_first_to_go("python3 -c 'x = b\"a\" * (1 << 30)'");
    ASSERT_TRUE(WIFSIGNALED(hog) && WTERMSIG(hog) == SIGKILL) << hog;
    ASSERT_EQ(group.oom_kills(), kills + 1);
    ASSERT_EQ(::kill(helper, 0), 0) << "the helper was not the one to go";
    if (c.answers_after) {
      ASSERT_TRUE(answers()) << lines_.all();
    }
    if (c.stopped) {
      EXPECT_FALSE(answers());
    } else {
      ASSERT_EQ(::kill(helper, SIGKILL), 0);
    }
    EXPECT_TRUE(tarnwick_test::eventually([&] { return lines_.has(c.line); }, 10s)) << lines_.all();
    ASSERT_TRUE(tarnwick_test::eventually([&] { return !link.connected(); }, 10s));
  }
  EXPECT_EQ(lines_.count_prefix("[tarnwick] the tunnel helper "), 3) << lines_.all();
  link_io_->run(link.quit());
}

// The first program of the next tests, run as a process of its own (this test program again,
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

// This test program run as the first program above, in network namespace `ns`, by `runner`
// (a command that runs it, such as unshare; directly when empty): its process and the number
// of its helper as its own PID namespace counts it (-1 when it reported none in 120 s).
struct FirstProgram {
  pid_t process = -1;
  pid_t helper = -1;
};
FirstProgram run_first_program(const std::string& ns, std::vector<std::string> runner) {
  FirstProgram started;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return started;
  const int kept = ::fcntl(report[1], F_DUPFD, 10);  // without close-on-exec
  std::vector<std::string> env_text = {"TARNWICK_ORPHAN_NS=" + ns,
                                       fmt::format("TARNWICK_ORPHAN_FD={}", kept)};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = std::move(runner);
  const std::string path = args.empty() ? "/proc/self/exe" : args.front();
  args.push_back(args.empty() ? "first-program"
                              : std::filesystem::read_symlink("/proc/self/exe").string());
  args.push_back("--gtest_filter=HelperOrphans.DISABLED_FirstProgram");
  args.push_back("--gtest_also_run_disabled_tests");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (kept < 0 || ::posix_spawn(&started.process, path.c_str(), nullptr, nullptr, argv.data(),
                                envp.data()) != 0) {
    started.process = -1;
  }
  if (kept >= 0) ::close(kept);
  ::close(report[1]);
  pollfd p{report[0], POLLIN, 0};
  if (started.process > 0 && ::poll(&p, 1, 120000) == 1 &&
      ::read(report[0], &started.helper, sizeof started.helper) !=
          static_cast<ssize_t>(sizeof started.helper)) {
    started.helper = -1;
  }
  ::close(report[0]);
  return started;
}

// The program dies while its helper is stopped: the helper keeps the tunnel (device, port) and
// nothing ends it. The next program that starts ends it first; its start then binds the same
// port, and one helper runs.
TEST(HelperOrphans, AHelperStoppedWhenItsProgramDiedIsEndedByTheNextProgram) {
  TARNWICK_REQUIRE_PRIVATE_HOST_FILES();
  tarnwick_test::NetnsLab lab;
  const std::string ns = lab.add();
  ASSERT_FALSE(ns.empty());
  const FirstProgram first = run_first_program(ns, {});
  const pid_t program = first.process;
  const pid_t helper = first.helper;
  ASSERT_GT(program, 0);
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

// A program in a PID namespace of its own (as in a sandbox, toolbox or container) runs its
// helper and tunnel there. A program started outside that namespace sees the helper's parent
// by another number than the one the helper names: it is no orphan of this program's, and
// nothing here ends it.
TEST(HelperOrphans, AHelperOfAnotherPidNamespaceIsNeverEnded) {
  TARNWICK_REQUIRE_PRIVATE_HOST_FILES();
  tarnwick_test::NetnsLab lab;
  const std::string ns = lab.add();
  ASSERT_FALSE(ns.empty());
  const FirstProgram first =
      run_first_program(ns, {"/usr/bin/unshare", "--pid", "--fork", "--kill-child"});
  const pid_t program = first.process;
  const pid_t named = first.helper;
  ASSERT_GT(program, 0);
  const std::vector<pid_t> helpers = helpers_in(ns);
  if (named > 0 && helpers.size() == 1) {
    const pid_t helper = helpers.front();
    // Its number inside is not its number here, and its parent here is not the number it
    // names: by the numbers alone it would pass for an orphan.
    EXPECT_NE(named, helper);
    const auto seen =
        read_helper_process(tarnwick_test::read_file(fmt::format("/proc/{}/stat", helper)),
                            tarnwick_test::read_file(fmt::format("/proc/{}/cmdline", helper)),
                            tarnwick_test::read_file(fmt::format("/proc/{}/status", helper)));
    ASSERT_TRUE(seen.has_value());
    EXPECT_NE(seen->parent, seen->program);
    EXPECT_EQ(seen->pid_namespaces, 2u);

    const std::vector<pid_t> orphans = orphaned_helpers();
    EXPECT_EQ(std::count(orphans.begin(), orphans.end(), helper), 0);
    EXPECT_EQ(helpers_in(ns), std::vector<pid_t>{helper});
    EXPECT_EQ(lab.exec(ns, "ip link show | grep -q utun"), 0);
  } else {
    ADD_FAILURE() << "no helper ran in the other namespace: reported " << named << ", found "
                  << helpers.size();
  }
  // The namespace's first process ends with the program, and everything of it with that.
  ::kill(program, SIGKILL);
  ASSERT_EQ(::waitpid(program, nullptr, 0), program);
  EXPECT_TRUE(tarnwick_test::eventually([&] { return helpers_in(ns).empty(); }));
}

}  // namespace
}  // namespace tarnwick_core::tunnel_link
