// tarnwick-node: the data plane of one device from a JSON file, for tests and benchmarks. It
// stands in for the peer-list application with a static list of peers, creates the TUN
// device, binds the peer sockets, runs the TUN reader, the receiver and the timer task, logs
// through the process log and runs until SIGTERM or SIGINT.
//
//   tarnwick-node CONFIG.json
//
// {
//   "private_key": "<base64>", "listen_port": 51820,
//   "tunnel_ip": "10.99.0.1", "tunnel_prefix": 24, "mtu": 1420,
//   "ipv6_peer_paths": false, "threads": 1,
//   "crypto_threads": 3,   (workers sealing and opening; 0: none; absent: as this machine suggests)
//   "block_inbound_traffic": false, "block_lan_access": false,
//   "lan_subnets": ["192.168.1.0/24"],   (absent: the host's own, as tunnel start finds them)
//   "own_routes": ["192.168.50.0/24"],   (networks this device routes for the mesh)
//   "peers": [{"public_key": "<base64>", "endpoint": "192.168.77.2:51820",
//              "tunnel_ip": "10.99.0.2", "routed_prefixes": ["192.168.60.0/24"],
//              "port_rules": [{"protocol": "tcp", "port_start": 22, "port_end": 22}],
//              "replies_only": false}]
// }
// A peer's tunnel address is routed to it without being listed. It prints
// "tarnwick-node: running on <interface>" once every task runs.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "config/log.hpp"
#include "config_agent/peer_list.hpp"
#include "dataplane/outbound.hpp"
#include "dataplane/peer_state.hpp"
#include "dataplane/receiver.hpp"
#include "dataplane/timers.hpp"
#include "json/record_reader.hpp"
#include "nat_probe/probe_message.hpp"
#include "packet_device/packet_device.hpp"
#include "peer_socket/peer_socket.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "underlay/host_candidates.hpp"

namespace {

// One entry of "peers", held as text. The JSON step only fills these strings; main turns them into
// keys, addresses and networks, and answers one that does not parse with "bad peer" and the public
// key.
struct NodePeer {
  std::string public_key;
  std::string endpoint;
  std::string tunnel_ip;
  std::vector<std::string> routed_prefixes;
  std::vector<tarnwick_core::PortRule> port_rules;
  bool replies_only = false;
};

struct NodeConfig {
  std::string private_key;
  std::uint16_t listen_port = 51820;
  std::string tunnel_ip;
  std::uint8_t tunnel_prefix = 24;
  std::uint16_t mtu = 1420;
  bool ipv6_peer_paths = false;
  std::uint8_t threads = 1;
  // Optional so that an absent key stays apart from 0: absent takes default_crypto_threads(),
  // while 0 is handed to CryptoWorkers as it is.
  std::optional<std::uint8_t> crypto_threads;
  bool block_inbound_traffic = false;
  bool block_lan_access = false;
  // An empty list differs from an absent one: with an empty list there are no LAN subnets and the
  // host's interfaces are not read.
  std::optional<std::vector<std::string>> lan_subnets;
  std::vector<std::string> own_routes;
  std::vector<NodePeer> peers;
};

}  // namespace

// A specialization cannot be declared inside the unnamed namespace, so that namespace is closed
// here and reopened below. Both specializations must come before main's read_json<NodeConfig>,
// which would otherwise use the primary template.
template <>
inline constexpr auto tarnwick_core::json::record_fields<NodePeer> =
    std::tuple{json::required("public_key", &NodePeer::public_key),
               json::required("endpoint", &NodePeer::endpoint),
               json::required("tunnel_ip", &NodePeer::tunnel_ip),
               json::field("routed_prefixes", &NodePeer::routed_prefixes),
               json::field("port_rules", &NodePeer::port_rules),
               json::field("replies_only", &NodePeer::replies_only)};

template <>
inline constexpr auto tarnwick_core::json::record_fields<NodeConfig> =
    std::tuple{json::required("private_key", &NodeConfig::private_key),
               json::field("listen_port", &NodeConfig::listen_port),
               json::required("tunnel_ip", &NodeConfig::tunnel_ip),
               json::field("tunnel_prefix", &NodeConfig::tunnel_prefix),
               json::field("mtu", &NodeConfig::mtu),
               json::field("ipv6_peer_paths", &NodeConfig::ipv6_peer_paths),
               json::field("threads", &NodeConfig::threads),
               json::field("crypto_threads", &NodeConfig::crypto_threads),
               json::field("block_inbound_traffic", &NodeConfig::block_inbound_traffic),
               json::field("block_lan_access", &NodeConfig::block_lan_access),
               json::field("lan_subnets", &NodeConfig::lan_subnets),
               json::field("own_routes", &NodeConfig::own_routes),
               json::required("peers", &NodeConfig::peers)};

namespace {

namespace asio = boost::asio;
namespace tc = tarnwick_core;
namespace tn = tarnwick_core::dataplane;
namespace ul = tarnwick_core::underlay;

// Returns the exit code instead of exiting, so that main can write "return die(...)" and its
// locals are still destroyed.
int die(const std::string& message) {
  std::fprintf(stderr, "tarnwick-node: %s\n", message.c_str());
  return 1;
}

std::optional<tc::IpNetwork> parse_network(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(text.substr(0, slash), ec);
  if (ec) return std::nullopt;
  try {
    return tc::IpNetwork::make(address, static_cast<unsigned>(std::stoul(text.substr(slash + 1))));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// All or nothing: one bad entry drops the whole list. An empty input gives an empty list, which is
// a success, so callers test the optional and not the size.
std::optional<std::vector<tc::IpNetwork>> parse_networks(const std::vector<std::string>& texts) {
  std::vector<tc::IpNetwork> out;
  for (const auto& text : texts) {
    auto network = parse_network(text);
    if (!network) return std::nullopt;
    out.push_back(*network);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return die("usage: tarnwick-node CONFIG.json");
  std::ifstream file(argv[1]);
  std::stringstream text;
  text << file.rdbuf();
  // A file that cannot be opened leaves the text empty, and that is then parsed like any other
  // content.
  auto config = tc::json::read_json<NodeConfig>(text.str());
  if (!config) return die("bad config: " + config.error());

  const auto own_key = tn::peer_key_from_text(config->private_key);
  boost::system::error_code ec;
  const auto tunnel_ip = asio::ip::make_address_v4(config->tunnel_ip, ec);
  // The tunnel address of this node must be IPv4, because make_address_v4 sets ec for anything
  // else; a peer's tunnel_ip below may be of either family.
  if (!own_key || ec) return die("bad private_key or tunnel_ip");
  const auto mesh_prefix = tc::IpNetwork::make(tunnel_ip, config->tunnel_prefix);
  const auto own_routes = parse_networks(config->own_routes);
  if (!own_routes) return die("bad own_routes");
  std::vector<tc::IpNetwork> lan_subnets;
  if (config->lan_subnets) {
    auto parsed = parse_networks(*config->lan_subnets);
    if (!parsed) return die("bad lan_subnets");
    lan_subnets = *parsed;
  } else if (auto interfaces = ul::read_os_interfaces()) {
    // Reached only when the file has no lan_subnets. If the interfaces cannot be read, the list
    // stays empty and the start goes on.
    lan_subnets = ul::local_subnets(*interfaces, mesh_prefix);
  }

  tc::start_logging();
  asio::io_context io;
  auto& clock = tc::runtime::system_clock();

  auto device = tc::packet_device::create_packet_device(
      io.get_executor(), {tunnel_ip, config->tunnel_prefix, config->mtu, "utun%d"});
  if (!device) return die("packet device: " + device.error());
  auto sockets = tc::peer_socket::open_peer_sockets(io.get_executor(), config->listen_port,
                                                    config->ipv6_peer_paths);
  if (!sockets) return die("peer socket: " + sockets.error());

  // The tasks share this table. It is filled before they are spawned and before a thread runs io,
  // so the values are written directly here.
  auto table = std::make_shared<tn::PeerTable>();
  table->tunnel_mtu = config->mtu;
  table->own_routes.value = *own_routes;
  std::uint32_t next_index = 1;
  for (const auto& p : config->peers) {
    const auto key = tn::peer_key_from_text(p.public_key);
    const auto endpoint = tc::parse_socket_address(p.endpoint);
    const auto peer_ip = asio::ip::make_address(p.tunnel_ip, ec);
    auto prefixes = parse_networks(p.routed_prefixes);
    // ec belongs to peer_ip alone: make_address clears it on success, and parse_networks keeps its
    // own. One bad peer ends the program, rather than leaving a mesh with a peer missing.
    if (!key || !endpoint || ec || !prefixes) return die("bad peer " + p.public_key);
    prefixes->insert(prefixes->begin(), *tc::IpNetwork::make(peer_ip, peer_ip.is_v4() ? 32 : 128));
    tn::PeerSetup setup;
    setup.key = *key;
    setup.device_name = p.tunnel_ip;
    setup.candidate_endpoints = {*endpoint};
    setup.routed_prefixes = *prefixes;
    for (const auto& rule : p.port_rules)
      setup.access_rules.push_back({rule.protocol, rule.port_start, rule.port_end, std::nullopt});
    setup.replies_only = p.replies_only;
    setup.block_inbound_traffic = config->block_inbound_traffic;
    // The old value of next_index is shifted, so the peers get 256, 512, 768 and so on. The low
    // eight bits stay zero, which keeps the peers' indexes 256 apart.
    setup.session_index = next_index++ << 8;
    setup.tunnel_ip = peer_ip;
    setup.tunnel_mtu = config->mtu;
    auto state = tn::make_peer_state(own_key->bytes, setup, clock.now());
    // Only this map holds the state. The index, endpoint, relay and route lookups below give the
    // public key, which then leads here, so a new peer has to be entered in all of them.
    table->peers.value.emplace(*key, state);
    table->peer_by_index.value.emplace(setup.session_index, *key);
    table->peer_by_endpoint.value.emplace(*endpoint, *key);
    table->peer_by_relay_id.value.emplace(tn::relay_id(*key), *key);
    for (const auto& prefix : *prefixes)
      table->route_table.value.insert(prefix.address(), prefix.prefix_length(), *key);
  }

  // The TUN reader and the receiver share this one set of workers, so the configured number is for
  // both directions together.
  const auto crypto_workers = std::make_shared<tn::CryptoWorkers>(
      config->crypto_threads ? *config->crypto_threads : tn::default_crypto_threads());

  tn::ReceiverInputs inputs;
  inputs.table = table;
  inputs.sockets = *sockets;
  inputs.device = *device;
  inputs.clock = &clock;
  inputs.mesh_prefix = mesh_prefix;
  // The same setting also went into each PeerSetup above; the two must agree.
  inputs.block_inbound_traffic = config->block_inbound_traffic;
  inputs.block_lan_access = config->block_lan_access;
  inputs.tunnel_ip = tunnel_ip;
  inputs.lan_subnets = lan_subnets;
  inputs.workers = crypto_workers;

  // The signal handler reads this vector by reference. It is complete before io runs, and it
  // outlives the joins at the end of main.
  std::vector<tc::runtime::Task> tasks;
  tasks.push_back(tc::runtime::Task::spawn(
      io.get_executor(), tn::run_tun_reader(*device, table, *sockets, clock, crypto_workers)));
  tasks.push_back(
      tc::runtime::Task::spawn(io.get_executor(), tn::run_udp_receiver(std::move(inputs))));
  tasks.push_back(
      tc::runtime::Task::spawn(io.get_executor(), tn::run_wg_timers(table, *sockets, clock)));

  // Registered before the "running" line is printed: a test that waits for that line and then
  // sends SIGTERM gets this handler, not the default action that kills the process.
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) {
    // The tasks are told to end first; io.stop() then makes io.run() return in every thread
    // without waiting for work still queued.
    for (const auto& task : tasks) task.abort();
    io.stop();
  });

  // The device was asked for with a name pattern, so the real name is read back. Failing to get it
  // only prints "?".
  const auto name = (*device)->name();
  std::printf("tarnwick-node: running on %s\n", name ? name->c_str() : "?");
  // Standard output to a pipe is buffered, so without the flush a waiting test would not see the
  // line.
  std::fflush(stdout);
  std::vector<std::thread> workers;
  // Counts from 1 because the main thread runs io too: "threads": 4 starts three workers, while 0
  // and 1 start none.
  for (unsigned i = 1; i < std::max<unsigned>(1, config->threads); ++i)
    workers.emplace_back([&io] { io.run(); });
  io.run();
  // The workers use io, a local of main, and destroying a std::thread that was not joined ends the
  // process through std::terminate.
  for (auto& worker : workers) worker.join();
  return 0;
}
