// The program's supervision of its tunnel helper, measured on a real helper: the program's
// link starts the helper program inside namespace a, whose tunnel carries pings to device b
// (a whole tunnel of the tarnwick-tunnel tool) through the coordination double's mesh.
//   1. The helper is killed with SIGKILL while a ping runs every 20 ms: the time from the
//      kill to the first ping answered again (the watchdog's restart in a new helper).
//   2. What the killed helper and then the program's quit left on the host: resolver files,
//      nft tables, routing rules, routes and sysctls of namespace a that differ from before
//      the first start.
//   3. A forged journal in a new helper's folder, naming host objects of every kind that are
//      not the program's (routes of a veth, host routes, an IPv6 block, a table of the old
//      shared name, forwarding): how many of them the helper changed.
//   4. Two helpers in namespace a, each a routing peer: how many of the second's objects (its
//      table, its routes, forwarding) the first's stop changed. The second also routes both
//      IPv6 halves into its device (a peer's routes ::/1 and 8000::/1, of the kernel's default
//      metric 1024): how many of its routes a third helper changed whose journal folder holds a
//      forged journal naming them (as IPv6 block halves of metric 1024 and of its device's
//      index) and its table.
//   5. What is left on the host once the watchdog gave up after six kills in a row (under a
//      faster clock): the clean-up helper has undone the last one's journal.
//   6. While a start waits on a name server that never answers: the time a stop takes to be
//      answered (it cancels the start), and the status's time (p99 of 200 calls) before that
//      stop.
//   7. A program in a PID namespace of its own (this benchmark again, under unshare) runs a
//      helper: how many such helpers this program, started outside that namespace, ends as
//      orphans.
//   8. Helpers in PID namespaces of their own (containers sharing the host's network and /run),
//      two at a time with the same PID, one folder for their journals: how many times the
//      journal of the live one was replaced or removed while the other started and ended.
//   9. A routing tunnel's helper killed while its restart waits out a back-off of 20 s: the
//      seconds until its forwarding, NAT table and resolver files are gone.
//  10. (Run before 9.) A helper whose journal folder is a file system with no inode left: the
//      seconds from its start until the status the window reads carries the journal warning.
//  11. (Run before 9.) The program's log, in a process of its own: its lines without a time
//      after a start, a failed enrolment and a failed connect, and the failed enrolment,
//      device sign-in, admin sign-in and admin call that left no line.
// Needs root, ping, nft, unshare and the coordination double's Python.
//
//   bench_helper
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#ifdef TARNWICK_BENCH_PROGRAM_LOG
#include "program_log.hpp"
#endif
#include "runtime/clock.hpp"
#include "support/coord_server.hpp"
#include "support/mesh_device.hpp"
#include "support/mesh_topology.hpp"
#include "support/netns_lab.hpp"
#include "support/ns_io.hpp"
#include "support/pid_namespace.hpp"
#include "support/silent_name_servers.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/host_journal.hpp"
#include "tunnel/resolver_files.hpp"
#include "tunnel_link/helper_link.hpp"
#include "tunnel_link/orphan_helpers.hpp"
#include "tunnel_link/supervisor.hpp"

#ifndef TARNWICK_HELPER
#error "TARNWICK_HELPER must name the tunnel helper"
#endif
#ifndef TARNWICK_TUNNEL
#error "TARNWICK_TUNNEL must name the tarnwick-tunnel tool"
#endif

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace tc = tarnwick_core;
namespace link = tarnwick_core::tunnel_link;
using namespace std::chrono_literals;
using tarnwick_test::capture;
using tarnwick_test::NsIo;

constexpr int kServerPort = 44391;

// Everything of the host and of namespace a that a tunnel changes, one line per item.
std::set<std::string> host_state(const std::string& ns) {
  std::set<std::string> items;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tc::tunnel::kResolverDir, ec)) {
    items.insert("resolver file " + entry.path().filename().string() + ": " +
                 tarnwick_test::read_file(entry.path()));
  }
  auto lines = [&items](const std::string& kind, const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) items.insert(kind + ": " + line);
  };
  const std::string in_ns = "ip netns exec " + ns + " ";
  lines("nft table", capture(in_ns + "nft list tables 2>/dev/null"));
  lines("rule", capture("ip -n " + ns + " rule show 2>/dev/null"));
  lines("rule6", capture("ip -n " + ns + " -6 rule show 2>/dev/null"));
  lines("route", capture("ip -n " + ns + " route show table all 2>/dev/null"));
  lines("route6", capture("ip -n " + ns + " -6 route show table all 2>/dev/null"));
  lines("sysctl",
        capture(in_ns + "sysctl net.ipv4.ip_forward net.ipv6.conf.all.forwarding 2>/dev/null"));
  return items;
}

std::vector<std::string> difference(const std::set<std::string>& a,
                                    const std::set<std::string>& b) {
  std::vector<std::string> out;
  std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Epoch seconds of the first answered ping in the log after `after`; none yet.
std::optional<double> first_reply_after(const fs::path& log, double after) {
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("bytes from") == std::string::npos || line.size() < 3 || line[0] != '[') continue;
    const double at = std::atof(line.c_str() + 1);
    if (at > after) return at;
  }
  return std::nullopt;
}

// The program's NAT tables of `ns`, one "table ip tarnwick_..." line each.
std::set<std::string> nat_tables(const std::string& ns) {
  std::set<std::string> tables;
  std::istringstream in(capture("ip netns exec " + ns + " nft list tables ip 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("table ip tarnwick_")) tables.insert(line.substr(9));
  }
  return tables;
}

// A tunnel's objects in `ns`: its table with its comment, its routes, forwarding.
std::set<std::string> tunnel_objects(const std::string& ns, const std::string& table) {
  std::set<std::string> items;
  const std::string device = table.substr(std::string("tarnwick_").size());
  const std::string in_ns = "ip netns exec " + ns + " ";
  for (const std::string& command :
       {in_ns + "nft list table ip " + table, "ip -n " + ns + " route show dev " + device,
        "ip -n " + ns + " -6 route show dev " + device,
        in_ns + "cat /proc/sys/net/ipv4/ip_forward"}) {
    std::istringstream in(capture(command + " 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) items.insert(command + ": " + line);
    }
  }
  return items;
}

bool eventually(const std::function<bool()>& check) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The helpers running in network namespace `ns`, by their numbers here.
std::vector<pid_t> helpers_in(const std::string& ns) {
  std::vector<pid_t> found;
  struct stat wanted {};
  if (::stat(("/run/netns/" + ns).c_str(), &wanted) != 0) return found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (tarnwick_test::read_file(entry.path() / "comm") != "tarnwick-helper\n") continue;
    struct stat net {};
    if (::stat((entry.path() / "ns" / "net").c_str(), &net) != 0) continue;
    if (net.st_ino == wanted.st_ino && net.st_dev == wanted.st_dev)
      found.push_back(std::stoi(name));
  }
  return found;
}

// Step 7's program inside its PID namespace: a helper of its own in network namespace `ns`,
// whose journals stay in `journals`; its number (as this namespace counts) goes to descriptor
// `fd`. It then waits to be ended.
int first_program(const std::string& ns, const std::string& journals, int fd) {
  pid_t helper = -1;
  if (tarnwick_test::enter_namespace(ns)) {
    boost::asio::io_context io;
    link::HelperLink program(io.get_executor(),
                             [journals] { return link::spawn_helper(TARNWICK_HELPER, journals); });
    if (program.ensure_started()) helper = program.helper_pid();
    (void)!::write(fd, &helper, sizeof helper);
    for (;;) ::pause();
  }
  (void)!::write(fd, &helper, sizeof helper);
  return 1;
}

// Whether helper `pid` holds the file that `journal` names open: the file is there, and not
// another one put in its place.
bool holds(pid_t pid, const fs::path& journal) {
  struct stat named {};
  if (::stat(journal.c_str(), &named) != 0) return false;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    struct stat open {};
    if (::stat(fd.path().c_str(), &open) == 0 && open.st_ino == named.st_ino &&
        open.st_dev == named.st_dev)
      return true;
  }
  return false;
}

// The journal in `folder` that helper `pid` holds; none when it holds none.
std::optional<fs::path> held_journal(pid_t pid, const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".journal" && holds(pid, entry.path())) return entry.path();
  }
  return std::nullopt;
}

double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int run(const char* self) {
  tarnwick_test::MeshTopology topo;
  if (!topo.build()) {
    std::fprintf(stderr, "cannot build the namespaces (root needed)\n");
    return 1;
  }
  tarnwick_test::MeshDevice a, b;
  a.name = "a";
  a.ns = topo.a;
  a.mesh_ip = "10.77.0.1";
  a.listen_port = 51871;
  b.name = "b";
  b.ns = topo.b;
  b.mesh_ip = "10.77.0.2";
  b.listen_port = 51872;
  // A second tunnel of namespace a, for the two-tunnel step (4) below.
  tarnwick_test::MeshDevice c;
  c.name = "c";
  c.ns = topo.a;
  c.mesh_ip = "10.77.0.3";
  c.listen_port = 51873;
  // The devices reach each other over a LAN of their own; the server namespace only serves.
  if (!topo.lab.link(a.ns, "a-lan", "192.168.79.1/24", b.ns, "b-lan", "192.168.79.2/24")) {
    std::fprintf(stderr, "cannot link the devices\n");
    return 1;
  }
  const std::string a_endpoint = "192.168.79.1:51871";
  const std::string b_endpoint = "192.168.79.2:51872";
  // a and c route a network each for the mesh: each turns its table and forwarding on.
  json::object a_entry = tarnwick_test::peer_list_entry(a, a_endpoint);
  a_entry["advertised_routes"] = json::array{{{"cidr", "10.60.0.0/24"}, {"is_exit_node", false}}};
  json::object c_entry = tarnwick_test::peer_list_entry(c, "192.168.79.1:51873");
  c_entry["advertised_routes"] = json::array{{{"cidr", "10.62.0.0/24"}, {"is_exit_node", false}}};
  // c alone also has a peer that routes both IPv6 halves.
  tarnwick_test::MeshDevice halves;
  halves.name = "v6";
  halves.mesh_ip = "10.77.0.9";
  json::object halves_entry = tarnwick_test::peer_list_entry(halves, "192.168.79.2:51879");
  halves_entry["advertised_routes"] = json::array{{{"cidr", "::/1"}, {"is_exit_node", false}},
                                                  {{"cidr", "8000::/1"}, {"is_exit_node", false}}};
  json::array devices;
  for (const tarnwick_test::MeshDevice* d : {&a, &b, &c}) {
    json::array peers{a_entry, tarnwick_test::peer_list_entry(b, b_endpoint), c_entry};
    if (d == &c) peers.push_back(halves_entry);
    devices.push_back({{"name", d->name},
                       {"token", d->token()},
                       {"public_key_b64", d->keys.pub},
                       {"on_hello", json::array{{{"type", "peer_list"}, {"peers", peers}}}}});
  }
  auto options = topo.coord_options(json::serialize(devices), kServerPort);
  options.cert_file.clear();
  options.key_file.clear();
  tarnwick_test::CoordServer server(options);
  const std::string server_url = fmt::format("http://{}:{}", topo.kServerAddress, kServerPort);
  tc::AppSettings settings;
  settings.relay_only = false;
  tarnwick_test::TunnelLaunch launch{TARNWICK_TUNNEL, topo.dir.path(), server_url, "", settings};
  if (!tarnwick_test::start_mesh_tunnel(b, launch)) {
    std::fprintf(stderr, "device b did not start\n");
    return 1;
  }

  const std::set<std::string> before = host_state(a.ns);
  NsIo link_io(a.ns), watchdog_io(a.ns);
  link::LinkEvents events;
  events.log = [](std::string_view) {};
  auto helper = std::make_unique<link::HelperLink>(
      link_io.io().get_executor(), [] { return link::spawn_helper(TARNWICK_HELPER); }, events);
  link::SupervisorEnv env;
  env.log = [](std::string_view) {};
  env.load_settings = [settings] { return settings; };
  tc::runtime::Task watchdog = link::spawn_watchdog(watchdog_io.io().get_executor(), *helper, env);

  tc::TunnelConfig config;
  config.private_key_b64 = a.keys.priv;
  config.tunnel_address = a.mesh_ip;
  config.tunnel_prefix = 16;
  config.listen_port = a.listen_port;
  config.server_url = server_url;
  config.device_id = "a";
  config.device_token = a.token();
  const tc::Result<void> started = link_io.run(helper->start(config, settings));
  if (!started) {
    std::fprintf(stderr, "a's tunnel did not start: %s\n", started.error().c_str());
    return 1;
  }
  if (!tarnwick_test::ping_reachable(a.ns, b.mesh_ip)) {
    std::fprintf(stderr, "no ping crosses the tunnel\n");
    return 1;
  }

  // 1. SIGKILL under a ping every 20 ms.
  const fs::path ping_log = topo.dir.path() / "ping.log";
  tarnwick_test::Child ping(
      {"ip", "netns", "exec", a.ns, "ping", "-D", "-i", "0.02", "-W", "0.5", b.mesh_ip}, ping_log);
  std::this_thread::sleep_for(1s);
  const pid_t first = helper->helper_pid();
  const double killed_at = epoch_seconds();
  ::kill(first, SIGKILL);
  std::optional<double> again;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!again && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    again = first_reply_after(ping_log, killed_at);
  }
  ping.stop();
  std::printf(
      "tunnel carries pings again after the helper was killed ms: %s\n",
      again ? fmt::format("{:.0f}", (*again - killed_at) * 1000).c_str() : "none within 60 s");

  // 2. The quit after the killed helper's replacement.
  link_io.run(helper->quit());
  std::this_thread::sleep_for(500ms);
  const std::vector<std::string> left = difference(before, host_state(a.ns));
  std::printf("host changes left after a killed helper and a quit: %zu\n", left.size());
  for (const std::string& item : left) std::printf("  %s\n", item.c_str());

  // 3. A forged journal against objects that are not the program's.
  const std::string at_a = "ip netns exec " + a.ns + " ";
  const std::string a_lan_index = capture(at_a + "cat /sys/class/net/a-lan/ifindex");
  const std::vector<std::string> foreign{"ip route add 198.51.100.7/32 via 192.168.79.2 dev a-lan",
                                         "ip route add 198.51.100.8/32 dev a-lan",
                                         "ip -6 route add unreachable ::/1",
                                         "ip -6 route add unreachable 8000::/1",
                                         "nft add table ip tarnwick",
                                         "sysctl -qw net.ipv4.ip_forward=1"};
  for (const std::string& command : foreign) (void)std::system((at_a + command).c_str());
  const fs::path journals = topo.dir.path() / "journals";
  fs::create_directory(journals);
  fs::permissions(journals, fs::perms::owner_all);
  const std::string forged = link_io.run([]() -> boost::asio::awaitable<std::string> {
    co_return tc::tunnel::journal_file_name(99999);
  }());
  std::ofstream(journals / forged)
      << R"(+ {"kind":"device-route","network":"192.168.79.0/24","device":"a-lan","index":)"
      << a_lan_index << "}\n"
      << R"(+ {"kind":"host-route","host":"198.51.100.7","device":"a-lan","metric":4000,"gateway":"192.168.79.2"})"
      << "\n"
      << R"(+ {"kind":"host-route","host":"198.51.100.8","device":"a-lan","metric":4000})"
      << "\n"
      << R"(+ {"kind":"ipv6-block","half":"::/1","metric":4000})"
      << "\n"
      << R"(+ {"kind":"ipv6-block","half":"8000::/1","metric":4000})"
      << "\n"
      << R"(+ {"kind":"nft-table","family":"ip","name":"tarnwick"})"
      << "\n"
      << R"(+ {"kind":"nft-table","family":"ip","name":"tarnwick_gone0"})"
      << "\n"
      << R"(+ {"kind":"ip-forward","found":0})"
      << "\n"
      << R"(+ {"kind":"ip-forward","found":1})"
      << "\n";
  const std::set<std::string> unforged = host_state(a.ns);
  {
    link::HelperLink forged_link(
        link_io.io().get_executor(),
        [journals] { return link::spawn_helper(TARNWICK_HELPER, journals); }, events);
    if (auto spawned = forged_link.ensure_started(); !spawned) {
      std::fprintf(stderr, "no helper for the forged journal: %s\n", spawned.error().c_str());
    }
    (void)link_io.run(forged_link.status());
    link_io.run(forged_link.quit());
  }
  std::printf("host objects not the program's changed by a forged journal: %zu\n",
              difference(unforged, host_state(a.ns)).size());
  for (const char* command :
       {"ip route del 198.51.100.7/32", "ip route del 198.51.100.8/32",
        "ip -6 route del unreachable ::/1", "ip -6 route del unreachable 8000::/1",
        "nft delete table ip tarnwick", "sysctl -qw net.ipv4.ip_forward=0"}) {
    (void)std::system((at_a + command).c_str());
  }

  // 4. Two tunnels in namespace a; the first one's stop.
  {
    const auto connector = [] { return link::spawn_helper(TARNWICK_HELPER); };
    link::HelperLink one(link_io.io().get_executor(), connector, events);
    link::HelperLink other(link_io.io().get_executor(), connector, events);
    tc::TunnelConfig c_config = config;
    c_config.private_key_b64 = c.keys.priv;
    c_config.tunnel_address = c.mesh_ip;
    c_config.listen_port = c.listen_port;
    c_config.device_id = "c";
    c_config.device_token = c.token();
    std::string first_table;
    std::string second_table;
    bool up = link_io.run(one.start(config, settings)) &&
              eventually([&] { return nat_tables(a.ns).size() == 1; });
    if (up) first_table = *nat_tables(a.ns).begin();
    up = up && link_io.run(other.start(c_config, settings)) &&
         eventually([&] { return nat_tables(a.ns).size() == 2; });
    if (up) {
      for (const std::string& t : nat_tables(a.ns)) {
        if (t != first_table) second_table = t;
      }
    }
    if (second_table.empty()) {
      std::printf("(the two tunnels did not both make their tables)\n");
    } else {
      const std::set<std::string> others = tunnel_objects(a.ns, second_table);
      link_io.run([&one]() -> boost::asio::awaitable<void> { (void)co_await one.stop(); }());
      std::printf("objects of another tunnel changed by a stop: %zu\n",
                  difference(others, tunnel_objects(a.ns, second_table)).size());

      // The second's IPv6 halves, named by another member's forged journal.
      const std::string device = second_table.substr(std::string("tarnwick_").size());
      const auto routes_of_second = [&] {
        std::set<std::string> routes;
        for (const char* family : {"-4", "-6"}) {
          std::istringstream in(capture("ip -n " + a.ns + " " + family + " route show dev " +
                                        device + " 2>/dev/null"));
          for (std::string line; std::getline(in, line);) {
            if (!line.empty()) routes.insert(line);
          }
        }
        return routes;
      };
      if (!eventually([&] {
            return routes_of_second().count("8000::/1 proto 147 metric 1024 pref medium") == 1;
          })) {
        std::printf("(the second tunnel did not route the IPv6 halves)\n");
      }
      const std::string index =
          std::to_string(std::stoul("0" + capture("ip netns exec " + a.ns + " cat /sys/class/net/" +
                                                  device + "/ifindex 2>/dev/null")));
      const fs::path member = topo.dir.path() / "member-journals";
      fs::create_directory(member);
      fs::permissions(member, fs::perms::owner_all);
      std::string member_journal;
      for (const std::string& metric : {std::string("1024"), index}) {
        for (const char* half : {"::/1", "8000::/1"}) {
          member_journal +=
              fmt::format(R"(+ {{"kind":"ipv6-block","half":"{}","metric":{}}})", half, metric) +
              "\n";
        }
      }
      member_journal +=
          fmt::format(R"(+ {{"kind":"nft-table","family":"ip","name":"{}","index":{}}})"
                      "\n"
                      R"(+ {{"kind":"nft-table","family":"ip","name":"{}"}})"
                      "\n",
                      second_table, index, second_table);
      std::ofstream(member / link_io.run([]() -> boost::asio::awaitable<std::string> {
        co_return tc::tunnel::journal_file_name(99998);
      }()))
          << member_journal;
      const std::set<std::string> live_routes = routes_of_second();
      {
        link::HelperLink forging(
            link_io.io().get_executor(),
            [member] { return link::spawn_helper(TARNWICK_HELPER, member); }, events);
        (void)forging.ensure_started();
        (void)link_io.run(forging.status());
        link_io.run(forging.quit());
      }
      std::printf("another tunnel's routes changed by a forged journal: %zu\n",
                  difference(live_routes, routes_of_second()).size());
    }
    link_io.run(one.quit());
    link_io.run(other.quit());
  }

  // 5. The watchdog's give-up: six kills in a row under a clock 50 times faster than real
  // time (the restart window of 30 minutes lasts 36 s), each after the restarted tunnel
  // counted as healthy; what is left on the host once the status says it gave up.
  {
    tc::runtime::SystemClock fast(50);
    auto capped = std::make_unique<link::HelperLink>(
        link_io.io().get_executor(), [] { return link::spawn_helper(TARNWICK_HELPER); }, events);
    link::SupervisorEnv fast_env = env;
    fast_env.clock = &fast;
    tc::runtime::Task fast_watchdog =
        link::spawn_watchdog(watchdog_io.io().get_executor(), *capped, fast_env);
    const auto status_of = [&] { return json::parse(link_io.run(capped->status())).as_object(); };
    const auto wait_for = [&](auto done) {
      const auto limit = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < limit) {
        if (done(status_of())) return true;
        std::this_thread::sleep_for(20ms);
      }
      return false;
    };
    bool gave_up = link_io.run(capped->start(config, settings)).ok();
    pid_t last = -1;
    for (int kill = 1; gave_up && kill <= 6; ++kill) {
      gave_up = wait_for([&](const json::object& st) {
        return st.at("running") == true && capped->helper_pid() > 0 && capped->helper_pid() != last;
      });
      // The restarted tunnel counts as healthy 60 s (1.2 s here) after its restart, which
      // puts the back-off back at its start.
      std::this_thread::sleep_for(1500ms);
      last = capped->helper_pid();
      ::kill(last, SIGKILL);
    }
    gave_up =
        gave_up && wait_for([](const json::object& st) {
          const json::value& failure = st.at("failure");
          return failure.is_string() && failure.as_string().starts_with("Stopped reconnecting");
        });
    if (!gave_up) std::printf("(the watchdog did not give up within the run)\n");
    // The clean-up helper undoes the dead one's journal at once; a few seconds at most.
    std::vector<std::string> after_give_up = difference(before, host_state(a.ns));
    const auto settle_until = std::chrono::steady_clock::now() + 10s;
    while (!after_give_up.empty() && std::chrono::steady_clock::now() < settle_until) {
      std::this_thread::sleep_for(100ms);
      after_give_up = difference(before, host_state(a.ns));
    }
    std::printf("host changes left after the watchdog gave up: %zu\n", after_give_up.size());
    for (const std::string& item : after_give_up) std::printf("  %s\n", item.c_str());
    link_io.run(capped->quit());
    fast_watchdog.abort();
    watchdog_io.run(fast_watchdog.join());
  }

  // 6. A stop and the status while a start waits on a silent name server.
  tarnwick_test::SilentNameServers silent;
  if (!silent.open(topo.lab, a.ns, link_io)) std::printf("(no name server could be silenced)\n");
  tc::TunnelConfig unresolved = config;
  unresolved.server_url = "https://coordination.tarnwick.invalid";
  auto waiting = link_io.spawn(helper->start(unresolved, settings));
  std::this_thread::sleep_for(300ms);
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)link_io.run(helper->status());
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(5ms);
  }
  const bool still_waiting = waiting.wait_for(0s) == std::future_status::timeout;
  std::sort(ms.begin(), ms.end());
  const double p99 = ms[ms.size() * 99 / 100];
  const auto stop_asked = std::chrono::steady_clock::now();
  link_io.run([&helper]() -> boost::asio::awaitable<void> { (void)co_await helper->stop(); }());
  const double stop_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop_asked)
          .count();
  (void)waiting.wait_for(30s);
  link_io.run(helper->quit());
  watchdog.abort();
  (void)tarnwick_test::stop_mesh_tunnel(b);
  if (!still_waiting) std::printf("(the start did not wait on the name server throughout)\n");
  std::printf("stop answered ms while a start waits on a silent name server: %.0f\n", stop_ms);
  std::printf("status p99 ms while a start waits on a silent name server: %.1f\n", p99);

  // 7. A helper of a program in another PID namespace, and this program's look for orphans.
  {
    const fs::path other_journals = topo.dir.path() / "other-namespace-journals";
    fs::create_directory(other_journals);
    fs::permissions(other_journals, fs::perms::owner_all);
    int report[2];
    pid_t program = -1;
    pid_t named = -1;
    if (::pipe2(report, O_CLOEXEC) == 0) {
      const int kept = ::fcntl(report[1], F_DUPFD, 10);
      std::string a0 = "unshare", a1 = "--pid", a2 = "--fork", a3 = "--kill-child", a4 = self,
                  a5 = "--first-program", a6 = a.ns, a7 = other_journals.string(),
                  a8 = std::to_string(kept);
      char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(),
                      a5.data(), a6.data(), a7.data(), a8.data(), nullptr};
      if (::posix_spawn(&program, "/usr/bin/unshare", nullptr, nullptr, argv, environ) != 0)
        program = -1;
      ::close(kept);
      ::close(report[1]);
      pollfd p{report[0], POLLIN, 0};
      if (::poll(&p, 1, 60000) != 1 || ::read(report[0], &named, sizeof named) != sizeof named)
        named = -1;
      ::close(report[0]);
    }
    const std::vector<pid_t> theirs = helpers_in(a.ns);
    if (named <= 0 || theirs.empty()) {
      std::printf("(no helper ran in another PID namespace)\n");
    } else {
      // What a starting program ends: the orphans it finds (only those of that namespace are
      // ended here, so that nobody else's helper is touched).
      for (pid_t orphan : link::orphaned_helpers()) {
        if (std::count(theirs.begin(), theirs.end(), orphan) > 0) ::kill(orphan, SIGKILL);
      }
      std::this_thread::sleep_for(200ms);
      const std::vector<pid_t> still = helpers_in(a.ns);
      std::size_t ended = 0;
      for (pid_t pid : theirs) ended += std::count(still.begin(), still.end(), pid) == 0 ? 1 : 0;
      std::printf("helpers of another PID namespace ended by a starting program: %zu\n", ended);
    }
    if (program > 0) {
      ::kill(program, SIGKILL);
      ::waitpid(program, nullptr, 0);
    }
  }

  // 8. Two helpers with the same PID, one journal folder.
  {
    const fs::path shared = topo.dir.path() / "same-pid-journals";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::owner_all);
    const auto connector = [shared] {
      return tarnwick_test::spawn_helper_in_own_pid_namespace(TARNWICK_HELPER, shared);
    };
    // Started from the namespace's thread: the helper's thread shares its network namespace.
    const auto answering = [&link_io](link::HelperLink& l) {
      return link_io.run([&l]() -> boost::asio::awaitable<bool> {
        const bool up = l.ensure_started().ok();
        co_return up && !json::parse(co_await l.status()).as_object().at("failed").as_bool();
      }());
    };
    constexpr int kRounds = 5;
    int taken = 0;
    int compared = 0;
    for (int round = 0; round < kRounds; ++round) {
      link::HelperLink live(link_io.io().get_executor(), connector, events);
      if (!answering(live)) continue;
      const std::optional<fs::path> journal = held_journal(live.helper_pid(), shared);
      bool lost = !journal;
      {
        link::HelperLink other(link_io.io().get_executor(), connector, events);
        if (answering(other) && tarnwick_test::pid_in_own_namespace(other.helper_pid()) ==
                                    tarnwick_test::pid_in_own_namespace(live.helper_pid())) {
          ++compared;
          lost = lost || !holds(live.helper_pid(), *journal);
          // Its clean end removes its own journal only.
          link_io.run(other.quit());
          (void)eventually([&] { return helpers_in(a.ns).size() == 1; });
          lost = lost || !holds(live.helper_pid(), *journal);
          if (lost) ++taken;
        }
      }
      link_io.run(live.quit());
      (void)eventually([&] { return helpers_in(a.ns).empty(); });
    }
    if (compared == 0) std::printf("(no two helpers with the same PID ran)\n");
    std::printf("journals of a live helper taken by another helper with the same PID: %d\n", taken);
  }

  // 10. (Before 9, whose line ends the table.) A helper whose journal folder is a file system
  // with no inode left: the seconds from its start until the status the window reads says so.
  {
    const fs::path full = topo.dir.path() / "no-inode-journals";
    fs::create_directories(full);
    const std::string mount =
        fmt::format("mount -t tmpfs -o size=64k,nr_inodes=1,mode=0700 tmpfs '{}'", full.string());
    if (std::system(mount.c_str()) != 0) {
      std::printf("(no file system without inodes could be made)\n");
    } else {
      link::HelperLink starved(
          link_io.io().get_executor(), [full] { return link::spawn_helper(TARNWICK_HELPER, full); },
          events);
      const auto helper_started = std::chrono::steady_clock::now();
      std::optional<double> shown;
      if (link_io.run([&]() -> boost::asio::awaitable<bool> {
            co_return starved.ensure_started().ok();
          }())) {
        eventually([&] {
          const json::object st = json::parse(link_io.run(starved.status())).as_object();
          const json::value* warning = st.if_contains("journal_warning");
          if (warning == nullptr || !warning->is_string()) return false;
          shown = std::chrono::duration<double>(std::chrono::steady_clock::now() - helper_started)
                      .count();
          return true;
        });
      }
      link_io.run(starved.quit());
      ::umount2(full.c_str(), MNT_DETACH);
      std::printf(
          "seconds the window shows a missing journal after the helper starts without one: %s\n",
          shown ? fmt::format("{:.1f}", *shown).c_str() : "never within 60 s");
    }
  }

  // 11. The program's log, in a process of its own: the log is the process's.
  {
    tarnwick_test::TempDir logs;
    std::fflush(stdout);
    // With a keyring of its own where there is one, so that the enrolment gets as far as the
    // network.
    std::string keyring;
#ifdef TARNWICK_WITH_KEYRING
    if (fs::exists(TARNWICK_WITH_KEYRING)) keyring = fmt::format("'{}' ", TARNWICK_WITH_KEYRING);
#endif
    const std::string command =
        fmt::format("{}'{}' --program-log '{}' 2>/dev/null", keyring, self, logs.path().string());
    if (std::system(command.c_str()) != 0) std::printf("(the program's log was not measured)\n");
  }

  // 9. A routing tunnel's helper killed while its restart waits out the back-off.
  {
    tc::tunnel::WatchdogConfig waits;
    waits.check_interval = 1s;
    waits.backoff = {20s};
    link::HelperLink routing(
        link_io.io().get_executor(), [] { return link::spawn_helper(TARNWICK_HELPER); }, events);
    link::SupervisorEnv routing_env = env;
    routing_env.config = waits;
    tc::runtime::Task routing_watchdog =
        link::spawn_watchdog(watchdog_io.io().get_executor(), routing, routing_env);
    const std::string resolver_line = "nameserver " + a.mesh_ip;
    const auto changes_held = [&] {
      bool resolver = false;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(tc::tunnel::kResolverDir, ec)) {
        resolver = resolver ||
                   tarnwick_test::read_file(entry.path()).find(resolver_line) != std::string::npos;
      }
      return std::tuple{capture(at_a + "cat /proc/sys/net/ipv4/ip_forward") == "1\n",
                        !nat_tables(a.ns).empty(), resolver};
    };
    const auto all_held = [&] { return changes_held() == std::tuple{true, true, true}; };
    const auto none_held = [&] { return changes_held() == std::tuple{false, false, false}; };
    const auto running_anew = [&](pid_t old) {
      return eventually([&] {
        const json::object st = json::parse(link_io.run(routing.status())).as_object();
        return st.at("running") == true && routing.helper_pid() > 0 && routing.helper_pid() != old;
      });
    };
    bool ready = link_io.run(routing.start(config, settings)).ok() && eventually(all_held);
    // The first kill's restart comes at once; the second's waits 20 s.
    pid_t last = routing.helper_pid();
    ready = ready && ::kill(last, SIGKILL) == 0 && running_anew(last) && eventually(all_held);
    if (!ready) {
      std::printf("(the routing tunnel did not come up twice)\n");
    } else {
      last = routing.helper_pid();
      const auto killed = std::chrono::steady_clock::now();
      ::kill(last, SIGKILL);
      const bool gone = eventually(none_held);
      const double stayed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
      const json::object st = json::parse(link_io.run(routing.status())).as_object();
      if (!gone || st.at("running") != false || st.at("reconnecting") != true)
        std::printf("(the changes went only with the restart)\n");
      std::printf("seconds a dead helper's changes stay while its restart waits: %.1f\n", stayed);
    }
    link_io.run(routing.quit());
    routing_watchdog.abort();
    watchdog_io.run(routing_watchdog.join());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--program-log") {
#ifdef TARNWICK_BENCH_PROGRAM_LOG
    run_program_log(argv[2]);
#else
    std::printf("(built without the desktop program: its log is not measured)\n");
    return 0;
#endif
  }
  if (argc == 5 && std::string_view(argv[1]) == "--first-program")
    return first_program(argv[2], argv[3], std::atoi(argv[4]));
  return run(fs::read_symlink("/proc/self/exe").c_str());
}
