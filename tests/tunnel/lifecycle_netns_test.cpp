// Tunnel start and stop for real, inside network namespaces this test makes: the packet
// device with its address and MTU, the refusal of a second start, the bind retries on a busy
// port, a restart right after a stop, and the NAT probe through a masquerading router,
// including the watcher's re-probe after the router's mapping changed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "crypto/random.hpp"
#include "nat_probe/probe_harness.hpp"
#include "runtime/blocking_roles.hpp"
#include "support/netns.hpp"
#include "support/netns_lab.hpp"
#include "support/ns_io.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/start.hpp"
#include "tunnel/teardown.hpp"
#include "tunnel/watchdog.hpp"
#include "util/base64.hpp"

namespace tarnwick_core::tunnel {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using tarnwick_test::sh;

// The namespace's io thread and pools, with the clock, log and resolver folder of the runs.
class NsRuntime {
 public:
  explicit NsRuntime(const std::string& ns, double speedup = 1.0) : ns_io_(ns), clock_(speedup) {}

  bool entered() const { return ns_io_.entered(); }

  template <class T>
  std::future<T> spawn(asio::awaitable<T> body) {
    return ns_io_.spawn(std::move(body));
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    return ns_io_.run(std::move(body));
  }

  TunnelEnv env() {
    // Field by field: a field added to the environment keeps its default here.
    TunnelEnv out;
    out.pools = &ns_io_.roles();
    out.clock = &clock_;
    out.log = [this](std::string_view line) { lines_.add(line); };
    out.resolver_dir = resolver_dir_.path();
    out.link_dns = false;
    return out;
  }
  tarnwick_test::Lines& lines() { return lines_; }
  const std::filesystem::path& resolver_dir() const { return resolver_dir_.path(); }

  // A UDP socket bound in the namespace, as another process holding the port would have it;
  // an IPv6 one takes IPv4 too, as the system's default has it.
  int bind_udp(std::uint16_t port, int family = AF_INET, const char* address = "0.0.0.0") {
    std::promise<int> out;
    asio::post(ns_io_.io(), [&] {
      const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_storage at{};
      socklen_t size = 0;
      if (family == AF_INET6) {
        const int both = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(at);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &v6.sin6_addr);
        size = sizeof v6;
      } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(at);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &v4.sin_addr);
        size = sizeof v4;
      }
      const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&at), size) == 0;
      if (!bound) ::close(fd);
      out.set_value(bound ? fd : -1);
    });
    return out.get_future().get();
  }

 private:
  tarnwick_test::NsIo ns_io_;
  runtime::SystemClock clock_;
  tarnwick_test::Lines lines_;
  tarnwick_test::TempDir resolver_dir_;  // the runs' resolver files, never the host's
};

TunnelConfig test_config(std::uint16_t port, std::string server_url = "") {
  crypto::X25519Key key{};
  crypto::random_bytes(key);
  TunnelConfig config;
  config.private_key_b64 = base64_encode(key);
  config.listen_port = port;
  config.tunnel_address = "10.77.0.5";
  config.tunnel_prefix = 16;
  config.server_url = std::move(server_url);
  return config;
}

asio::awaitable<std::string> start_text(AppState& state, TunnelConfig config, AppSettings settings,
                                        TunnelEnv env) {
  auto result = co_await start_tunnel(state, std::move(config), settings, env);
  co_return result ? std::string() : result.error();
}

// What the test needs of the running record.
struct Snapshot {
  bool running = false;
  bool alive = false;
  std::string interface_name;
  std::optional<ip::udp::endpoint> public_endpoint;
};
asio::awaitable<Snapshot> look(AppState& state) {
  auto guard = co_await state.tunnel_lock.lock();
  Snapshot s;
  if (!state.tunnel) co_return s;
  s.running = true;
  s.alive = tunnel_tasks_alive(*state.tunnel);
  s.interface_name = state.tunnel->interface_name;
  s.public_endpoint = state.tunnel->public_endpoint;
  co_return s;
}

boost::json::value ip_json(const std::string& ns, const std::string& what) {
  const std::string out_file = fmt::format("/tmp/tw-lc-{}-{}.json", ::getpid(), what.size());
  if (sh(fmt::format("ip -n {} -j {} > {}", ns, what, out_file)) != 0) return nullptr;
  auto value = boost::json::parse(tarnwick_test::read_file(out_file));
  std::filesystem::remove(out_file);
  return value;
}

class LifecycleNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_NETNS();
    ns_ = lab_.add();
    ASSERT_FALSE(ns_.empty());
  }
  tarnwick_test::NetnsLab lab_;
  std::string ns_;
};

TEST_F(LifecycleNetns, StartMakesTheDeviceRefusesASecondStartAndRestartsAfterStop) {
  NsRuntime rt(ns_);
  ASSERT_TRUE(rt.entered());
  AppState state;
  AppSettings settings;
  settings.mesh_mtu = 1500;

  ASSERT_EQ(rt.run(start_text(state, test_config(51901), settings, rt.env())), "");
  const Snapshot s = rt.run(look(state));
  ASSERT_TRUE(s.running);
  EXPECT_TRUE(s.alive);
  EXPECT_TRUE(state.tunnel_wanted.load());
  EXPECT_TRUE(state.last_config.has_value());
  EXPECT_FALSE(state.config_agent.has_value());  // no device token: no control connection
  EXPECT_TRUE(rt.lines().wait_for("[tarnwick] mtu: 1500 is outside 1280-1440, using 1440", 1s));
  // The first reconcile routes the "mesh" domain to the tunnel address.
  EXPECT_TRUE(rt.lines().wait_for(
      fmt::format("[tarnwick] {}: mesh -> 10.77.0.5", rt.resolver_dir().string()), 5s));
  EXPECT_EQ(tarnwick_test::read_file(rt.resolver_dir() / "mesh"),
            "# managed by Tarnwick - removed when the tunnel stops\nnameserver 10.77.0.5\n");

  const auto links = ip_json(ns_, "addr show dev " + s.interface_name);
  ASSERT_TRUE(links.is_array() && !links.as_array().empty());
  const auto& link = links.as_array()[0].as_object();
  EXPECT_EQ(link.at("mtu").as_int64(), 1440);
  bool has_address = false;
  for (const auto& info : link.at("addr_info").as_array()) {
    if (info.at("local") == "10.77.0.5" && info.at("prefixlen").as_int64() == 16)
      has_address = true;
  }
  EXPECT_TRUE(has_address);

  EXPECT_EQ(rt.run(start_text(state, test_config(51902), settings, rt.env())),
            "Tunnel already running; stop it first");
  EXPECT_TRUE(rt.run(look(state)).alive);

  rt.run(stop_tunnel(state, rt.env()));
  EXPECT_FALSE(state.tunnel);
  EXPECT_FALSE(state.tunnel_wanted.load());
  EXPECT_TRUE(state.last_config.has_value());
  EXPECT_NE(sh(fmt::format("ip -n {} link show dev {} 2>/dev/null", ns_, s.interface_name)), 0);
  EXPECT_TRUE(rt.lines().wait_for("[tarnwick] removed Tarnwick's /etc/resolver files", 1s));
  EXPECT_FALSE(std::filesystem::exists(rt.resolver_dir() / "mesh"));

  // The same port and device name at once.
  ASSERT_EQ(rt.run(start_text(state, test_config(51901), settings, rt.env())), "");
  const Snapshot again = rt.run(look(state));
  EXPECT_TRUE(again.alive);
  EXPECT_EQ(again.interface_name, s.interface_name);
  rt.run(stop_tunnel(state, rt.env()));
  // A second stop finds nothing to do.
  rt.run(stop_tunnel(state, rt.env()));
  EXPECT_FALSE(state.tunnel);
}

// A tunnel address the device cannot use as its own is refused before anything is made: a
// loopback one would route 127.0.0.0/8 (every user's loopback) into the tunnel.
TEST_F(LifecycleNetns, AnUnusableTunnelAddressIsRefusedBeforeAnythingIsMade) {
  NsRuntime rt(ns_);
  ASSERT_TRUE(rt.entered());
  AppSettings settings;
  const std::pair<const char*, std::uint8_t> cases[] = {
      {"127.0.0.1", 8},  {"127.3.2.1", 24}, {"0.0.0.0", 16},     {"255.255.255.255", 32},
      {"224.0.0.5", 16}, {"239.1.2.3", 16}, {"169.254.7.7", 16},
  };
  for (const auto& [address, prefix] : cases) {
    AppState state;
    TunnelConfig config = test_config(51911);
    config.tunnel_address = address;
    config.tunnel_prefix = prefix;
    EXPECT_EQ(rt.run(start_text(state, std::move(config), settings, rt.env())),
              fmt::format("invalid tunnel address {}", address));
    EXPECT_FALSE(state.tunnel) << address;
  }
  // A text that is no address keeps its own answer.
  for (const char* text : {"127.0.0.1/8", "::1", " 10.77.0.5", "localhost"}) {
    AppState state;
    TunnelConfig config = test_config(51911);
    config.tunnel_address = text;
    EXPECT_EQ(rt.run(start_text(state, std::move(config), settings, rt.env())),
              "invalid tunnel address")
        << text;
  }
  const auto links = ip_json(ns_, "link show");
  ASSERT_TRUE(links.is_array());
  for (const auto& link : links.as_array()) EXPECT_EQ(link.at("ifname"), "lo");
}

// The first and last addresses of the mesh prefix stand for the whole mesh: a device given
// one (a server's mistake) is refused, with the address and why; its neighbours, the other
// addresses ending in 0 or 255 of a wide prefix and every address of a /31 or /32 start.
TEST_F(LifecycleNetns, TheNetworkAndBroadcastAddressesOfThePrefixAreRefusedTheirNeighboursStart) {
  NsRuntime rt(ns_);
  ASSERT_TRUE(rt.entered());
  AppSettings settings;
  struct Case {
    const char* address;
    std::uint8_t prefix;
    const char* refusal;  // empty: the tunnel starts with that address
  };
  const Case cases[] = {
      {"10.77.0.0", 16,
       "invalid tunnel address 10.77.0.0: the network address of 10.77.0.0/16 names the whole "
       "mesh, not one device"},
      {"10.77.255.255", 16,
       "invalid tunnel address 10.77.255.255: the broadcast address of 10.77.0.0/16 reaches "
       "every device of the mesh, not one"},
      {"10.77.5.0", 24,
       "invalid tunnel address 10.77.5.0: the network address of 10.77.5.0/24 names the whole "
       "mesh, not one device"},
      {"10.77.5.255", 24,
       "invalid tunnel address 10.77.5.255: the broadcast address of 10.77.5.0/24 reaches every "
       "device of the mesh, not one"},
      {"10.77.0.7", 30,
       "invalid tunnel address 10.77.0.7: the broadcast address of 10.77.0.4/30 reaches every "
       "device of the mesh, not one"},
      {"10.77.0.1", 16, ""},
      {"10.77.255.254", 16, ""},
      {"10.77.1.0", 16, ""},
      {"10.77.0.255", 16, ""},
      {"10.77.0.6", 30, ""},
      {"10.77.0.0", 31, ""},
      {"10.77.0.1", 31, ""},
      {"10.77.0.0", 32, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}/{}", c.address, c.prefix));
    AppState state;
    TunnelConfig config = test_config(51912);
    config.tunnel_address = c.address;
    config.tunnel_prefix = c.prefix;
    EXPECT_EQ(rt.run(start_text(state, std::move(config), settings, rt.env())), c.refusal);
    const Snapshot s = rt.run(look(state));
    EXPECT_EQ(s.running, *c.refusal == '\0');
    if (!s.running) continue;
    const auto addresses = ip_json(ns_, "addr show dev " + s.interface_name);
    ASSERT_TRUE(addresses.is_array() && !addresses.as_array().empty());
    bool has_address = false;
    for (const auto& info : addresses.as_array()[0].at("addr_info").as_array()) {
      has_address = has_address ||
                    (info.at("local") == c.address && info.at("prefixlen").as_int64() == c.prefix);
    }
    EXPECT_TRUE(has_address);
    rt.run(stop_tunnel(state, rt.env()));
  }
  // The refused starts made nothing; the started ones took down what they made.
  const auto links = ip_json(ns_, "link show");
  ASSERT_TRUE(links.is_array());
  for (const auto& link : links.as_array()) EXPECT_EQ(link.at("ifname"), "lo");
}

TEST_F(LifecycleNetns, StopAskedDuringTheStartEndsWhatTheStartMade) {
  NsRuntime rt(ns_);
  ASSERT_TRUE(rt.entered());
  AppState state;
  // A device token makes the start hand over to a control connection at its very end; nothing
  // listens at the server address, so the connection keeps retrying until it is stopped.
  TunnelConfig config = test_config(51904, "http://127.0.0.1:9");
  config.device_token = "tok";
  // Spawned in this order on one thread, the start holds the hand-over lock before the stop
  // asks for it: the stop either cancels the start while it still waits, before it changed
  // anything on the host, or waits for the rest of it and undoes all of it. Either way
  // nothing of the start is left.
  auto started = rt.spawn(start_text(state, config, {}, rt.env()));
  auto stopped = rt.spawn(stop_tunnel(state, rt.env()));
  ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  const std::string start_answer = started.get();
  EXPECT_TRUE(start_answer.empty() || start_answer == "the tunnel was stopped before it was up")
      << start_answer;
  stopped.get();

  EXPECT_FALSE(state.tunnel);
  EXPECT_FALSE(state.config_agent.has_value());
  EXPECT_FALSE(state.tunnel_wanted.load());
  const auto links = ip_json(ns_, "link show");
  ASSERT_TRUE(links.is_array());
  for (const auto& link : links.as_array()) {
    EXPECT_EQ(link.at("ifname").as_string().find("utun"), boost::json::string::npos)
        << boost::json::serialize(link);
  }
}

// Aborts one essential task of the run, as if it had ended by itself.
asio::awaitable<void> kill_wg_timers(AppState& state) {
  auto guard = co_await state.tunnel_lock.lock();
  std::lock_guard slot(state.tunnel->tasks[kWgTimersSlot].mutex);
  state.tunnel->tasks[kWgTimersSlot].task->abort();
}

asio::awaitable<void> evaluate(Watchdog& watchdog, runtime::Instant at) {
  co_await watchdog.evaluate(at);
}

TEST_F(LifecycleNetns, WatchdogRestartsATunnelWhoseTaskEnded) {
  NsRuntime rt(ns_);
  ASSERT_TRUE(rt.entered());
  AppState state;
  ASSERT_EQ(rt.run(start_text(state, test_config(51905), {}, rt.env())), "");
  const Snapshot before = rt.run(look(state));
  ASSERT_TRUE(before.alive);
  const std::shared_ptr<RunningTunnel> first = state.tunnel;

  rt.run(kill_wg_timers(state));
  std::vector<RestartOutcome> outcomes;
  WatchdogEnv env;
  env.tunnel_env = rt.env();
  env.log = [&rt](std::string_view line) { rt.lines().add(line); };
  env.restart_hook = [&outcomes](const RestartOutcome& outcome) { outcomes.push_back(outcome); };
  const runtime::Instant t0 = runtime::system_clock().now();
  Watchdog watchdog(state, WatchdogConfig{}, std::move(env), t0);
  rt.run(evaluate(watchdog, t0 + 30s));
  EXPECT_TRUE(rt.lines().wait_for(
      "[tarnwick] watchdog: tunnel looks wedged (1/2) - waiting for confirmation", 1s));
  rt.run(evaluate(watchdog, t0 + 60s));
  EXPECT_TRUE(rt.lines().wait_for("[tarnwick] watchdog: tunnel restarted", 1s));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].kind, RestartOutcome::Kind::Restarted);
  EXPECT_EQ(state.restarts.load(), 1u);

  // A new run with the same configuration, its tasks alive, on the same device name.
  const Snapshot after = rt.run(look(state));
  ASSERT_TRUE(after.running);
  EXPECT_TRUE(after.alive);
  EXPECT_NE(state.tunnel, first);
  EXPECT_EQ(after.interface_name, before.interface_name);
  rt.run(stop_tunnel(state, rt.env()));
}

// Waits until every task of the run has ended and tells whether each did.
asio::awaitable<std::vector<bool>> tasks_ended(AppState& state) {
  std::vector<runtime::Task> tasks;
  {
    auto guard = co_await state.tunnel_lock.lock();
    for (TaskSlot& slot : state.tunnel->tasks) {
      std::lock_guard lock(slot.mutex);
      if (slot.task) tasks.push_back(*slot.task);
    }
  }
  std::vector<bool> ended;
  for (const runtime::Task& task : tasks) {
    co_await task.join();
    ended.push_back(task.finished());
  }
  co_return ended;
}

asio::awaitable<std::optional<std::string>> failure_of(AppState& state) {
  auto guard = co_await state.tunnel_lock.lock();
  co_return tunnel_failure(*state.tunnel);
}

// The device vanishes under a running tunnel: the run says it has failed and why, stops the
// rest of its tasks, stays in its slot for the watchdog, whose restart brings up a new device.
TEST_F(LifecycleNetns, ATunnelWhoseDeviceIsDeletedFailsAndTheWatchdogRestartsIt) {
  NsRuntime rt(ns_);
  ASSERT_TRUE(rt.entered());
  AppState state;
  std::promise<std::string> failed;
  TunnelEnv env = rt.env();
  env.on_failure = [&failed](std::string_view reason) { failed.set_value(std::string(reason)); };
  ASSERT_EQ(rt.run(start_text(state, test_config(51906), {}, env)), "");
  const Snapshot before = rt.run(look(state));
  ASSERT_TRUE(before.alive);
  EXPECT_EQ(rt.run(failure_of(state)), std::nullopt);

  ASSERT_EQ(sh(fmt::format("ip -n {} link del {}", ns_, before.interface_name)), 0);
  auto reason = failed.get_future();
  ASSERT_EQ(reason.wait_for(30s), std::future_status::ready)
      << fmt::format("{}", fmt::join(rt.lines().all(), "\n"));
  EXPECT_EQ(reason.get(), "the TUN device is gone");
  EXPECT_TRUE(rt.lines().wait_for(
      "[tarnwick] tunnel failed: the TUN device is gone - stopping its tasks and the control "
      "connection",
      1s));
  const Snapshot after = rt.run(look(state));
  EXPECT_TRUE(after.running);  // still in its slot
  EXPECT_FALSE(after.alive);
  EXPECT_EQ(rt.run(failure_of(state)), "the TUN device is gone");
  const std::vector<bool> ended = rt.run(tasks_ended(state));
  EXPECT_EQ(ended, std::vector<bool>(ended.size(), true));
  EXPECT_GE(ended.size(), 6u);

  WatchdogEnv dog;
  dog.tunnel_env = rt.env();
  dog.log = [&rt](std::string_view line) { rt.lines().add(line); };
  const runtime::Instant t0 = runtime::system_clock().now();
  Watchdog watchdog(state, WatchdogConfig{}, std::move(dog), t0);
  rt.run(evaluate(watchdog, t0 + 30s));
  rt.run(evaluate(watchdog, t0 + 60s));
  EXPECT_TRUE(rt.lines().wait_for("[tarnwick] watchdog: tunnel restarted", 1s))
      << fmt::format("{}", fmt::join(rt.lines().all(), "\n"));
  const Snapshot restarted = rt.run(look(state));
  EXPECT_TRUE(restarted.alive);
  EXPECT_EQ(rt.run(failure_of(state)), std::nullopt);
  EXPECT_EQ(sh(fmt::format("ip -n {} link show {} >/dev/null", ns_, before.interface_name)), 0);
  rt.run(stop_tunnel(state, rt.env()));
}

// Another program's socket on the port, however it holds it (every IPv4 address, loopback
// only, or an IPv6 socket that takes IPv4 too): the start says so in a user's words and names
// the setting that frees it.
TEST_F(LifecycleNetns, APortHeldByAnotherProgramFailsAfterTheRetriesNamingTheSetting) {
  NsRuntime rt(ns_);
  ASSERT_TRUE(rt.entered());
  struct Holder {
    const char* name;
    int family;
    const char* address;
  };
  const Holder holders[] = {
      {"0.0.0.0", AF_INET, "0.0.0.0"},
      {"127.0.0.1", AF_INET, "127.0.0.1"},
      {"[::] taking IPv4 too", AF_INET6, "::"},
  };
  for (const Holder& h : holders) {
    SCOPED_TRACE(h.name);
    const int holder = rt.bind_udp(51903, h.family, h.address);
    ASSERT_GE(holder, 0);
    AppState state;
    const auto before = std::chrono::steady_clock::now();
    const std::string error = rt.run(start_text(state, test_config(51903), {}, rt.env()));
    const auto waited = std::chrono::steady_clock::now() - before;
    ::close(holder);
    EXPECT_EQ(error,
              "UDP port 51903 is taken by another program on this computer, perhaps another "
              "user's Tarnwick: choose a free port in Settings > Network > Tunnel > Listen Port "
              "and connect again");
    EXPECT_GE(waited, 1300ms);  // every retry was waited for
    EXPECT_FALSE(state.tunnel);
    EXPECT_FALSE(state.tunnel_wanted.load());
    EXPECT_FALSE(state.last_config.has_value());
  }
}

// client (10.62.1.2) -- router (10.62.1.1 | 10.62.2.1, masquerade) -- server (10.62.2.2)
class LifecycleNat : public LifecycleNetns {
 protected:
  void SetUp() override {
    LifecycleNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    router_ = lab_.add();
    server_ = lab_.add();
    ASSERT_FALSE(router_.empty() || server_.empty());
    ASSERT_TRUE(lab_.link(ns_, "c0", "10.62.1.2/24", router_, "r0", "10.62.1.1/24"));
    ASSERT_TRUE(lab_.link(server_, "s0", "10.62.2.2/24", router_, "r1", "10.62.2.1/24"));
    ASSERT_EQ(lab_.exec(ns_, "ip route add default via 10.62.1.1"), 0);
    ASSERT_EQ(lab_.exec(router_, "sysctl -qw net.ipv4.ip_forward=1"), 0);
    ASSERT_EQ(set_nat("masquerade"), 0);
  }
  int set_nat(const std::string& action) {
    return sh(
        fmt::format("printf '%s\\n' 'flush ruleset' 'table ip nat {{' 'chain postrouting {{' "
                    "'type nat hook postrouting priority srcnat;' 'oifname \"r1\" {}' '}}' "
                    "'}}' | ip netns exec {} /usr/sbin/nft -f -",
                    action, router_));
  }
  std::string router_, server_;
};

TEST_F(LifecycleNat, StartupProbeReportsTheRouterAfterTwoDroppedRequests) {
  tarnwick_test::ProbeResponder responder({"--address", "10.62.2.2", "--drop", "2"},
                                          {"ip", "netns", "exec", server_});
  ASSERT_TRUE(responder.ready());
  NsRuntime rt(ns_);
  ASSERT_TRUE(rt.entered());
  AppState state;
  auto config = test_config(51904, "http://10.62.2.2:8080/");
  config.stun_port = responder.endpoint().port();
  ASSERT_EQ(rt.run(start_text(state, config, {}, rt.env())), "");
  const Snapshot s = rt.run(look(state));
  ASSERT_TRUE(s.public_endpoint);
  EXPECT_EQ(s.public_endpoint->address(), ip::make_address("10.62.2.1"));
  EXPECT_TRUE(
      rt.lines().wait_for("[tarnwick] NAT probe succeeded (attempt 3): public endpoint = "
                          "10.62.2.1:",
                          1s));
  // The reflexive candidate joins the host candidate it maps.
  EXPECT_TRUE(
      rt.lines().wait_for("[tarnwick] ice: local candidates [10.62.1.2:51904, 10.62.2.1:", 1s));
  rt.run(stop_tunnel(state, rt.env()));
}

TEST_F(LifecycleNat, WatcherProbesAgainWhenTheStartupProbeWentUnanswered) {
  // Time runs 10 times faster: the 5 s retry comes after half a second.
  tarnwick_test::ProbeResponder responder({"--address", "10.62.2.2", "--drop", "3"},
                                          {"ip", "netns", "exec", server_});
  ASSERT_TRUE(responder.ready());
  NsRuntime rt(ns_, 10.0);
  ASSERT_TRUE(rt.entered());
  AppState state;
  AppSettings settings;
  settings.reconnect_on_network_change = false;  // the retry runs whatever the setting
  auto config = test_config(51905, "http://10.62.2.2");
  config.stun_port = responder.endpoint().port();
  ASSERT_EQ(rt.run(start_text(state, config, settings, rt.env())), "");
  EXPECT_FALSE(rt.run(look(state)).public_endpoint);
  EXPECT_TRUE(
      rt.lines().wait_for("[tarnwick] NAT re-probe succeeded: public endpoint = 10.62.2.1:", 20s));
  rt.run(stop_tunnel(state, rt.env()));
}

TEST_F(LifecycleNat, WatcherNoticesANewMapping) {
  // Conntrack forgets the mapping a second after the last datagram, so a new NAT rule applies
  // to the next probe.
  ASSERT_EQ(lab_.exec(router_,
                      "sysctl -qw net.netfilter.nf_conntrack_udp_timeout=1 "
                      "net.netfilter.nf_conntrack_udp_timeout_stream=1"),
            0);
  tarnwick_test::ProbeResponder responder({"--address", "10.62.2.2"},
                                          {"ip", "netns", "exec", server_});
  ASSERT_TRUE(responder.ready());
  NsRuntime rt(ns_, 10.0);
  ASSERT_TRUE(rt.entered());
  AppState state;
  auto config = test_config(51906, "http://10.62.2.2");
  config.stun_port = responder.endpoint().port();
  ASSERT_EQ(rt.run(start_text(state, config, {}, rt.env())), "");
  ASSERT_TRUE(rt.run(look(state)).public_endpoint);

  // A peer without a nominated path makes every tick probe again. Its endpoint is on the
  // client's own link, so its handshakes never pass the router.
  auto add_peer = [&state]() -> asio::awaitable<void> {
    std::shared_ptr<RunningTunnel> tunnel;
    {
      auto guard = co_await state.tunnel_lock.lock();
      tunnel = state.tunnel;
    }
    crypto::X25519Key peer{};
    crypto::random_bytes(peer);
    dataplane::PeerSetup setup;
    setup.key.bytes = crypto::x25519_public_key(peer);
    setup.candidate_endpoints = {ip::udp::endpoint(ip::make_address("10.62.1.9"), 51820)};
    setup.session_index = 1 << 8;
    setup.tunnel_ip = ip::make_address("10.77.0.9");
    auto peer_state =
        dataplane::make_peer_state(tunnel->private_key, setup, runtime::system_clock().now());
    co_await dataplane::insert_peer(*tunnel->table, setup.key, peer_state);
  };
  rt.run(add_peer());
  ASSERT_EQ(set_nat("meta l4proto udp snat to 10.62.2.1:40123"), 0);
  EXPECT_TRUE(
      rt.lines().wait_for("[tarnwick] NAT re-probe: public endpoint changed from "
                          "10.62.2.1:51906 to 10.62.2.1:40123",
                          30s));
  rt.run(stop_tunnel(state, rt.env()));
}

}  // namespace
}  // namespace tarnwick_core::tunnel
