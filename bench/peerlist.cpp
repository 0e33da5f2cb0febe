// Two parts.
//
// In this process: a peer list of 1,000 peers applied three times (all new, the same list
// again, 10 peers' advertised subnets changed) against a host that only counts route changes
// and ip runs. An unchanged list must run none.
//
// In network namespaces: a whole tunnel (tarnwick-tunnel) and a second device it pings every
// 10 ms over the mesh, with the coordination double pushing 10,000 made-up peers (one
// advertised /24 each, never answering), the same list, 100 of them changed, and back to 2
// peers. Per step: the time until the tunnel answers the push after the list, the route lines
// it logged, the longest ping stall (the longer of the longest round trip and the longest gap
// between replies beyond the ping interval), the longest wait of the server's WebSocket pings
// (every 100 ms) for their pong, and its RSS; first, the same over 3 idle seconds as the floor
// of this machine's load. After the changed list, the tunnel's CPU in 10-s windows while its
// handshakes to the silent peers run out, then over one whole retry cycle, and its log lines
// per peer; after the shrink, the stall and RSS over the 10 s that follow. Run with one and with
// two runtime threads. Last two lines: the longest stall of the adding steps, then of the
// removal.
//
//   bench/run.sh peerlist [PEERS]   (10,000 by default; one runtime thread only when given)
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "config_agent/peer_list_apply.hpp"
#include "crypto/random.hpp"
#include "crypto/x25519.hpp"
#include "support/coord_server.hpp"
#include "support/mesh_device.hpp"
#include "support/mesh_topology.hpp"
#include "support/netns.hpp"
#include "util/base64.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarnwick_core;

class CountingHost final : public underlay::HostNetwork {
 public:
  // Route changes (a batch counts each of its lines) and program starts.
  std::size_t commands = 0;
  std::size_t programs = 0;
  asio::awaitable<Result<void>> run(std::string, std::vector<std::string>) override {
    ++commands;
    ++programs;
    co_return Result<void>{};
  }
  asio::awaitable<Result<std::string>> output(std::string, std::vector<std::string>) override {
    ++commands;
    ++programs;
    co_return std::string("[]");
  }
  asio::awaitable<Result<std::string>> run_with_input(std::string, std::vector<std::string>,
                                                      std::string input) override {
    commands += static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n'));
    ++programs;
    co_return std::string();
  }
  asio::awaitable<Result<std::string>> ip_forwarding() override { co_return std::string("0"); }
  asio::awaitable<Result<void>> set_ip_forwarding(bool) override { co_return Result<void>{}; }
  Result<unsigned> interface_index(std::string_view) override { return 2u; }
  bool has_interface(unsigned index) override { return index == 2u; }
  Result<void> bind_to_device(const underlay::UnderlaySocket&, std::string_view) override {
    return {};
  }
  asio::awaitable<std::optional<asio::ip::address_v4>> lookup_ipv4(std::string) override {
    co_return std::nullopt;
  }
  void log(std::string_view) override {}
};

class NullDevice final : public packet_device::PacketDevice {
 public:
  asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t>) override {
    co_return fail("none");
  }
  Result<std::optional<std::size_t>> try_recv(std::span<std::uint8_t>) override {
    return std::optional<std::size_t>{};
  }
  asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t>) override {
    co_return fail("none");
  }
  Result<std::string> name() const override { return std::string("utun9"); }
  Result<void> add_ipv6_address(const asio::ip::address_v6&, unsigned) override { return {}; }
  Result<void> remove_ipv6_address(const asio::ip::address_v6&) override { return {}; }
};

crypto::X25519Key random_key() {
  crypto::X25519Key key{};
  crypto::random_bytes(key);
  return key;
}

std::string subnet(std::size_t i, unsigned generation) {
  return fmt::format("10.{}.{}.0/24", generation * 8 + i / 250, i % 250);
}

}  // namespace

// ---- The namespace part: a running tunnel and a coordination double ----------------------

namespace mesh {

namespace json = boost::json;
namespace fs = std::filesystem;
using tarnwick_test::CoordServer;
using tarnwick_test::MeshDevice;
using WallClock = std::chrono::system_clock;

constexpr int kServerPort = 44310;
std::size_t kMeshPeers = 10000;
constexpr std::size_t kMeshChanged = 100;
constexpr double kPingInterval = 0.010;
// 10-s windows of CPU after the first list: the silent peers' handshakes give up 90 s after
// the first initiation. The persistent keepalive starts the next attempt 25 s after the last
// one, so from then on each peer repeats a 115-s cycle: the idle figure is the average over one
// whole cycle, which no phase of the peers' schedules can make look better or worse.
constexpr int kCpuWindows = 10;
constexpr double kRetryCycle = 115.0;
constexpr double kAfterShrink = 10.0;

double wall_now() {
  return std::chrono::duration<double>(WallClock::now().time_since_epoch()).count();
}

struct Device : MeshDevice {
  std::string lan_endpoint;
};

json::object entry(const std::string& key, const std::string& name, const std::string& ip,
                   const std::string& lan, const std::vector<std::string>& routes) {
  json::array advertised;
  for (const auto& cidr : routes) advertised.push_back({{"cidr", cidr}, {"is_exit_node", false}});
  return {{"public_key_b64", key},
          {"device_name", name},
          {"tunnel_ip", ip},
          {"lan_endpoint", lan},
          {"port_rules", json::array{}},
          {"advertised_routes", std::move(advertised)}};
}

// The made-up peers: mesh addresses in the tunnel's /16, endpoints on the server side of a's
// link (a namespace of this run: the initial handshakes land there), one advertised /24 each.
struct FakePeer {
  std::string key;
  std::string name;
  std::string ip;
  std::string lan;
  std::string route;
};

// A /24 of its own for every peer and generation: a changed route must never be another
// peer's (the system refuses a route that is there already, and the step would count that as
// a failure of ours).
std::string fake_route(std::size_t i, unsigned generation) {
  const std::size_t n = generation * kMeshPeers + i;
  return fmt::format("{}.{}.{}.0/24", 172 + n / 65536, n / 256 % 256, n % 256);
}

std::vector<FakePeer> fake_peers() {
  std::vector<FakePeer> out;
  out.reserve(kMeshPeers);
  for (std::size_t i = 0; i < kMeshPeers; ++i) {
    out.push_back({base64_encode(crypto::x25519_public_key(random_key())),
                   fmt::format("fake-{}", i), fmt::format("10.77.{}.{}", 1 + i / 250, 1 + i % 250),
                   fmt::format("10.9.1.1:{}", 20000 + i % 40000), fake_route(i, 0)});
  }
  return out;
}

json::object list_of(const Device& a, const Device& b, const std::vector<FakePeer>& fakes,
                     std::size_t count) {
  json::array peers;
  peers.push_back(entry(a.keys.pub, a.name, a.mesh_ip, a.lan_endpoint, {}));
  peers.push_back(entry(b.keys.pub, b.name, b.mesh_ip, b.lan_endpoint, {}));
  for (std::size_t i = 0; i < count; ++i) {
    const FakePeer& f = fakes[i];
    peers.push_back(entry(f.key, f.name, f.ip, f.lan, {f.route}));
  }
  return {{"type", "peer_list"}, {"peers", std::move(peers)}};
}

long rss_kib(int pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The ping replies of a window: the longest round trip, the longest gap between two replies,
// the replies and the probes that went unanswered.
struct PingWindow {
  double max_rtt_ms = 0;
  double max_gap_ms = 0;
  int replies = 0;
  int unanswered = 0;
  double worst_at = 0;  // when the longest stall ended, in seconds since the window opened
  double stall_ms() const { return std::max(max_rtt_ms, max_gap_ms - kPingInterval * 1000); }
};

PingWindow read_pings(const fs::path& file, double from, double to) {
  PingWindow w;
  std::ifstream in(file);
  std::string line;
  double last = 0;
  while (std::getline(in, line)) {
    if (line.size() < 3 || line[0] != '[') continue;
    const double at = std::strtod(line.c_str() + 1, nullptr);
    if (at < from || at > to) continue;
    if (line.find("no answer yet") != std::string::npos) {
      ++w.unanswered;
      continue;
    }
    const auto time_at = line.find(" time=");
    if (time_at == std::string::npos) continue;
    ++w.replies;
    const double rtt = std::strtod(line.c_str() + time_at + 6, nullptr);
    const double gap = last != 0 ? (at - last) * 1000 : 0;
    if (std::max(rtt, gap - kPingInterval * 1000) > w.stall_ms()) w.worst_at = at - from;
    w.max_rtt_ms = std::max(w.max_rtt_ms, rtt);
    w.max_gap_ms = std::max(w.max_gap_ms, gap);
    last = at;
  }
  return w;
}

// The longest wait of the server's WebSocket pings sent in [from, to] for their pong.
double longest_pong_wait_ms(CoordServer& server, double from, double to) {
  std::vector<double> pings, pongs;
  const json::value events = server.events("a");
  for (const auto& e : events.as_array()) {
    if (e.at("event") == "ping_sent") pings.push_back(e.at("time").to_number<double>());
  }
  const json::value sent = server.messages("a");
  for (const auto& conn : sent.at("connections").as_array()) {
    for (const auto& f : conn.at("frames").as_array()) {
      if (f.at("frame") == "pong") pongs.push_back(f.at("time").to_number<double>());
    }
  }
  // One connection answers every ping, in order: the k-th pong is the k-th ping's.
  std::sort(pings.begin(), pings.end());
  std::sort(pongs.begin(), pongs.end());
  double longest = 0;
  for (std::size_t k = 0; k < pings.size(); ++k) {
    if (pings[k] < from || pings[k] > to) continue;
    const double answered = k < pongs.size() ? pongs[k] : to;
    longest = std::max(longest, (answered - pings[k]) * 1000);
  }
  return longest;
}

// User and system time of a process so far, in seconds.
double cpu_seconds(int pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto after_name = text.rfind(')');
  if (after_name == std::string::npos) return 0;
  std::istringstream fields(text.substr(after_name + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> field;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The most frequent kinds of line in a log since line `from` (numbers, keys and addresses
// blanked), most frequent first.
std::vector<std::pair<int, std::string>> frequent_lines(const fs::path& log, int from,
                                                        std::size_t top) {
  std::map<std::string, int> kinds;
  std::ifstream in(log);
  std::string line;
  for (int n = 0; std::getline(in, line); ++n) {
    if (n < from) continue;
    const auto begin = line.find("[tarnwick]");
    if (begin == std::string::npos) continue;
    // The first four words name the kind, or fewer when a value follows a '=' sooner (a
    // line per peer would otherwise be a kind of its own).
    std::string kind;
    int words = 0;
    for (char c : line.substr(begin)) {
      if ((c == ' ' && ++words == 4) || c == '=') break;
      kind.push_back(std::isdigit(static_cast<unsigned char>(c)) != 0 ? '#' : c);
    }
    ++kinds[kind];
  }
  std::vector<std::pair<int, std::string>> out;
  for (auto& [kind, count] : kinds) out.emplace_back(count, kind);
  std::sort(out.rbegin(), out.rend());
  if (out.size() > top) out.resize(top);
  return out;
}

int failed_routes(const fs::path& log) {
  return tarnwick_test::count_in_file(log, "failed to add OS route") +
         tarnwick_test::count_in_file(log, "failed to remove OS route");
}

struct Stalls {
  double adding = -1;
  double removal = -1;
};

Stalls run(unsigned threads) {
  tarnwick_test::MeshTopology net;
  if (!net.build()) {
    std::printf("cannot build the namespaces\n");
    return {};
  }
  Device a, b;
  a.ns = net.a;
  b.ns = net.b;
  if (!net.lab.link(a.ns, "a-lan", "192.168.77.1/24", b.ns, "b-lan", "192.168.77.2/24")) return {};
  a.name = "a";
  a.mesh_ip = "10.77.0.1";
  a.listen_port = 51821;
  a.lan_endpoint = "192.168.77.1:51821";
  b.name = "b";
  b.mesh_ip = "10.77.0.2";
  b.listen_port = 51822;
  b.lan_endpoint = "192.168.77.2:51822";
  const std::vector<FakePeer> none;
  json::array devices;
  for (const Device* d : {&a, &b}) {
    json::array on_hello;
    on_hello.push_back(list_of(*d, d == &a ? b : a, none, 0));
    json::object device;
    device["name"] = d->name;
    device["token"] = d->token();
    device["public_key_b64"] = d->keys.pub;
    device["on_hello"] = std::move(on_hello);
    devices.push_back(std::move(device));
  }
  CoordServer server(net.coord_options(json::serialize(devices), kServerPort));
  auto launch = net.launch(TARNWICK_TUNNEL, kServerPort);
  launch.threads = threads;
  if (!tarnwick_test::start_mesh_tunnel(a, launch) || !tarnwick_test::start_mesh_tunnel(b, launch))
    return {};
  server.wait_event("a", "connected", 1, 60);
  server.wait_event("b", "connected", 1, 60);
  if (!tarnwick_test::ping_reachable(a.ns, b.mesh_ip)) {
    std::printf("b is not reachable over the mesh\n");
    return {};
  }
  const fs::path ping_file = launch.dir / "ping.txt";
  tarnwick_test::Child ping({"ip", "netns", "exec", a.ns, "ping", "-D", "-O", "-n", "-i",
                             fmt::format("{}", kPingInterval), b.mesh_ip},
                            ping_file);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int pid = a.tunnel->pid();
  const long rss_base = rss_kib(pid);
  // The server pings the control connection every 100 ms: the pong wait column.
  json::object pinging;
  pinging["device"] = "a";
  pinging["mode"] = "periodic";
  pinging["interval"] = 0.1;
  server.post("/control/ping", pinging);

  std::vector<FakePeer> fakes = fake_peers();
  // Posture reports so far: the answer to a posture query pushed after a list marks the
  // end of that list's application (pushes are handled in order).
  int reports = 0;
  for (;;) {
    try {
      server.wait_frame("a", "posture_report", reports + 1, 0.2);
      ++reports;
    } catch (const std::exception&) {
      break;
    }
  }
  const std::string route_line = "OS route for ";

  std::printf(
      "\nrunning tunnel (%u runtime thread%s) in namespaces, ping every %.0f ms "
      "through it; load: %s",
      threads, threads == 1 ? "" : "s", kPingInterval * 1000,
      tarnwick_test::capture("uptime").c_str());
  std::printf("%-22s %10s %9s %9s %10s %10s %10s %8s\n", "step", "apply ms", "routes", "failed",
              "stall ms", "max rtt", "pong wait", "RSS MiB");
  Stalls stalls;
  long rss_full = 0;
  const std::string many = fmt::format("{} new peers", kMeshPeers);
  // `linger`: how long after the push the step's window stays open (the removal's late work).
  auto step = [&](const std::string& label, std::size_t count, double linger = 0.3) {
    // Handed to the double as the frame's text: decoding and encoding the list as JSON would
    // hold the double's event loop for some 50 ms, and a pong that arrives meanwhile would be
    // recorded that much late.
    const std::string list = json::serialize(list_of(a, b, fakes, count));
    const int routes_before = tarnwick_test::count_in_file(a.log, route_line);
    const int failed_before = failed_routes(a.log);
    const double start = wall_now();
    server.post("/control/push", {{"device", "a"}, {"text", list}});
    // The tunnel reports only a changed answer: the steps ask by turns for its own program
    // (running) and for nothing.
    json::array paths;
    if (reports % 2 == 1) paths.push_back(json::string(fs::canonical(TARNWICK_TUNNEL).string()));
    json::object query;
    query["device"] = "a";
    query["kind"] = "posture_query";
    query["args"] = json::object{{"process_paths", std::move(paths)}};
    server.post("/control/push", query);
    const json::value done = server.wait_frame("a", "posture_report", ++reports, 300);
    const double finished = done.at("time").to_number<double>();
    const double until = std::max(finished + 0.3, start + linger);
    std::this_thread::sleep_for(std::chrono::duration<double>(until - wall_now()));
    const PingWindow w = read_pings(ping_file, start, wall_now());
    const long rss = rss_kib(pid);
    const int routes = tarnwick_test::count_in_file(a.log, route_line) - routes_before;
    const int failed = failed_routes(a.log) - failed_before;
    std::printf("%-22s %10.0f %9d %9d %10.1f %10.1f %10.1f %8.1f\n", label.c_str(),
                (finished - start) * 1000, routes, failed, w.stall_ms(), w.max_rtt_ms,
                longest_pong_wait_ms(server, start, finished), rss / 1024.0);
    if (w.unanswered > 0) std::printf("  %d pings unanswered in this step\n", w.unanswered);
    std::printf("  longest stall ended %.2f s after the push (applied after %.2f s)\n", w.worst_at,
                finished - start);
    std::fflush(stdout);
    return std::pair{rss, w.stall_ms()};
  };
  {
    // The floor: pings through the tunnel with one peer and nothing pushed, on this machine
    // as loaded as it is now.
    const double from = wall_now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const PingWindow w = read_pings(ping_file, from, wall_now());
    std::printf("%-22s %10s %9s %9s %10.1f %10.1f %10.1f %8.1f\n", "idle, 1 peer (3 s)", "-", "-",
                "-", w.stall_ms(), w.max_rtt_ms, longest_pong_wait_ms(server, from, wall_now()),
                rss_base / 1024.0);
  }
  const int lines_before = tarnwick_test::count_in_file(a.log, "\n");
  double applied_at = wall_now();
  double cpu_at = cpu_seconds(pid);
  {
    const auto [rss, stall] = step(many, kMeshPeers);
    rss_full = rss;
    stalls.adding = stall;
  }
  stalls.adding = std::max(stalls.adding, step("same list again", kMeshPeers).second);
  for (std::size_t i = 0; i < kMeshChanged; ++i) {
    fakes[i * (kMeshPeers / kMeshChanged)].route = fake_route(i * (kMeshPeers / kMeshChanged), 1);
  }
  stalls.adding = std::max(stalls.adding, step("100 changed", kMeshPeers).second);
  {
    // The silent peers' handshakes: the initial one, then the retries until they give up (90 s
    // after the first). CPU in 10-s windows from the first list on, then over one retry cycle.
    std::printf("CPU with %zu silent peers, %% of a core per 10 s from the first list on:",
                kMeshPeers);
    double idle_cpu = 0;
    double from = applied_at;
    for (int window = 0; window < kCpuWindows; ++window) {
      const double until = applied_at + 10.0 * (window + 1);
      if (until <= wall_now()) continue;  // the steps took that long: one window for them
      std::this_thread::sleep_for(std::chrono::duration<double>(until - wall_now()));
      const double now = wall_now(), cpu = cpu_seconds(pid);
      idle_cpu = (cpu - cpu_at) / (now - from) * 100;
      std::printf(" %.0f", idle_cpu);
      std::fflush(stdout);
      cpu_at = cpu;
      from = now;
    }
    {
      const double until = from + kRetryCycle;
      std::this_thread::sleep_for(std::chrono::duration<double>(until - wall_now()));
      const double now = wall_now(), cpu = cpu_seconds(pid);
      idle_cpu = (cpu - cpu_at) / (now - from) * 100;
    }
    const int lines = tarnwick_test::count_in_file(a.log, "\n") - lines_before;
    std::printf(
        "\nidle CPU after the apply (one %.0f-s retry cycle from %.0f s on): %.1f%% of a "
        "core; log lines: %d (%.2f per peer)\n",
        kRetryCycle, from - applied_at, idle_cpu, lines, static_cast<double>(lines) / kMeshPeers);
    for (const auto& [count, kind] : frequent_lines(a.log, lines_before, 6))
      std::printf("  %7d  %s\n", count, kind.c_str());
  }
  // The shrink's window runs 10 s: what the tunnel frees late (timer rounds, heap trims) falls
  // in it too.
  const auto [rss_small, removal_stall] = step("back to 2 peers", 0, kAfterShrink);
  stalls.removal = removal_stall;
  std::printf(
      "RSS: %.1f MiB with 1 peer, %.1f MiB with %zu (%.1f KiB per peer), %.1f MiB %.0f s "
      "after shrinking back (%.2fx the start)\n",
      rss_base / 1024.0, rss_full / 1024.0, kMeshPeers + 1,
      static_cast<double>(rss_full - rss_base) / static_cast<double>(kMeshPeers),
      rss_small / 1024.0, kAfterShrink, static_cast<double>(rss_small) / rss_base);
  ping.stop();
  (void)tarnwick_test::stop_mesh_tunnel(a);
  (void)tarnwick_test::stop_mesh_tunnel(b);
  return stalls;
}

}  // namespace mesh

namespace {

int in_process() {
  constexpr std::size_t kPeers = 1000;
  constexpr std::size_t kChanged = 10;

  asio::io_context ioc;
  auto host = std::make_shared<CountingHost>();
  underlay::UnderlayContext underlay(host, "utun9", underlay::underlay_socket([] { return -1; }),
                                     std::nullopt, runtime::Task{});
  dataplane::PeerTable table;
  NullDevice device;
  dataplane::RwCell<dns_resolver::MeshNames> mesh_names;
  const crypto::X25519Key own_private = random_key();
  const crypto::X25519Key own_public = crypto::x25519_public_key(own_private);
  const std::string own_text = base64_encode(own_public);
  PeerListHooks hooks;
  std::size_t datagrams = 0;
  PeerListContext context{
      .table = table,
      .underlay = underlay,
      .device = device,
      .mesh_names = mesh_names,
      .own_private = own_private,
      .own_public = own_public,
      .interface_name = "utun9",
      .mesh_prefix = parse_cidr("100.64.0.1/10"),
      .settings = {},
      .send_direct = [&datagrams](const asio::ip::udp::endpoint&,
                                  std::span<const std::uint8_t> datagram)
          -> asio::awaitable<Result<std::size_t>> {
        ++datagrams;
        co_return datagram.size();
      },
      .hooks = hooks,
      .log = [](std::string_view) {},
  };

  std::vector<PeerInfo> peers;
  for (std::size_t i = 0; i < kPeers; ++i) {
    PeerInfo info;
    info.public_key_b64 = base64_encode(crypto::x25519_public_key(random_key()));
    info.device_name = fmt::format("device-{}", i);
    info.tunnel_ip = fmt::format("100.64.{}.{}", 1 + i / 250, 2 + i % 250);
    info.lan_endpoint = fmt::format("192.0.2.{}:{}", 1 + i % 250, 50000 + i);
    info.public_endpoint = fmt::format("198.51.100.{}:{}", 1 + i % 250, 40000 + i);
    info.advertised_routes.push_back({subnet(i, 0), false});
    info.port_rules.push_back({"tcp", 22, 22});
    peers.push_back(std::move(info));
  }
  PeerInfo own;
  own.public_key_b64 = own_text;
  own.device_name = "this-device";
  own.tunnel_ip = "100.64.0.1";
  peers.push_back(own);

  AppliedPeerKeys applied;
  auto run = [&](const char* label, const std::vector<PeerInfo>& list) {
    host->commands = 0;
    host->programs = 0;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(ioc, apply_peer_list(context, applied, own_text, list), asio::detached);
    ioc.restart();
    ioc.run();
    const auto took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    std::printf("%-28s %10.2f ms %8zu route commands %4zu ip runs\n", label, took.count(),
                host->commands, host->programs);
    return std::pair{took.count(), host->commands};
  };

  std::printf("peer list of %zu peers (each with one advertised subnet)\n", kPeers);
  const auto fresh = run("new", peers);
  const auto same = run("same list again", peers);
  for (std::size_t i = 0; i < kChanged; ++i) {
    peers[i * (kPeers / kChanged)].advertised_routes[0].cidr = subnet(i * (kPeers / kChanged), 1);
  }
  const auto changed = run("10 peers changed", peers);
  std::printf("handshake initiations sent: %zu (one per new peer)\n", datagrams / 2);
  std::printf("new / unchanged time: %.1fx; changed / unchanged time: %.2fx\n",
              fresh.first / same.first, changed.first / same.first);
  std::printf("changed list route commands: %zu (one removal and one addition per change)\n",
              changed.second);
  std::printf("unchanged list route commands: %zu\n", same.second);
  return same.second == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned> threads = {1, 2};
  if (argc > 1) {
    mesh::kMeshPeers = std::stoul(argv[1]);
    threads = {1};
  }
  const int unchanged = in_process();
  if (!tarnwick_test::netns_unavailable_reason().empty()) {
    std::printf("the running tunnel needs network namespaces: %s\n",
                tarnwick_test::netns_unavailable_reason().c_str());
    return 1;
  }
  mesh::Stalls worst;
  for (unsigned n : threads) {
    const mesh::Stalls stalls = mesh::run(n);
    if (stalls.adding < 0 || stalls.removal < 0) return 1;
    worst.adding = std::max(worst.adding, stalls.adding);
    worst.removal = std::max(worst.removal, stalls.removal);
  }
  const std::string size = mesh::kMeshPeers % 1000 == 0
                               ? fmt::format("{}k", mesh::kMeshPeers / 1000)
                               : fmt::format("{}", mesh::kMeshPeers);
  std::printf("max ping stall during %s apply ms: %ld\n", size.c_str(), std::lround(worst.adding));
  std::printf("max ping stall during %s removal ms: %ld\n", size.c_str(),
              std::lround(worst.removal));
  return unchanged;
}
