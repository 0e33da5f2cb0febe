// Nothing a dead helper changed outlives it, for real: the tunnel helper program runs a tunnel
// in a network namespace this test makes, gets its peer list from the coordination double
// (its own routed network turns the address translation and forwarding on, a peer's exit
// node pins the server's host route and blocks IPv6), and is killed with SIGKILL; the next
// helper undoes what the first left before it answers anything. And
// a host command that hangs in a teardown is ended at its limit while the teardown goes on.
//
// The test runs in a mount namespace of its own, so that /etc (where the helper writes its
// resolver files) and the host's tools can be stood in for without touching the machine:
// /etc is an overlay whose changes land in the test's folder, and a hanging `nft` is a script
// mounted over the real one.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json.hpp>

#include "config/log.hpp"
#include "crypto/random.hpp"
#include "os_routes/command.hpp"
#include "support/coord_server.hpp"
#include "support/netns.hpp"
#include "support/netns_lab.hpp"
#include "support/ns_io.hpp"
#include "support/proc_stat.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/host_journal.hpp"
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

bool in_namespace(const std::string& ns, const std::string& command) {
  return sh(fmt::format("ip netns exec {} {} >/dev/null 2>&1", ns, command)) == 0;
}

std::string ip_forward(const std::string& ns) {
  return tarnwick_test::capture(
      fmt::format("ip netns exec {} cat /proc/sys/net/ipv4/ip_forward", ns));
}

bool has_nat_table(const std::string& ns) {
  return in_namespace(ns, "nft list table ip tarnwick");
}

// The exit node's host route for the server, as `ip route` prints it ("" for none).
std::string server_host_route(const std::string& ns) {
  return tarnwick_test::capture(fmt::format("ip -n {} route show {}/32", ns, kServerAddress));
}

bool ipv6_blocked(const std::string& ns) {
  return tarnwick_test::capture(fmt::format("ip -n {} -6 route show", ns))
             .find("unreachable ::/1") != std::string::npos;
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

class HostJournalNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_NETNS();
    ASSERT_TRUE(enter_private_mounts());
    ns_ = lab_.add();
    ASSERT_FALSE(ns_.empty());
  }

  tarnwick_test::NetnsLab lab_;
  tarnwick_test::TempDir dir_;
  std::string ns_;
};

TEST_F(HostJournalNetns, AKilledHelpersResolverFilesTableForwardingAndExitRoutesAreUndone) {
  // /etc as an overlay: the helper's resolver files land in the test's folder.
  fs::create_directories(dir_ / "upper");
  fs::create_directories(dir_ / "work");
  const std::string options = fmt::format("lowerdir=/etc,upperdir={},workdir={}",
                                          (dir_ / "upper").string(), (dir_ / "work").string());
  ASSERT_EQ(::mount("overlay", "/etc", "overlay", 0, options.c_str()), 0) << std::strerror(errno);
  // Whatever the machine has there is hidden (removed in the overlay only): the helper makes
  // the folder as on a machine that never had one.
  std::error_code hidden;
  fs::remove_all("/etc/resolver", hidden);
  ASSERT_FALSE(fs::exists("/etc/resolver")) << hidden.message();

  const std::string srv = lab_.add();
  ASSERT_FALSE(srv.empty());
  ASSERT_TRUE(lab_.link(srv, "s-a", "10.9.1.1/24", ns_, "a-s", "10.9.1.2/24"));
  // The physical default route the exit node keeps the server on.
  ASSERT_EQ(lab_.exec(ns_, "ip route add default via 10.9.1.1"), 0);
  ASSERT_EQ(ip_forward(ns_), "0\n");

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
  tarnwick_test::CoordServer server(server_options);

  TunnelConfig config;
  config.private_key_b64 = keys.priv;
  config.listen_port = 51821;
  config.tunnel_address = "10.77.0.1";
  config.tunnel_prefix = 16;
  config.server_url = server.server_url();
  config.device_id = "a";
  config.device_token = "tok-a";

  const fs::path journals = dir_ / "journal";
  tarnwick_test::NsIo in_ns(ns_);
  ASSERT_TRUE(in_ns.entered());
  // Started from a thread inside the namespace, as the program's would be from its own; the
  // descriptor, or -1 and why.
  const auto spawn = [&]() -> asio::awaitable<std::pair<int, std::string>> {
    auto child = tunnel_link::spawn_helper(TARNWICK_HELPER, journals);
    if (!child) co_return std::pair<int, std::string>(-1, child.error());
    ::close(child->stderr_fd);
    co_return std::pair<int, std::string>(child->fd, "");
  };

  const auto [first_fd, first_error] = in_ns.run(spawn());
  ASSERT_GE(first_fd, 0) << first_error;
  HelperClient first(first_fd);
  tunnel_link::Request start;
  start.kind = tunnel_link::RequestKind::kStart;
  start.config = config;
  auto started = first.call(start, 120s);
  ASSERT_TRUE(started) << started.error() << "\n" << first.logs();
  ASSERT_TRUE(eventually([&] {
    return has_nat_table(ns_) && ip_forward(ns_) == "1\n" && !server_host_route(ns_).empty() &&
           ipv6_blocked(ns_);
  })) << first.logs();
  ASSERT_TRUE(fs::exists("/etc/resolver/mesh"));

  const std::vector<pid_t> running = helpers_in(ns_);
  ASSERT_EQ(running.size(), 1u);
  ASSERT_EQ(::kill(running[0], SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return helpers_in(ns_).empty(); }));
  // What the killed helper changed is all still there.
  EXPECT_TRUE(has_nat_table(ns_));
  EXPECT_EQ(ip_forward(ns_), "1\n");
  EXPECT_TRUE(fs::exists("/etc/resolver/mesh"));
  EXPECT_FALSE(server_host_route(ns_).empty());
  EXPECT_TRUE(ipv6_blocked(ns_));
  EXPECT_EQ(folder_entries(journals).size(), 1u);

  // The next helper answers its first request only after the clean-up.
  const auto [second_fd, second_error] = in_ns.run(spawn());
  ASSERT_GE(second_fd, 0) << second_error;
  {
    HelperClient second(second_fd);
    tunnel_link::Request status;
    status.kind = tunnel_link::RequestKind::kStatus;
    auto answered = second.call(status, 60s);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_FALSE(has_nat_table(ns_));
    EXPECT_EQ(ip_forward(ns_), "0\n");
    EXPECT_FALSE(fs::exists("/etc/resolver/mesh"));
    EXPECT_FALSE(fs::exists("/etc/resolver"));  // the killed helper had made it
    EXPECT_EQ(server_host_route(ns_), "");
    EXPECT_FALSE(ipv6_blocked(ns_));
    const std::string logs = second.logs();
    const std::size_t undid =
        logs.find("[tarnwick] tunnel helper: undid what an ended helper had changed: ");
    ASSERT_NE(undid, std::string::npos) << logs;
    const std::string line = logs.substr(undid, logs.find('\n', undid) - undid);
    for (const char* change :
         {"nft table ip tarnwick", "ip_forward back to 0", "resolver file /etc/resolver/mesh",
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
    const bool flipped = co_await underlay::enable_routing_nat(run.underlay->host(),
                                                               run.interface_name, run.mesh_prefix);
    co_await run.forwarding_flipped->set(flipped);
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

  in_ns.run(stop_tunnel(state, env));
  os_routes::set_command_time_limit(os_routes::kCommandTimeLimit);
  EXPECT_TRUE(
      logged("[tarnwick] host command `/usr/sbin/nft delete table ip tarnwick` did not "
             "finish within 500 ms - ended it"))
      << all_lines();
  EXPECT_TRUE(
      logged("[tarnwick] failed to flush pf anchor 'tarnwick': did not finish within "
             "500 ms"))
      << all_lines();
  // The steps after it still ran.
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

}  // namespace
}  // namespace tarnwick_core::tunnel
