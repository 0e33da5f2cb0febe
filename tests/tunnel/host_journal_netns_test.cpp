// Nothing a dead helper changed outlives it, for real: the tunnel helper program runs a tunnel
// in a network namespace this test makes, gets its peer list from the coordination double
// (its own routed network turns the address translation and forwarding on, a peer's exit
// node pins the server's host route and blocks IPv6), and is killed with SIGKILL; the next
// helper undoes what the first left before it answers anything. A forged journal, on the
// other hand, undoes nothing that is not the program's own; two helpers in one namespace
// leave each other's table, routes and forwarding alone. And a host command that hangs in a
// teardown is ended at its limit while the teardown goes on.
//
// The test runs in a mount namespace of its own, so that /etc (where the helper writes its
// resolver files) and the host's tools can be stood in for without touching the machine:
// /etc is an overlay whose changes land in the test's folder, and a hanging `nft` is a script
// mounted over the real one.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json.hpp>

#include "config/log.hpp"
#include "crypto/random.hpp"
#include "os_routes/command.hpp"
#include "runtime/blocking_pool.hpp"
#include "support/coord_server.hpp"
#include "support/coro.hpp"
#include "support/netns.hpp"
#include "support/netns_lab.hpp"
#include "support/ns_io.hpp"
#include "support/pid_namespace.hpp"
#include "support/proc_stat.hpp"
#include "support/rounds.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/host_journal.hpp"
#include "tunnel/resolver_files.hpp"
#include "tunnel/start.hpp"
#include "tunnel/teardown.hpp"
#include "tunnel_link/helper_link.hpp"
#include "tunnel_link/messages.hpp"
#include "tunnel_link/record_socket.hpp"
#include "underlay/routing_nat.hpp"
#include "util/base64.hpp"

#ifndef TARNWICK_HELPER
#error "TARNWICK_HELPER must name the tunnel helper program"
#endif

namespace tarnwick_core::tunnel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using tarnwick_test::sh;

constexpr int kServerPort = 44310;
constexpr const char* kServerAddress = "10.9.1.1";
constexpr const char* kRoutedNetwork = "10.60.0.0/24";

// The test's own mount namespace: mounts made from here on are seen by this process and the
// programs it starts, never by the machine. Only a process with one thread may enter one, so
// each test does it first (ctest runs every test in a process of its own).
::testing::AssertionResult enter_private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) {
    return ::testing::AssertionFailure()
           << "cannot make a mount namespace: " << std::strerror(errno)
           << " (run this test on its own, as ctest does)";
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return ::testing::AssertionFailure() << "cannot make / private: " << std::strerror(errno);
  }
  return ::testing::AssertionSuccess();
}

std::string ip_forward(const std::string& ns) {
  return tarnwick_test::capture(
      fmt::format("ip netns exec {} cat /proc/sys/net/ipv4/ip_forward", ns));
}

// The program's NAT tables ("table ip tarnwick_utun0" lines).
std::string nat_tables(const std::string& ns) {
  std::string tables;
  std::istringstream lines(
      tarnwick_test::capture(fmt::format("ip netns exec {} nft list tables ip", ns)));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("table ip tarnwick_")) tables += line + "\n";
  }
  return tables;
}

bool has_nat_table(const std::string& ns) {
  return !nat_tables(ns).empty();
}

// The exit node's host route for the server, as `ip route` prints it ("" for none).
std::string server_host_route(const std::string& ns) {
  return tarnwick_test::capture(
      fmt::format("ip -n {} route show {}/32 proto 147", ns, kServerAddress));
}

// How long a helper may take for its first answer after looking at an ended helper's journal.
// Well under a second on an idle machine; the margin is for a loaded one, and more for the
// sanitizer build, whose helper starts and forks its host commands many times slower. A
// journal that held the helper (a FIFO waited on, a large one read whole) took far longer.
constexpr auto kFirstAnswerLimit = std::chrono::seconds(tarnwick_test::kSanitized ? 20 : 5);

// How many halves of the IPv6 block with the program's mark there are: the exit node adds
// them one after the other, after the start has answered.
int ipv6_halves(const std::string& ns) {
  const std::string routes =
      tarnwick_test::capture(fmt::format("ip -n {} -6 route show proto 147 type unreachable", ns));
  int halves = 0;
  for (const char* half : {"unreachable ::/1 ", "unreachable 8000::/1 "}) {
    if (routes.find(half) != std::string::npos) ++halves;
  }
  return halves;
}

// Everything the routing peer's run changes is in place: the table, forwarding, the exit
// node's host route and its IPv6 block.
bool routing_peer_up(const std::string& ns) {
  return has_nat_table(ns) && ip_forward(ns) == "1\n" && !server_host_route(ns).empty() &&
         ipv6_halves(ns) == 2;
}

tunnel_link::Request request_of(tunnel_link::RequestKind kind, const TunnelConfig& config = {}) {
  tunnel_link::Request request;
  request.kind = kind;
  request.config = config;
  return request;
}

template <class Check>
bool eventually(Check check, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return check();
}

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The program's end of the socket pair, spoken by hand: requests and their answers, the
// helper's log lines kept.
class HelperClient {
 public:
  explicit HelperClient(int fd) : fd_(fd) {}
  ~HelperClient() { ::close(fd_); }
  HelperClient(const HelperClient&) = delete;
  HelperClient& operator=(const HelperClient&) = delete;

  // Sends the request without waiting for its answer; its id.
  std::uint64_t send(tunnel_link::Request request) {
    request.id = next_id_++;
    (void)tunnel_link::send_record(fd_, tunnel_link::write_request(request), 5s);
    return request.id;
  }

  Result<std::string> call(tunnel_link::Request request, std::chrono::seconds limit) {
    request.id = next_id_++;
    if (!tunnel_link::send_record(fd_, tunnel_link::write_request(request), 5s)) {
      return fail("the helper takes no requests");
    }
    std::string value;
    std::vector<char> buffer(tunnel_link::kMaxRecord);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const tunnel_link::Received got = tunnel_link::receive_record(fd_, buffer);
      if (got.kind == tunnel_link::Received::Kind::kClosed) return fail("the helper ended");
      if (got.kind != tunnel_link::Received::Kind::kRecord) continue;
      auto m = tunnel_link::read_helper_message({buffer.data(), got.size});
      if (!m) continue;
      using Kind = tunnel_link::HelperMessage::Kind;
      if (m->kind == Kind::kLog) {
        std::lock_guard lock(mutex_);
        logs_.push_back(m->text);
        continue;
      }
      if (m->id != request.id) continue;
      if (m->kind == Kind::kError) return Error{m->text};
      if (m->kind == Kind::kPart) value += m->text;
      if (m->kind == Kind::kValue) return value + m->text;
    }
    return fail("no answer in time");
  }

  std::string logs() {
    std::lock_guard lock(mutex_);
    return fmt::format("{}", fmt::join(logs_, "\n"));
  }

 private:
  int fd_;
  std::uint64_t next_id_ = 1;
  std::mutex mutex_;
  std::vector<std::string> logs_;
};

// The helper programs running in `ns`.
std::vector<pid_t> helpers_in(const std::string& ns) {
  struct stat wanted {};
  if (::stat(("/run/netns/" + ns).c_str(), &wanted) != 0) return {};
  std::vector<pid_t> found;
  const fs::path helper = fs::canonical(TARNWICK_HELPER);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (fs::read_symlink(entry.path() / "exe", link_ec) != helper) continue;
    // Only helpers this test started: a helper's own child between its fork and its exec of
    // ip or nft has the helper's exe too, and shows up under load.
    const auto stat = tarnwick_test::read_proc_stat(entry.path() / "stat");
    if (!stat || stat->parent != ::getpid()) continue;
    struct stat net {};
    if (::stat((entry.path() / "ns" / "net").c_str(), &net) != 0) continue;
    if (net.st_ino == wanted.st_ino && net.st_dev == wanted.st_dev)
      found.push_back(std::stoi(name));
  }
  return found;
}

// Kills a helper this test started and reaps it. Its descriptors, the lock on its journal with
// them, are closed only once its last thread has ended, which may come a while after /proc
// stopped showing it as the helper: the next helper would find that journal still locked.
bool kill_and_reap(pid_t pid) {
  if (::kill(pid, SIGKILL) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The inode number of a namespace the lab made, as a journal's name carries it.
std::uint64_t namespace_inode(const std::string& ns) {
  struct stat st {};
  if (::stat(("/run/netns/" + ns).c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// What a namespace's host state looks like to `ip`, `nft` and /proc; without the IPv6
// link-local routes, which the kernel adds by itself a while after a link comes up.
std::string host_state(const std::string& ns) {
  return tarnwick_test::capture(
      fmt::format("(ip -n {0} route show table all; ip -n {0} -6 route show table all) | "
                  "grep -v -e fe80: -e ff00::/8; ip netns exec {0} nft list ruleset; "
                  "ip netns exec {0} cat /proc/sys/net/ipv4/ip_forward",
                  ns));
}

class HostJournalNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_NETNS();
    ASSERT_TRUE(enter_private_mounts());
    ns_ = lab_.add();
    ASSERT_FALSE(ns_.empty());
  }

  // /etc as an overlay: the helper's resolver files land in the test's folder. Whatever the
  // machine has in /etc/resolver is hidden (removed in the overlay only): the helper makes
  // the folder as on a machine that never had one.
  ::testing::AssertionResult overlay_etc() {
    fs::create_directories(dir_ / "upper");
    fs::create_directories(dir_ / "work");
    const std::string options = fmt::format("lowerdir=/etc,upperdir={},workdir={}",
                                            (dir_ / "upper").string(), (dir_ / "work").string());
    if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
      return ::testing::AssertionFailure() << "cannot mount /etc: " << std::strerror(errno);
    }
    std::error_code hidden;
    fs::remove_all("/etc/resolver", hidden);
    if (fs::exists("/etc/resolver")) return ::testing::AssertionFailure() << hidden.message();
    return ::testing::AssertionSuccess();
  }

  // The coordination double in a namespace of its own, linked to `ns_`, which gives the
  // device "a" a peer list that makes it a routing peer (its own routed network turns the
  // address translation and forwarding on) and a peer's exit node (which pins the server's
  // host route and blocks IPv6). The configuration that starts that device.
  TunnelConfig routing_peer() {
    const std::string srv = lab_.add();
    EXPECT_FALSE(srv.empty());
    EXPECT_TRUE(lab_.link(srv, "s-a", "10.9.1.1/24", ns_, "a-s", "10.9.1.2/24"));
    // The physical default route the exit node keeps the server on.
    EXPECT_EQ(lab_.exec(ns_, "ip route add default via 10.9.1.1"), 0);

    const tarnwick_test::Keys keys = tarnwick_test::new_keys();
    const json::object own_entry{
        {"public_key_b64", keys.pub},
        {"device_name", "a"},
        {"tunnel_ip", "10.77.0.1"},
        {"lan_endpoint", "10.9.1.2:51821"},
        {"port_rules", json::array{}},
        {"advertised_routes", json::array{{{"cidr", kRoutedNetwork}, {"is_exit_node", false}}}}};
    const json::object exit_entry{
        {"public_key_b64", tarnwick_test::new_keys().pub},
        {"device_name", "b"},
        {"tunnel_ip", "10.77.0.2"},
        {"lan_endpoint", "10.9.1.3:51822"},
        {"port_rules", json::array{}},
        {"advertised_routes", json::array{{{"cidr", "0.0.0.0/0"}, {"is_exit_node", true}}}}};
    const json::object list{{"type", "peer_list"}, {"peers", json::array{own_entry, exit_entry}}};
    const json::array devices{{{"name", "a"},
                               {"token", "tok-a"},
                               {"public_key_b64", keys.pub},
                               {"on_hello", json::array{list}}}};
    tarnwick_test::CoordServer::Options server_options;
    server_options.devices_json = json::serialize(devices);
    server_options.work_dir = dir_.path().string();
    server_options.netns = srv;
    server_options.host = kServerAddress;
    server_options.port = kServerPort;
    server_.emplace(server_options);

    TunnelConfig config;
    config.private_key_b64 = keys.priv;
    config.listen_port = 51821;
    config.tunnel_address = "10.77.0.1";
    config.tunnel_prefix = 16;
    config.server_url = server_->server_url();
    config.device_id = "a";
    config.device_token = "tok-a";
    return config;
  }

  // A helper started from a thread inside the namespace, as the program's would be from its
  // own: its descriptor, or -1 and why.
  std::pair<int, std::string> spawn_helper(tarnwick_test::NsIo& in_ns, const fs::path& journals) {
    return in_ns.run([&]() -> asio::awaitable<std::pair<int, std::string>> {
      auto child = tunnel_link::spawn_helper(TARNWICK_HELPER, journals);
      if (!child) co_return std::pair<int, std::string>(-1, child.error());
      ::close(child->stderr_fd);
      co_return std::pair<int, std::string>(child->fd, "");
    }());
  }

  // Two devices of the coordination double, each a routing peer in `ns_`: its own network
  // turns its table and forwarding on, and its other peer's network is routed into its device.
  // /etc is the test's overlay, and forwarding is off before either starts.
  struct RoutingDevice {
    TunnelConfig config;
    std::string accepted;  // the network routed into its device
  };
  std::vector<RoutingDevice> two_routing_devices() {
    EXPECT_TRUE(overlay_etc());
    EXPECT_EQ(ip_forward(ns_), "0\n");
    const std::string srv = lab_.add();
    EXPECT_FALSE(srv.empty());
    EXPECT_TRUE(lab_.link(srv, "s-a", "10.9.1.1/24", ns_, "a-s", "10.9.1.2/24"));
    EXPECT_EQ(lab_.exec(ns_, "ip route add default via 10.9.1.1"), 0);

    struct Device {
      const char* name;
      const char* address;
      int port;
      const char* routed;    // its own network, for the mesh
      const char* accepted;  // its other peer's network, routed into its device
      tarnwick_test::Keys keys = tarnwick_test::new_keys();
    };
    Device devices[] = {{"a", "10.77.0.1", 51841, "10.60.0.0/24", "10.61.0.0/24"},
                        {"c", "10.77.0.3", 51843, "10.62.0.0/24", "10.63.0.0/24"}};
    json::array registered;
    for (Device& d : devices) {
      const json::object own{
          {"public_key_b64", d.keys.pub},
          {"device_name", d.name},
          {"tunnel_ip", d.address},
          {"lan_endpoint", fmt::format("10.9.1.2:{}", d.port)},
          {"port_rules", json::array{}},
          {"advertised_routes", json::array{{{"cidr", d.routed}, {"is_exit_node", false}}}}};
      const json::object other{
          {"public_key_b64", tarnwick_test::new_keys().pub},
          {"device_name", std::string("peer-") + d.name},
          {"tunnel_ip", fmt::format("10.77.1.{}", d.port % 100)},
          {"lan_endpoint", "10.9.1.3:51800"},
          {"port_rules", json::array{}},
          {"advertised_routes", json::array{{{"cidr", d.accepted}, {"is_exit_node", false}}}}};
      registered.push_back(
          {{"name", d.name},
           {"token", std::string("tok-") + d.name},
           {"public_key_b64", d.keys.pub},
           {"on_hello", json::array{{{"type", "peer_list"}, {"peers", json::array{own, other}}}}}});
    }
    tarnwick_test::CoordServer::Options server_options;
    server_options.devices_json = json::serialize(registered);
    server_options.work_dir = dir_.path().string();
    server_options.netns = srv;
    server_options.host = kServerAddress;
    server_options.port = kServerPort;
    server_.emplace(server_options);

    std::vector<RoutingDevice> out;
    for (const Device& d : devices) {
      TunnelConfig config;
      config.private_key_b64 = d.keys.priv;
      config.listen_port = static_cast<std::uint16_t>(d.port);
      config.tunnel_address = d.address;
      config.tunnel_prefix = 16;
      config.server_url = server_->server_url();
      config.device_id = d.name;
      config.device_token = std::string("tok-") + d.name;
      out.push_back({std::move(config), d.accepted});
    }
    return out;
  }

  // A helper started for a test: its descriptor (-1 when none, and why) and, when known, its
  // process.
  struct Spawned {
    int fd = -1;
    pid_t pid = -1;
    std::string error;
  };

  // Starts each device's tunnel in a helper of its own from `spawn`, one after the other, each
  // with its table and its accepted network's route in place before the next starts.
  template <class Spawn>
  void start_one_by_one(const std::vector<RoutingDevice>& devices,
                        std::vector<std::unique_ptr<HelperClient>>& helpers, Spawn spawn) {
    for (const RoutingDevice& d : devices) {
      const Spawned spawned = spawn();
      ASSERT_GE(spawned.fd, 0) << spawned.error;
      helpers.push_back(std::make_unique<HelperClient>(spawned.fd));
      tunnel_link::Request start = request_of(tunnel_link::RequestKind::kStart, d.config);
      // Tables, routes and forwarding come from the peer list alone: without peer paths to
      // look for, the start does not wait out the probe of a server that has no responder.
      start.settings.relay_only = true;
      auto started = helpers.back()->call(start, 120s);
      ASSERT_TRUE(started) << started.error() << "\n" << helpers.back()->logs();
      ASSERT_TRUE(eventually([&] {
        const std::string tables = nat_tables(ns_);
        return static_cast<std::size_t>(std::count(tables.begin(), tables.end(), '\n')) ==
                   helpers.size() &&
               !tarnwick_test::capture(
                    fmt::format("ip -n {} route show {} proto 147", ns_, d.accepted))
                    .empty();
      })) << nat_tables(ns_)
          << helpers.back()->logs();
    }
  }

  tarnwick_test::NetnsLab lab_;
  tarnwick_test::TempDir dir_;
  std::string ns_;
  std::optional<tarnwick_test::CoordServer> server_;
};

TEST_F(HostJournalNetns, AKilledHelpersResolverFilesTableForwardingAndExitRoutesAreUndone) {
  ASSERT_TRUE(overlay_etc());
  ASSERT_EQ(ip_forward(ns_), "0\n");
  const TunnelConfig config = routing_peer();
  ASSERT_FALSE(HasFailure());
  // Someone else's objects of the same kinds: an IPv6 block, a host route, a table of the old
  // shared name. None of them goes.
  for (const char* command :
       {"ip -6 route add unreachable ::/1", "ip -6 route add unreachable 8000::/1",
        "ip route add 198.51.100.7/32 via 10.9.1.1", "nft add table ip tarnwick"}) {
    ASSERT_EQ(lab_.exec(ns_, command), 0) << command;
  }
  const std::string foreign = host_state(ns_);

  const fs::path journals = dir_ / "journal";
  tarnwick_test::NsIo in_ns(ns_);
  ASSERT_TRUE(in_ns.entered());
  const auto [first_fd, first_error] = spawn_helper(in_ns, journals);
  ASSERT_GE(first_fd, 0) << first_error;
  HelperClient first(first_fd);
  auto started = first.call(request_of(tunnel_link::RequestKind::kStart, config), 120s);
  ASSERT_TRUE(started) << started.error() << "\n" << first.logs();
  ASSERT_TRUE(eventually([&] { return routing_peer_up(ns_); })) << first.logs();
  ASSERT_TRUE(fs::exists("/etc/resolver/mesh"));

  const std::vector<pid_t> running = helpers_in(ns_);
  ASSERT_EQ(running.size(), 1u);
  ASSERT_TRUE(kill_and_reap(running[0]));
  // What the killed helper changed is all still there.
  EXPECT_TRUE(has_nat_table(ns_));
  EXPECT_EQ(ip_forward(ns_), "1\n");
  EXPECT_TRUE(fs::exists("/etc/resolver/mesh"));
  EXPECT_FALSE(server_host_route(ns_).empty());
  EXPECT_EQ(ipv6_halves(ns_), 2);
  EXPECT_EQ(folder_entries(journals).size(), 1u);

  // The next helper answers its first request only after the clean-up.
  const auto [second_fd, second_error] = spawn_helper(in_ns, journals);
  ASSERT_GE(second_fd, 0) << second_error;
  {
    HelperClient second(second_fd);
    auto answered = second.call(request_of(tunnel_link::RequestKind::kStatus), 60s);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_FALSE(has_nat_table(ns_));
    EXPECT_EQ(ip_forward(ns_), "0\n");
    EXPECT_FALSE(fs::exists("/etc/resolver/mesh"));
    EXPECT_FALSE(fs::exists("/etc/resolver"));  // the killed helper had made it
    EXPECT_EQ(server_host_route(ns_), "");
    EXPECT_EQ(ipv6_halves(ns_), 0);
    // Back to exactly what was there before the first start.
    EXPECT_EQ(host_state(ns_), foreign);
    const std::string logs = second.logs();
    const std::size_t undid =
        logs.find("[tarnwick] tunnel helper: undid what an ended helper had changed: ");
    ASSERT_NE(undid, std::string::npos) << logs;
    const std::string line = logs.substr(undid, logs.find('\n', undid) - undid);
    for (const char* change :
         {"nft table ip tarnwick_utun0", "host route 10.9.1.1 via 10.9.1.1 dev a-s",
          "IPv6 block ::/1", "IPv6 block 8000::/1", "resolver file /etc/resolver/mesh",
          "resolver directory /etc/resolver"}) {
      EXPECT_NE(line.find(change), std::string::npos) << change << " in " << line;
    }
    // Only the running helper's own journal is left.
    EXPECT_EQ(folder_entries(journals).size(), 1u);
  }
  // The second helper ends with the socket and, having changed nothing, leaves no journal.
  ASSERT_TRUE(eventually([&] { return helpers_in(ns_).empty(); }));
  EXPECT_TRUE(eventually([&] { return folder_entries(journals).empty(); }, 5s));
}

// A journal folder whose file system is full: the helper says so to the window (the status's
// warning, one log line), its tunnel still runs, and once there is room again the journal is
// written whole, so that a kill afterwards still leaves nothing behind.
class FullJournalFolder : public HostJournalNetns {
 protected:
  // `fill` leaves the mounted folder full, `make_room` ends that.
  void kill_after_room_is_back(const std::string& mount_options, const std::string& fill,
                               const std::string& make_room) {
    ASSERT_TRUE(overlay_etc());
    const TunnelConfig config = routing_peer();
    ASSERT_FALSE(HasFailure());
    const std::string before = host_state(ns_);
    const fs::path journals = dir_ / "journal";
    fs::create_directories(journals);
    ASSERT_EQ(::mount("tmpfs", journals.c_str(), "tmpfs", 0, mount_options.c_str()), 0)
        << std::strerror(errno);
    ASSERT_EQ(sh(fmt::format(fmt::runtime(fill), journals.string())), 0);

    tarnwick_test::NsIo in_ns(ns_);
    ASSERT_TRUE(in_ns.entered());
    const auto [fd, error] = spawn_helper(in_ns, journals);
    ASSERT_GE(fd, 0) << error;
    HelperClient helper(fd);
    auto started = helper.call(request_of(tunnel_link::RequestKind::kStart, config), 120s);
    ASSERT_TRUE(started) << started.error() << "\n" << helper.logs();
    ASSERT_TRUE(eventually([&] { return routing_peer_up(ns_); })) << helper.logs();
    const auto warning = [&] {
      auto status = helper.call(request_of(tunnel_link::RequestKind::kStatus), 30s);
      if (!status) return json::value(status.error());
      return json::parse(*status).as_object()["journal_warning"];
    };
    const std::string expected = fmt::format(
        "crash clean-up is off: cannot write the journal in {}: No space left on device",
        journals.string());
    EXPECT_EQ(warning(), json::value(expected));
    EXPECT_EQ(warning(), json::value(expected));
    const auto said = [&](const std::string& line) {
      const std::string logs = helper.logs();
      std::size_t count = 0;
      for (std::size_t at = logs.find(line); at != std::string::npos; at = logs.find(line, at + 1))
        ++count;
      return count;
    };
    EXPECT_EQ(said("[tarnwick] tunnel helper: " + expected), 1u) << helper.logs();

    ASSERT_EQ(sh(fmt::format(fmt::runtime(make_room), journals.string())), 0);
    EXPECT_EQ(warning(), json::value(nullptr));
    EXPECT_EQ(said("keeps its journal of host changes in " + journals.string() + " again"), 1u)
        << helper.logs();
    const std::vector<pid_t> running = helpers_in(ns_);
    ASSERT_EQ(running.size(), 1u);
    ASSERT_TRUE(kill_and_reap(running[0]));
    EXPECT_TRUE(has_nat_table(ns_));

    const auto [next_fd, next_error] = spawn_helper(in_ns, journals);
    ASSERT_GE(next_fd, 0) << next_error;
    HelperClient next(next_fd);
    ASSERT_TRUE(next.call(request_of(tunnel_link::RequestKind::kStatus), 60s));
    EXPECT_FALSE(has_nat_table(ns_));
    EXPECT_EQ(ip_forward(ns_), "0\n");
    EXPECT_FALSE(fs::exists("/etc/resolver/mesh"));
    EXPECT_EQ(host_state(ns_), before) << next.logs();
  }
};

TEST_F(FullJournalFolder, NoInodeLeft) {
  kill_after_room_is_back("size=1m,nr_inodes=1,mode=0700", "true",
                          "mount -o remount,nr_inodes=64 '{}'");
}

TEST_F(FullJournalFolder, NoBlockLeft) {
  kill_after_room_is_back("size=4k,mode=0700", "head -c 4096 /dev/zero > '{}/filler'",
                          "rm '{}/filler'");
}

// A member of the helper's group can write its journal folder. A journal naming objects that
// are not the program's (a veth's routes, host routes and an IPv6 block someone else made, a
// table of the old shared name, forwarding) or a running tunnel's (marked for a device that
// exists) changes none of them, and the helper still answers its first request at once.
TEST_F(HostJournalNetns, AForgedJournalUndoesNothingThatIsNotTheProgramsOwn) {
  const std::string srv = lab_.add();
  ASSERT_FALSE(srv.empty());
  ASSERT_TRUE(lab_.link(srv, "s-a", "10.9.1.1/24", ns_, "a-s", "10.9.1.2/24"));
  ASSERT_EQ(lab_.exec(ns_, "ip -6 addr add fd09::2/64 dev a-s nodad"), 0);
  const std::string index =
      tarnwick_test::capture(fmt::format("ip netns exec {} cat /sys/class/net/a-s/ifindex", ns_));
  const unsigned device_index = static_cast<unsigned>(std::stoul(index));
  // What others made, and what a running tunnel of the program made for the device a-s.
  for (const std::string& command : {
           std::string("ip route add 198.51.100.7/32 via 10.9.1.1 dev a-s"),
           std::string("ip route add 198.51.100.8/32 dev a-s"),
           std::string("ip -6 route add unreachable ::/1"),
           std::string("ip -6 route add unreachable 8000::/1"),
           fmt::format("ip route add 198.51.100.9/32 via 10.9.1.1 dev a-s proto 147 metric {}",
                       device_index),
           fmt::format("ip -6 route add unreachable ::/1 proto 147 metric {}", device_index),
       }) {
    ASSERT_EQ(lab_.exec(ns_, command), 0) << command;
  }
  std::ofstream(dir_ / "tables.nft")
      << "table ip tarnwick {\n\tchain postrouting {\n\t\ttype nat hook postrouting priority "
         "srcnat; policy accept;\n\t}\n}\n"
      << "table ip tarnwick_a-s {\n\tcomment \"ip_forward was 0\"\n}\n";
  ASSERT_EQ(lab_.exec(ns_, "nft -f " + (dir_ / "tables.nft").string()), 0);

  const std::string metric = std::to_string(device_index);
  const std::string device_routes =
      R"(+ {"kind":"device-route","network":"10.9.1.0/24","device":"a-s","index":)" + metric +
      "}\n" + R"(+ {"kind":"device-route","network":"fd09::/64","device":"a-s","index":)" + metric +
      "}\n";
  const std::string host_routes =
      R"(+ {"kind":"host-route","host":"198.51.100.7","device":"a-s","metric":4000,"gateway":"10.9.1.1"})"
      "\n"
      R"(+ {"kind":"host-route","host":"198.51.100.8","device":"a-s","metric":4000})"
      "\n"
      R"(+ {"kind":"host-route","host":"198.51.100.9","device":"a-s","metric":)" +
      metric + ",\"gateway\":\"10.9.1.1\"}\n";
  const std::string ipv6_halves = R"(+ {"kind":"ipv6-block","half":"::/1","metric":4000})"
                                  "\n"
                                  R"(+ {"kind":"ipv6-block","half":"8000::/1","metric":4000})"
                                  "\n"
                                  R"(+ {"kind":"ipv6-block","half":"::/1","metric":)" +
                                  metric + "}\n";
  const std::string tables = R"(+ {"kind":"nft-table","family":"ip","name":"tarnwick"})"
                             "\n"
                             R"(+ {"kind":"nft-table","family":"ip","name":"tarnwick_a-s"})"
                             "\n"
                             R"(+ {"kind":"nft-table","family":"ip","name":"tarnwick_gone0"})"
                             "\n";
  const struct {
    const char* name;
    std::string journal;
    const char* forwarding;
  } cases[] = {
      {"routes through a device", device_routes, "1"},
      {"host routes", host_routes, "1"},
      {"both IPv6 halves", ipv6_halves, "1"},
      {"nft tables", tables, "1"},
      {"ip-forward found 0",
       R"(+ {"kind":"ip-forward","found":0})"
       "\n",
       "1"},
      {"ip-forward found 1",
       R"(+ {"kind":"ip-forward","found":1})"
       "\n",
       "0"},
      {"every kind at once", device_routes + host_routes + ipv6_halves + tables, "1"},
  };

  const fs::path journals = dir_ / "journal";
  ASSERT_TRUE(prepare_journal_folder(journals));
  tarnwick_test::NsIo in_ns(ns_);
  ASSERT_TRUE(in_ns.entered());
  // Named after the namespace as a helper there names it; the pid of no helper.
  const std::string forged =
      in_ns.run([]() -> asio::awaitable<std::string> { co_return journal_file_name(99999); }());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(lab_.exec(ns_, fmt::format("sysctl -qw net.ipv4.ip_forward={}", c.forwarding)), 0);
    const std::string before = host_state(ns_);
    std::ofstream(journals / forged) << c.journal;
    const auto [fd, error] = spawn_helper(in_ns, journals);
    ASSERT_GE(fd, 0) << error;
    {
      HelperClient helper(fd);
      tunnel_link::Request status;
      status.kind = tunnel_link::RequestKind::kStatus;
      // At once: the undo is a few look-ups of its own tools, not a wait.
      auto answered = helper.call(status, kFirstAnswerLimit);
      EXPECT_TRUE(answered) << answered.error() << "\n" << helper.logs();
      EXPECT_EQ(host_state(ns_), before) << helper.logs();
      // Looked at, the journal is gone.
      EXPECT_FALSE(fs::exists(journals / forged)) << helper.logs();
    }
    ASSERT_TRUE(eventually([&] { return helpers_in(ns_).empty(); }));
  }
}

// Two helpers in one namespace, each a routing peer with a table, a route and forwarding on:
// one's stop leaves the other's alone, and the last stop sets forwarding back to what it was
// before either.
TEST_F(HostJournalNetns, TwoHelpersInOneNamespaceLeaveEachOthersTableRoutesAndForwarding) {
  const std::vector<RoutingDevice> devices = two_routing_devices();
  ASSERT_FALSE(HasFailure());

  const fs::path journals = dir_ / "journal";
  tarnwick_test::NsIo in_ns(ns_);
  ASSERT_TRUE(in_ns.entered());
  std::vector<std::unique_ptr<HelperClient>> helpers;
  start_one_by_one(devices, helpers, [&] {
    const auto [fd, error] = spawn_helper(in_ns, journals);
    return Spawned{fd, -1, error};
  });
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(nat_tables(ns_), "table ip tarnwick_utun0\ntable ip tarnwick_utun1\n");
  EXPECT_EQ(ip_forward(ns_), "1\n");
  // The second table copies the first's value, not the forwarding the first turned on.
  for (const char* table : {"tarnwick_utun0", "tarnwick_utun1"}) {
    EXPECT_NE(
        tarnwick_test::capture(fmt::format("ip netns exec {} nft list table ip {}", ns_, table))
            .find("comment \"ip_forward was 0, device index "),
        std::string::npos)
        << table;
  }
  const auto routes_of = [&](const char* device) {
    return tarnwick_test::capture(fmt::format("ip -n {} route show dev {} proto 147", ns_, device));
  };
  const std::string second_routes = routes_of("utun1");
  const std::string second_table =
      tarnwick_test::capture(fmt::format("ip netns exec {} nft list table ip tarnwick_utun1", ns_));
  ASSERT_NE(second_routes.find("10.63.0.0/24"), std::string::npos) << second_routes;

  tunnel_link::Request stop;
  stop.kind = tunnel_link::RequestKind::kStop;
  auto stopped = helpers[0]->call(stop, 60s);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, "null") << "everything of its own undone";
  EXPECT_EQ(nat_tables(ns_), "table ip tarnwick_utun1\n");
  EXPECT_EQ(
      tarnwick_test::capture(fmt::format("ip netns exec {} nft list table ip tarnwick_utun1", ns_)),
      second_table);
  EXPECT_EQ(routes_of("utun1"), second_routes);
  EXPECT_EQ(ip_forward(ns_), "1\n") << helpers[0]->logs();

  stopped = helpers[1]->call(stop, 60s);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(nat_tables(ns_), "");
  EXPECT_EQ(ip_forward(ns_), "0\n") << helpers[1]->logs();
  helpers.clear();
  ASSERT_TRUE(eventually([&] { return helpers_in(ns_).empty(); }));
}

// Containers that share the host's network and /run but each have a PID namespace of their
// own run helpers with the same process id. Each keeps a journal of its own: when one is
// killed and the other stops cleanly, the next helper still finds the killed one's journal
// and undoes its table and forwarding.
TEST_F(HostJournalNetns, HelpersWithTheSamePidInTwoPidNamespacesKeepTheirOwnJournals) {
  const std::vector<RoutingDevice> devices = two_routing_devices();
  ASSERT_FALSE(HasFailure());

  const fs::path journals = dir_ / "journal";
  tarnwick_test::NsIo in_ns(ns_);
  ASSERT_TRUE(in_ns.entered());
  std::vector<std::unique_ptr<HelperClient>> helpers;
  std::vector<pid_t> pids;
  start_one_by_one(devices, helpers, [&] {
    // From the namespace's thread, whose network namespace the helper's thread shares.
    const Spawned spawned = in_ns.run([&]() -> asio::awaitable<Spawned> {
      auto child = tarnwick_test::spawn_helper_in_own_pid_namespace(TARNWICK_HELPER, journals);
      if (!child) co_return Spawned{-1, -1, child.error()};
      ::close(child->stderr_fd);
      co_return Spawned{child->fd, child->pid, ""};
    }());
    if (spawned.pid > 0) pids.push_back(spawned.pid);
    return spawned;
  });
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(pids.size(), 2u);
  for (const pid_t pid : pids) ASSERT_EQ(tarnwick_test::pid_in_own_namespace(pid), 1) << pid;
  EXPECT_EQ(folder_entries(journals).size(), 2u) << fmt::format("{}", folder_entries(journals));
  EXPECT_EQ(nat_tables(ns_), "table ip tarnwick_utun0\ntable ip tarnwick_utun1\n");
  EXPECT_EQ(ip_forward(ns_), "1\n");

  ASSERT_TRUE(kill_and_reap(pids[0]));
  // The other one's stop undoes its own only; its clean end takes its own journal only.
  auto stopped = helpers[1]->call(request_of(tunnel_link::RequestKind::kStop), 60s);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(nat_tables(ns_), "table ip tarnwick_utun0\n");
  EXPECT_EQ(ip_forward(ns_), "1\n");
  helpers.clear();
  ASSERT_TRUE(eventually([&] { return helpers_in(ns_).empty(); }));
  EXPECT_EQ(folder_entries(journals).size(), 1u) << fmt::format("{}", folder_entries(journals));

  const auto [next_fd, next_error] = spawn_helper(in_ns, journals);
  ASSERT_GE(next_fd, 0) << next_error;
  {
    HelperClient next(next_fd);
    auto answered = next.call(request_of(tunnel_link::RequestKind::kStatus), 60s);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(nat_tables(ns_), "") << next.logs();
    EXPECT_EQ(ip_forward(ns_), "0\n") << next.logs();
    EXPECT_FALSE(fs::exists("/etc/resolver"));
  }
  ASSERT_TRUE(eventually([&] { return helpers_in(ns_).empty(); }));
  EXPECT_TRUE(eventually([&] { return folder_entries(journals).empty(); }, 5s))
      << fmt::format("{}", folder_entries(journals));
}

TEST_F(HostJournalNetns, AHangingHostCommandIsEndedAndTheTeardownGoesOn) {
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  start_logging_to([&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  const auto logged = [&](const std::string& line) {
    std::lock_guard lock(lines_mutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  const auto all_lines = [&] {
    std::lock_guard lock(lines_mutex);
    return fmt::format("{}", fmt::join(lines, "\n"));
  };

  tarnwick_test::NsIo in_ns(ns_);
  ASSERT_TRUE(in_ns.entered());
  const fs::path resolver = dir_ / "resolver";
  const fs::path journals = dir_ / "journal";
  ASSERT_TRUE(prepare_journal_folder(journals));
  // Opened in the namespace: a journal is named after the network namespace it is kept in.
  auto journal = in_ns.run([&]() -> asio::awaitable<std::shared_ptr<HostJournal>> {
    auto opened = HostJournal::open(journals, ::getpid());
    co_return opened ? *opened : nullptr;
  }());
  ASSERT_TRUE(journal);
  TunnelEnv env;
  env.pools = &in_ns.roles();
  env.resolver_dir = resolver;
  env.link_dns = false;
  env.host_changes = journal;

  crypto::X25519Key key{};
  crypto::random_bytes(key);
  TunnelConfig config;
  config.private_key_b64 = base64_encode(key);
  config.listen_port = 51831;
  config.tunnel_address = "10.77.0.5";
  config.tunnel_prefix = 16;
  AppState state;
  const std::string start_error = in_ns.run([&]() -> asio::awaitable<std::string> {
    auto started = co_await start_tunnel(state, config, AppSettings{}, env);
    co_return started ? std::string() : started.error();
  }());
  ASSERT_EQ(start_error, "");
  ASSERT_TRUE(eventually([&] { return fs::exists(resolver / "mesh"); }));
  // The device routes a network of its own for the mesh, as a peer list would make it.
  // Named outside the coroutine: g++ 12 refuses a braced list there.
  const std::vector<IpNetwork> routed{*parse_cidr(kRoutedNetwork)};
  in_ns.run([&]() -> asio::awaitable<void> {
    RunningTunnel& run = *state.tunnel;
    co_await run.table->own_routes.set(routed);
    co_await underlay::enable_routing_nat(run.underlay->host(), run.interface_name,
                                          run.underlay->tunnel_index(), run.mesh_prefix);
  }());
  ASSERT_TRUE(has_nat_table(ns_));
  ASSERT_EQ(ip_forward(ns_), "1\n");

  // From now on `nft delete` hangs; everything else reaches the real tool.
  ASSERT_EQ(
      sh(fmt::format("touch {0} && mount --bind /usr/sbin/nft {0}", (dir_ / "real-nft").string())),
      0);
  {
    std::ofstream script(dir_ / "nft");
    script << "#!/bin/sh\ncase \"$1\" in delete) exec sleep 60 ;; esac\nexec "
           << (dir_ / "real-nft").string() << " \"$@\"\n";
  }
  fs::permissions(dir_ / "nft", fs::perms::owner_all);
  ASSERT_EQ(sh(fmt::format("mount --bind {} /usr/sbin/nft", (dir_ / "nft").string())), 0);
  os_routes::set_command_time_limit(500ms);

  const std::vector<std::string> left = in_ns.run(stop_tunnel(state, env));
  os_routes::set_command_time_limit(os_routes::kCommandTimeLimit);
  EXPECT_TRUE(
      logged("[tarnwick] host command `/usr/sbin/nft delete table ip tarnwick_utun0` did not "
             "finish within 500 ms - ended it"))
      << all_lines();
  EXPECT_TRUE(
      logged("[tarnwick] failed to flush pf anchor 'tarnwick_utun0': did not finish within "
             "500 ms"))
      << all_lines();
  // The stop says so, for the page.
  EXPECT_EQ(left, std::vector<std::string>{"the NAT table could not be removed: did not finish "
                                           "within 500 ms"});
  // Forwarding went back (from the table's comment) before the table was to go, and the steps
  // after it still ran.
  EXPECT_EQ(ip_forward(ns_), "0\n");
  EXPECT_FALSE(fs::exists(resolver / "mesh"));
  EXPECT_FALSE(state.tunnel);
  // The table the hung command could not delete is still held by the journal.
  EXPECT_TRUE(has_nat_table(ns_));
  EXPECT_EQ(journal->outstanding(), 1u);

  // The next helper, with a tool that answers again, removes it.
  ASSERT_EQ(sh("umount /usr/sbin/nft"), 0);
  journal->close();
  const auto host = underlay::system_host_network(in_ns.roles().host_network);
  in_ns.run(undo_ended_journals(journals, *host, resolver, {}));
  EXPECT_FALSE(has_nat_table(ns_));
  EXPECT_TRUE(folder_entries(journals).empty());
}

// Whether the process has ended (gone, or a zombie nobody has reaped yet).
bool process_ended(pid_t pid) {
  const auto stat = tarnwick_test::read_proc_stat(fmt::format("/proc/{}/stat", pid));
  return !stat || stat->state == 'Z';
}

std::string status_of(HelperClient& helper) {
  auto answered = helper.call(request_of(tunnel_link::RequestKind::kStatus), 30s);
  return answered ? std::string() : answered.error();
}

// A journal that is a FIFO, or 2 MiB of garbage, holds the next helper for no time and changes
// nothing on the host: the FIFO is passed over; the garbage is read only up to its bound, its
// refusals counted rather than each logged, and what lies beyond the bound is never acted on.
TEST_F(HostJournalNetns, AFifoOrAGarbageJournalHoldsTheNextHelperForNoTimeAndChangesNothing) {
  ASSERT_TRUE(overlay_etc());
  // What someone else set up: a veth with its subnet, a host route, both IPv6 halves, a
  // table and forwarding on.
  const std::string other = lab_.add();
  ASSERT_TRUE(lab_.link(other, "o-a", "10.9.2.1/24", ns_, "a-o", "10.9.2.2/24"));
  ASSERT_EQ(lab_.exec(ns_,
                      "ip route add 10.9.3.7/32 via 10.9.2.1 && ip -6 route add unreachable ::/1 "
                      "&& ip -6 route add unreachable 8000::/1 && nft add table ip tarnwick && "
                      "echo 1 > /proc/sys/net/ipv4/ip_forward"),
            0);
  // Two resolver files that carry the program's marker.
  fs::create_directories("/etc/resolver");
  const std::string marked = std::string(kResolverMarker) + "\nnameserver 10.77.0.1\n";
  std::ofstream("/etc/resolver/within.example") << marked;
  std::ofstream("/etc/resolver/beyond.example") << marked;

  const fs::path journals = dir_ / "journal";
  ASSERT_TRUE(prepare_journal_folder(journals));
  const std::uint64_t inode = namespace_inode(ns_);
  ASSERT_NE(inode, 0u);
  const fs::path fifo = journals / fmt::format("helper-{}-99999.journal", inode);
  const fs::path garbage = journals / fmt::format("helper-{}-99998.journal", inode);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    std::ofstream out(garbage, std::ios::binary);
    out << R"(+ {"kind":"resolver-file","dir":"/etc/resolver","name":"within.example"})"
        << "\n";
    std::string line(63, ' ');
    std::uint32_t seed = 12345;
    for (std::size_t written = 0; written < 2 * 1024 * 1024; written += line.size() + 1) {
      for (char& c : line) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(0x20 + (seed >> 24) % 0x5f);
      }
      out << line << "\n";
    }
    // Past the bound: never read, so neither acted on.
    out << R"(+ {"kind":"ip-forward","found":0})"
        << "\n"
        << R"(+ {"kind":"resolver-file","dir":"/etc/resolver","name":"beyond.example"})"
        << "\n";
  }
  ASSERT_GT(fs::file_size(garbage), 2u * 1024 * 1024);
  const std::string before = host_state(ns_);

  tarnwick_test::NsIo in_ns(ns_);
  ASSERT_TRUE(in_ns.entered());
  const auto begun = std::chrono::steady_clock::now();
  const auto [fd, error] = spawn_helper(in_ns, journals);
  ASSERT_GE(fd, 0) << error;
  {
    HelperClient helper(fd);
    ASSERT_EQ(status_of(helper), "");
    // Well within a second on an idle machine; the margin is for a loaded one. A FIFO held
    // the helper for good, and the garbage's refusals are counted below.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, kFirstAnswerLimit);
    EXPECT_EQ(host_state(ns_), before);
    EXPECT_FALSE(fs::exists("/etc/resolver/within.example"));
    EXPECT_TRUE(fs::exists("/etc/resolver/beyond.example"));
    EXPECT_TRUE(fs::exists(fifo));
    EXPECT_FALSE(fs::exists(garbage));
    const std::string logs = helper.logs();
    std::size_t refused = 0;
    for (std::size_t at = 0;
         (at = logs.find("[tarnwick] tunnel helper: ignored a line of ", at)) != std::string::npos;
         ++at) {
      ++refused;
    }
    EXPECT_EQ(refused, kMaxRefusedShown) << logs.substr(0, 2000);
    EXPECT_NE(logs.find("[tarnwick] tunnel helper: read only the first 1 MiB of " +
                        garbage.string() + "; the rest is left unread"),
              std::string::npos);
    const std::size_t more = logs.find("[tarnwick] tunnel helper: ignored ");
    EXPECT_NE(logs.find(" more lines of " + garbage.string() + " it cannot undo"),
              std::string::npos)
        << logs.substr(more, 300);
  }
  EXPECT_TRUE(eventually([&] { return helpers_in(ns_).empty(); }));
}

// Gives up CAP_SYS_PTRACE: root without it may not look into another user's process.
bool drop_ptrace_capability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_PTRACE / 32].effective &= ~(1u << (CAP_SYS_PTRACE % 32));
  data[CAP_SYS_PTRACE / 32].permitted &= ~(1u << (CAP_SYS_PTRACE % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Run as the first process of a pid namespace of its own, with its own /proc, so that every
// process the clean-up looks at is one the test made (a machine's own may be closed to root,
// as in a sandbox). Makes a namespace that only a process of its own holds, then undoes the
// journals in `journals` from inside `ns` twice: while another user's process runs that it
// may not look into, and after that process has gone. Its lines go to `out`; 0 when it
// could do all that. It tells `made` once its own namespace exists and waits for a byte on
// `go` before undoing: the test makes its gone namespaces only then, since a new namespace
// takes the lowest free number and would otherwise take a gone one's.
int undo_in_pid_namespace(const std::string& ns, const fs::path& journals, const fs::path& out,
                          int made, int go) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 20;
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return 21;
  const int ns_fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns_fd < 0 || ::setns(ns_fd, CLONE_NEWNET) != 0) return 22;
  ::close(ns_fd);
  std::ofstream lines(out);
  // First, so that the processes made here hold no capability the clean-up lacks (one that
  // does is closed to it).
  if (!drop_ptrace_capability()) return 27;

  int ready[2];
  if (::pipe(ready) != 0) return 23;
  const pid_t holder = ::fork();
  if (holder == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  if (holder < 0 || ::read(ready[0], &byte, 1) != 1) return 24;
  struct stat held {};
  if (::stat(fmt::format("/proc/{}/ns/net", holder).c_str(), &held) != 0) return 25;
  const fs::path by_process = journals / fmt::format("helper-{}-4242.journal", held.st_ino);
  std::ofstream(by_process) << R"(+ {"kind":"ip-forward","found":0})"
                            << "\n";
  lines << "held by a process: " << by_process.string() << "\n";
  if (::write(made, "x", 1) != 1 || ::read(go, &byte, 1) != 1) return 28;

  const pid_t stranger = ::fork();
  if (stranger == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  if (stranger < 0 || ::read(ready[0], &byte, 1) != 1) return 26;

  runtime::BlockingPool pool(1);
  const auto host = underlay::system_host_network(pool);
  const auto undo = [&](const char* when) {
    asio::io_context io;
    tarnwick_test::run_to_end(
        io, undo_ended_journals(journals, *host, journals / "resolver", [&](std::string_view line) {
          lines << when << ": " << line << "\n";
        }));
  };
  undo("with a stranger");
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
  undo("alone");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  return 0;
}

// A journal names its namespace by inode; one whose namespace nothing holds any longer (no
// process, thread, descriptor or mount) is removed, while one whose namespace lives, or whose
// helper still runs, stays, and so does every one while a process that might hold a
// namespace cannot be looked into. Nothing of them is undone: they are not this namespace's.
TEST_F(HostJournalNetns, AJournalOfANamespaceThatIsGoneIsRemovedAndOneOfALiveOneStays) {
  const fs::path journals = dir_ / "journal";
  ASSERT_TRUE(prepare_journal_folder(journals));
  // Held by the mount `ip netns add` made.
  const std::uint64_t mounted = namespace_inode(lab_.add());
  // Held by a descriptor only (the clean-up's process inherits it).
  const std::string by_fd_name = lab_.add();
  const std::uint64_t by_fd = namespace_inode(by_fd_name);
  const int held = ::open(("/run/netns/" + by_fd_name).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);

  int made[2];
  int go[2];
  ASSERT_EQ(::pipe(made), 0);
  ASSERT_EQ(::pipe(go), 0);
  const fs::path out = dir_ / "lines";
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(10);
    const pid_t first = ::fork();
    if (first == 0) ::_exit(undo_in_pid_namespace(ns_, journals, out, made[1], go[0]));
    int status = 0;
    if (first < 0 || ::waitpid(first, &status, 0) != first) ::_exit(11);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 12);
  }
  ::close(made[1]);
  ::close(go[0]);
  char byte = 0;
  const bool holder_made = ::read(made[0], &byte, 1) == 1;
  ::close(made[0]);

  // Gone: nothing holds them. Both made before either goes, since a new namespace may take
  // the number of one that went.
  const std::string gone_name = lab_.add();
  const std::string gone_locked_name = lab_.add();
  const std::uint64_t gone = namespace_inode(gone_name);
  const std::uint64_t gone_locked = namespace_inode(gone_locked_name);
  ASSERT_EQ(sh(fmt::format("ip netns del {} && ip netns del {} && ip netns del {}", by_fd_name,
                           gone_name, gone_locked_name)),
            0);

  const auto journal = [&](std::uint64_t inode) {
    const fs::path path = journals / fmt::format("helper-{}-4242.journal", inode);
    std::ofstream(path) << R"(+ {"kind":"ip-forward","found":0})"
                        << "\n";
    return path;
  };
  const fs::path by_mount_journal = journal(mounted);
  const fs::path by_fd_journal = journal(by_fd);
  const fs::path gone_journal = journal(gone);
  const fs::path locked_journal = journal(gone_locked);
  // Its helper still runs.
  const int lock = ::open(locked_journal.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const std::string before = host_state(ns_);

  const bool went = holder_made && ::write(go[1], "x", 1) == 1;
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  ::close(lock);
  ::close(held);
  ASSERT_TRUE(holder_made && went);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Tests that run beside this one make namespaces too, and one of them may have taken the
  // gone namespace's number while the clean-up ran: then that journal rightly stayed.
  for (const auto& entry : fs::directory_iterator("/run/netns")) {
    struct stat other {};
    if (::stat(entry.path().c_str(), &other) == 0 && other.st_ino == gone) {
      GTEST_SKIP() << "another namespace took the number of the gone one meanwhile";
    }
  }

  const std::string lines = tarnwick_test::read_file(out);
  const std::string process_line = "held by a process: ";
  ASSERT_EQ(lines.rfind(process_line, 0), 0u) << lines;
  const fs::path by_process_journal =
      lines.substr(process_line.size(), lines.find('\n') - process_line.size());
  EXPECT_EQ(lines, process_line + by_process_journal.string() + "\n" +
                       "alone: [tarnwick] tunnel helper: removed " + gone_journal.string() +
                       ", the journal of an ended helper in a network namespace that no longer "
                       "exists\n");
  const struct {
    const char* name;
    fs::path path;
    bool stays;
  } cases[] = {
      {"held by a mount", by_mount_journal, true},
      {"held by a descriptor", by_fd_journal, true},
      {"held by a process", by_process_journal, true},
      {"gone", gone_journal, false},
      {"gone, its helper still runs", locked_journal, true},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), c.stays) << c.name;
  EXPECT_EQ(host_state(ns_), before);
}

// A host command a helper started never runs after that helper was killed: `nft` held by a
// stub in the stop's teardown is ended with the helper, and does not go on to change the host
// under the next one. That next helper undoes what the killed one left, runs the tunnel
// again, and its clean stop leaves no journal, though the resolver folder could not be made.
TEST_F(HostJournalNetns, AHostCommandNeverRunsAfterItsHelperIsKilledAndACleanRunLeavesNoJournal) {
  ASSERT_TRUE(overlay_etc());
  ASSERT_EQ(sh("mount -o remount,ro /etc"), 0);
  const TunnelConfig config = routing_peer();
  ASSERT_FALSE(HasFailure());
  const auto up = [&] { return routing_peer_up(ns_); };
  const tunnel_link::Request start = request_of(tunnel_link::RequestKind::kStart, config);
  const tunnel_link::Request stop = request_of(tunnel_link::RequestKind::kStop);

  const fs::path journals = dir_ / "journal";
  tarnwick_test::NsIo in_ns(ns_);
  ASSERT_TRUE(in_ns.entered());
  const auto [first_fd, first_error] = spawn_helper(in_ns, journals);
  ASSERT_GE(first_fd, 0) << first_error;
  {
    HelperClient first(first_fd);
    auto started = first.call(start, 120s);
    ASSERT_TRUE(started) << started.error() << "\n" << first.logs();
    ASSERT_TRUE(eventually(up)) << first.logs();

    // From now on every `nft` waits 4 s before it goes on, and says when it does.
    const fs::path real = dir_ / "real-nft";
    const fs::path began = dir_ / "stub-began";
    const fs::path went_on = dir_ / "stub-went-on";
    ASSERT_EQ(sh(fmt::format("touch {0} && mount --bind /usr/sbin/nft {0}", real.string())), 0);
    {
      std::ofstream script(dir_ / "nft");
      script << "#!/usr/bin/python3\nimport os, sys, time\n"
             << "open('" << began.string() << ".new', 'w').write(str(os.getpid()))\n"
             << "os.rename('" << began.string() << ".new', '" << began.string() << "')\n"
             << "time.sleep(4)\n"
             << "open('" << went_on.string() << "', 'w').write(' '.join(sys.argv))\n"
             << "os.execv('" << real.string() << "', ['nft'] + sys.argv[1:])\n";
    }
    fs::permissions(dir_ / "nft", fs::perms::owner_all);
    ASSERT_EQ(sh(fmt::format("mount --bind {} /usr/sbin/nft", (dir_ / "nft").string())), 0);

    first.send(stop);
    ASSERT_TRUE(eventually([&] { return fs::exists(began); })) << first.logs();
    const auto stub_began = std::chrono::steady_clock::now();
    pid_t stub = 0;
    std::ifstream(began) >> stub;
    ASSERT_GT(stub, 0);
    const std::vector<pid_t> running = helpers_in(ns_);
    ASSERT_EQ(running.size(), 1u);
    ASSERT_TRUE(kill_and_reap(running[0]));
    EXPECT_TRUE(eventually([&] { return process_ended(stub); }, 2s));
    std::this_thread::sleep_until(stub_began + 6s);
    EXPECT_FALSE(fs::exists(went_on)) << tarnwick_test::read_file(went_on);
    EXPECT_TRUE(process_ended(stub));
    ASSERT_EQ(sh("umount /usr/sbin/nft"), 0);
  }
  EXPECT_EQ(folder_entries(journals).size(), 1u);

  const auto [second_fd, second_error] = spawn_helper(in_ns, journals);
  ASSERT_GE(second_fd, 0) << second_error;
  {
    HelperClient second(second_fd);
    auto started = second.call(start, 120s);
    ASSERT_TRUE(started) << started.error() << "\n" << second.logs();
    ASSERT_TRUE(eventually(up)) << second.logs();
    auto stopped = second.call(stop, 60s);
    ASSERT_TRUE(stopped) << stopped.error() << "\n" << second.logs();
    EXPECT_FALSE(has_nat_table(ns_));
    EXPECT_EQ(ip_forward(ns_), "0\n");
    const std::string logs = second.logs();
    EXPECT_NE(logs.find("[tarnwick] failed to create /etc/resolver: "), std::string::npos) << logs;
  }
  ASSERT_TRUE(eventually([&] { return helpers_in(ns_).empty(); }));
  EXPECT_TRUE(folder_entries(journals).empty());
}

// The lines of a journal file that name a change.
std::size_t journal_lines(const fs::path& path) {
  const std::string text = tarnwick_test::read_file(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Two members of the helper's group, each with a journal folder of their own, in one namespace.
// A's routing peer is killed and leaves its table behind; B's tunnel then takes the device name
// utun0 and routes both IPv6 halves into it, through peer routes with the kernel's default
// metric, 1024. A's next helper undoes A's journals, among them a forged one naming B's routes
// as an IPv6 block of metric 1024 or of B's device index, and a table of B's device: nothing of
// B's tunnel changes, while the table A's dead helper left under the name goes, and forwarding,
// on before A's tunnel and turned off by an administrator since, stays off. A table of the name
// that B's live tunnel holds stays too.
TEST_F(HostJournalNetns, AForgedJournalLeavesAnotherMembersTunnelAndAReusedNameKeepsNoLeftover) {
  ASSERT_TRUE(overlay_etc());
  const std::string srv = lab_.add();
  ASSERT_FALSE(srv.empty());
  ASSERT_TRUE(lab_.link(srv, "s-a", "10.9.1.1/24", ns_, "a-s", "10.9.1.2/24"));
  ASSERT_EQ(lab_.exec(ns_, "ip route add default via 10.9.1.1"), 0);

  const auto entry = [](const tarnwick_test::Keys& keys, const char* name, const char* address,
                        int port, json::array routes) {
    return json::object{
        {"public_key_b64", keys.pub},  {"device_name", name},
        {"tunnel_ip", address},        {"lan_endpoint", fmt::format("10.9.1.2:{}", port)},
        {"port_rules", json::array{}}, {"advertised_routes", std::move(routes)}};
  };
  const auto route = [](const char* cidr) {
    return json::object{{"cidr", cidr}, {"is_exit_node", false}};
  };
  const tarnwick_test::Keys a_keys = tarnwick_test::new_keys();
  const tarnwick_test::Keys b_keys = tarnwick_test::new_keys();
  const json::object a_own = entry(a_keys, "a", "10.77.0.1", 51851, {route(kRoutedNetwork)});
  const json::object b_own = entry(b_keys, "b", "10.77.0.2", 51852, {});
  const json::object halves = entry(tarnwick_test::new_keys(), "v6", "10.77.0.9", 51859,
                                    {route("::/1"), route("8000::/1")});
  const json::array devices{
      {{"name", "a"},
       {"token", "tok-a"},
       {"public_key_b64", a_keys.pub},
       {"on_hello", json::array{{{"type", "peer_list"}, {"peers", json::array{a_own}}}}}},
      {{"name", "b"},
       {"token", "tok-b"},
       {"public_key_b64", b_keys.pub},
       {"on_hello", json::array{{{"type", "peer_list"}, {"peers", json::array{b_own, halves}}}}}}};
  tarnwick_test::CoordServer::Options server_options;
  server_options.devices_json = json::serialize(devices);
  server_options.work_dir = dir_.path().string();
  server_options.netns = srv;
  server_options.host = kServerAddress;
  server_options.port = kServerPort;
  tarnwick_test::CoordServer server(server_options);
  const auto config_of = [&](const tarnwick_test::Keys& keys, const char* name, const char* address,
                             int port) {
    TunnelConfig config;
    config.private_key_b64 = keys.priv;
    config.listen_port = static_cast<std::uint16_t>(port);
    config.tunnel_address = address;
    config.tunnel_prefix = 16;
    config.server_url = server.server_url();
    config.device_id = name;
    config.device_token = std::string("tok-") + name;
    return config;
  };
  const auto index_of = [&](const char* device) -> unsigned {
    const std::string text = tarnwick_test::capture(
        fmt::format("ip netns exec {} cat /sys/class/net/{}/ifindex 2>/dev/null", ns_, device));
    return text.empty() ? 0u : static_cast<unsigned>(std::stoul(text));
  };
  const auto table_listing = [&] {
    return tarnwick_test::capture(
        fmt::format("ip netns exec {} nft list table ip tarnwick_utun0 2>/dev/null", ns_));
  };

  const fs::path journals_a = dir_ / "journal-a";
  const fs::path journals_b = dir_ / "journal-b";
  tarnwick_test::NsIo in_ns(ns_);
  ASSERT_TRUE(in_ns.entered());
  // Forwarding is on before either tunnel.
  ASSERT_EQ(lab_.exec(ns_, "sysctl -qw net.ipv4.ip_forward=1"), 0);

  // A's routing peer makes its table on utun0, and is killed.
  unsigned a_index = 0;
  {
    const auto [fd, error] = spawn_helper(in_ns, journals_a);
    ASSERT_GE(fd, 0) << error;
    HelperClient a(fd);
    auto started = a.call(
        request_of(tunnel_link::RequestKind::kStart, config_of(a_keys, "a", "10.77.0.1", 51851)),
        120s);
    ASSERT_TRUE(started) << started.error() << "\n" << a.logs();
    ASSERT_TRUE(eventually([&] { return has_nat_table(ns_); })) << a.logs();
    a_index = index_of("utun0");
    ASSERT_NE(a_index, 0u);
    EXPECT_NE(
        table_listing().find(fmt::format("comment \"ip_forward was 1, device index {}\"", a_index)),
        std::string::npos)
        << table_listing();
    const std::vector<pid_t> running = helpers_in(ns_);
    ASSERT_EQ(running.size(), 1u);
    ASSERT_TRUE(kill_and_reap(running[0]));
  }
  ASSERT_TRUE(has_nat_table(ns_));
  // An administrator turns forwarding off meanwhile.
  ASSERT_EQ(lab_.exec(ns_, "sysctl -qw net.ipv4.ip_forward=0"), 0);

  // B's tunnel takes the name utun0 and routes both IPv6 halves into it.
  const auto [b_fd, b_error] = spawn_helper(in_ns, journals_b);
  ASSERT_GE(b_fd, 0) << b_error;
  HelperClient b(b_fd);
  auto b_started = b.call(
      request_of(tunnel_link::RequestKind::kStart, config_of(b_keys, "b", "10.77.0.2", 51852)),
      120s);
  ASSERT_TRUE(b_started) << b_started.error() << "\n" << b.logs();
  const auto b_routes = [&] {
    return tarnwick_test::capture(fmt::format("ip -n {} -6 route show dev utun0 2>/dev/null", ns_));
  };
  ASSERT_TRUE(eventually([&] {
    const std::string routes = b_routes();
    return routes.find("::/1 proto 147 metric 1024") != std::string::npos &&
           routes.find("8000::/1 proto 147 metric 1024") != std::string::npos;
  })) << b_routes()
      << b.logs();
  const unsigned b_index = index_of("utun0");
  ASSERT_NE(b_index, 0u);
  ASSERT_NE(b_index, a_index);
  const std::string b_before =
      b_routes() + tarnwick_test::capture(fmt::format("ip -n {} route show dev utun0", ns_));

  // A forged journal in A's folder names B's routes and a table of B's device.
  const std::uint64_t inode = namespace_inode(ns_);
  const auto forge = [&](int pid, const std::string& text) {
    std::ofstream(journals_a / fmt::format("helper-{}-{}.journal", inode, pid)) << text;
  };
  std::string forged;
  for (const unsigned metric : {1024u, b_index}) {
    for (const char* half : {"::/1", "8000::/1"}) {
      forged +=
          fmt::format(R"(+ {{"kind":"ipv6-block","half":"{}","metric":{}}})", half, metric) + "\n";
    }
  }
  forged +=
      fmt::format(R"(+ {{"kind":"nft-table","family":"ip","name":"tarnwick_utun0","index":{}}})",
                  b_index) +
      "\n";
  forge(99999, forged);

  const auto undo_by_next_helper_of_a = [&] {
    const auto [fd, error] = spawn_helper(in_ns, journals_a);
    EXPECT_GE(fd, 0) << error;
    HelperClient a(fd);
    EXPECT_EQ(status_of(a), "");
    return a.logs();
  };
  {
    const std::string logs = undo_by_next_helper_of_a();
    EXPECT_EQ(
        b_routes() + tarnwick_test::capture(fmt::format("ip -n {} route show dev utun0", ns_)),
        b_before)
        << logs;
    // The table A's dead helper left under the name B's device took since is gone, and
    // forwarding stays as the administrator set it.
    EXPECT_FALSE(has_nat_table(ns_)) << logs;
    EXPECT_EQ(ip_forward(ns_), "0\n");
    EXPECT_NE(logs.find("[tarnwick] tunnel helper: undid what an ended helper had changed: nft "
                        "table ip tarnwick_utun0"),
              std::string::npos)
        << logs;
  }
  // Both of A's ended journals were settled and went, and so did the journal of A's helper
  // that undid them, which changed nothing itself.
  ASSERT_TRUE(eventually([&] { return helpers_in(ns_).size() == 1; }));
  EXPECT_TRUE(eventually([&] { return folder_entries(journals_a).empty(); }, 5s));

  // B's live table of the name (as its routing peer would make it) outlives lines of A's dead
  // tunnel, of B's device and of the previous version.
  std::ofstream(dir_ / "b-table.nft") << fmt::format(
      "table ip tarnwick_utun0 {{\n\tcomment \"ip_forward was 0, device index {}\"\n}}\n", b_index);
  ASSERT_EQ(lab_.exec(ns_, "nft -f " + (dir_ / "b-table.nft").string()), 0);
  const std::string b_table = table_listing();
  forge(99998,
        fmt::format(R"(+ {{"kind":"nft-table","family":"ip","name":"tarnwick_utun0","index":{}}})"
                    "\n"
                    R"(+ {{"kind":"nft-table","family":"ip","name":"tarnwick_utun0","index":{}}})"
                    "\n"
                    R"(+ {{"kind":"nft-table","family":"ip","name":"tarnwick_utun0"}})"
                    "\n",
                    a_index, b_index));
  {
    const std::string logs = undo_by_next_helper_of_a();
    EXPECT_EQ(table_listing(), b_table) << logs;
  }
  ASSERT_TRUE(eventually([&] { return helpers_in(ns_).size() == 1; }));
  EXPECT_TRUE(eventually([&] { return folder_entries(journals_a).empty(); }, 5s));
  const auto b_status = b.call(request_of(tunnel_link::RequestKind::kStatus), 30s);
  ASSERT_TRUE(b_status) << b_status.error();
  EXPECT_NE(b_status->find("\"running\":true"), std::string::npos) << *b_status;
  ASSERT_EQ(lab_.exec(ns_, "nft delete table ip tarnwick_utun0"), 0);
}

// A journal of 1 MiB, each line a host route that must be looked for with a command of its own,
// holds the next helper's first answer only up to the undo's bounds; what is left stays in
// it. A helper whose program is gone before it got to the journal undoes none of it.
TEST_F(HostJournalNetns, ABigJournalIsUndoneWithinItsBoundAndNotAtAllOnceTheProgramIsGone) {
  const fs::path journals = dir_ / "journal";
  ASSERT_TRUE(prepare_journal_folder(journals));
  const fs::path big = journals / fmt::format("helper-{}-99999.journal", namespace_inode(ns_));
  {
    std::ofstream out(big);
    std::size_t written = 0;
    for (unsigned i = 0; written + 100 < kMaxJournalRead; ++i) {
      const std::string line =
          fmt::format(
              R"(+ {{"kind":"host-route","host":"198.18.{}.{}","device":"lo","metric":4000}})",
              i / 256, i % 256) +
          "\n";
      out << line;
      written += line.size();
    }
  }
  const std::size_t lines = journal_lines(big);
  ASSERT_GT(lines, 10000u);

  tarnwick_test::NsIo in_ns(ns_);
  ASSERT_TRUE(in_ns.entered());
  const auto begun = std::chrono::steady_clock::now();
  std::size_t left = 0;
  {
    const auto [fd, error] = spawn_helper(in_ns, journals);
    ASSERT_GE(fd, 0) << error;
    HelperClient helper(fd);
    ASSERT_EQ(status_of(helper), "");
    // A command per line: without the bound, minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, kUndoTimeLimit + kFirstAnswerLimit);
    left = journal_lines(big);
    EXPECT_LT(left, lines);
    EXPECT_GT(left, 0u);
    // Whichever bound comes first: on a fast machine the helper gets through its count of
    // changes within the time.
    const std::string logs = helper.logs();
    const auto stopped_at = [&](std::string_view bound) {
      return logs.find(fmt::format("[tarnwick] tunnel helper: stopped undoing {} at its bound "
                                   "of {}; {} changes left in it for the next helper",
                                   big.string(), bound, left)) != std::string::npos;
    };
    EXPECT_TRUE(stopped_at("3000 ms") || stopped_at(fmt::format("{} changes", kMaxUndoChanges)))
        << logs.substr(0, 2000);
  }
  ASSERT_TRUE(eventually([&] { return helpers_in(ns_).empty(); }));

  // The program closes its end before the helper gets to the journal: nothing is undone (one
  // command at most, had the close come just after the helper looked), and the helper ends.
  {
    const auto [fd, error] = spawn_helper(in_ns, journals);
    ASSERT_GE(fd, 0) << error;
    ::close(fd);
  }
  ASSERT_TRUE(eventually([&] { return helpers_in(ns_).empty(); }, 10s));
  EXPECT_GE(journal_lines(big) + 1, left);
}

}  // namespace
}  // namespace tarnwick_core::tunnel
