/*
 * Brings up one run of the tunnel: it checks the key and the address, binds the peer sockets,
 * probes the NAT while the packet device is created, spawns the background tasks and then stores
 * the finished record in the application state. The waits for the lookup, the bind, the device and
 * the probe each race a stop signal, and a start cancelled there returns before a record exists.
 * The tasks share the peer table, the sockets and the DNS state through shared pointers, never
 * through the record. The control connection comes last, because its handlers need the stored run.
 * When the TUN reader ends by itself, the code here also notes the failure and stops the rest of
 * that run, but leaves the record in its slot.
 */
#include "tunnel/start.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/log.hpp"
#include "crypto/secret.hpp"
#include "dataplane/ice_manager.hpp"
#include "dataplane/outbound.hpp"
#include "dataplane/receiver.hpp"
#include "dataplane/timers.hpp"
#include "dns_resolver/mesh_dns.hpp"
#include "nat_probe/probe_message.hpp"
#include "nat_probe/resolve.hpp"
#include "nat_probe/startup_probe.hpp"
#include "os_routes/command.hpp"
#include "relay/relay_client.hpp"
#include "resolver/resolver.hpp"
#include "tunnel/network_watcher.hpp"
#include "tunnel/push_handlers.hpp"
#include "underlay/host_candidates.hpp"
#include "underlay/host_network.hpp"
#include "util/base64.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core::tunnel {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using ip::udp;
using namespace boost::asio::experimental::awaitable_operators;

// Works by cutting a view from both ends, and copies only the host that is left. The order counts:
// the scheme must go before the cuts at "/" and ":", since it contains both characters.
std::optional<std::string> server_host_from_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.starts_with("https://")) {
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  }
  // The path goes first, then the port: "mesh:8080/api" becomes "mesh:8080" and then "mesh".
  url = url.substr(0, url.find('/'));
  url = url.substr(0, url.find(':'));
  // A text such as ":8080" leaves nothing. start_tunnel takes none as "no probe target" and "no
  // server address", not as an error.
  if (url.empty()) return std::nullopt;
  return std::string(url);
}

// Both limits are allowed values. The log line exists only when the value had to move, so a
// setting within the range passes silently.
MtuChoice clamp_mtu(std::uint16_t mesh_mtu) {
  const unsigned used = std::clamp<unsigned>(mesh_mtu, kMinMtu, kMaxMtu);
  MtuChoice choice{used, std::nullopt};
  if (used != mesh_mtu) {
    choice.log_line = fmt::format("[tarnwick] mtu: {} is outside {}-{}, using {}", mesh_mtu,
                                  kMinMtu, kMaxMtu, used);
  }
  return choice;
}

// The comparison is exact after trimming: " yes " turns IPv6 peers off, while "YES", "on" and an
// empty value leave them on.
bool ipv6_peers_disabled(const std::optional<std::string_view>& value) {
  if (!value) return false;
  const std::string_view trimmed = os_routes::trim_white_space(*value);
  return trimmed == "1" || trimmed == "true" || trimmed == "yes";
}

namespace {

// Holds a reference, so the sink must outlive it. In start_tunnel that is `env.log`, which lives
// in the coroutine's own frame; the spawned tasks get copies of the function instead, because they
// outlast the start.
struct Log {
  const std::function<void(std::string_view)>& sink;
  void operator()(std::string_view line) const { log_line_to(sink, line); }
};

// An IP literal is its own answer; otherwise the first IPv4 address of the lookup, else the
// first of any family. None when the name does not resolve within the probe's lookup limit.
asio::awaitable<std::optional<ip::address>> server_address(std::optional<std::string> host) {
  if (!host) co_return std::nullopt;
  auto looking = resolver::look_up(*host, nat_probe::kProbeLookupLimit);
  const resolver::Answer found = co_await std::move(looking);
  // A failed lookup is not an error for the start: it goes on without the server's address.
  if (!found.ok()) co_return std::nullopt;
  for (const auto& address : found.addresses)
    if (address.is_v4()) co_return address;
  // Reached when no address is IPv4. front() relies on an ok answer holding at least one address.
  co_return found.addresses.front();
}

// Runs `work` and keeps its value in `out`.
template <class T>
asio::awaitable<void> keep_value(std::optional<T>& out, asio::awaitable<T> work) {
  // Turns work with a value into work without one, so that the void form of unless_cancelled can
  // race it. `out` must live until the work has ended.
  out.emplace(co_await std::move(work));
}

// Whether `work` ran to its end before a stop cancelled the start; when the stop came first,
// `work` is cancelled where it waits (a lookup left running on its thread is dropped there).
asio::awaitable<bool> unless_cancelled(runtime::StopSignal& cancel, asio::awaitable<void> work) {
  auto stopped = cancel.wait();
  const auto outcome = co_await (std::move(work) || std::move(stopped));
  // The index names the side that finished first: 0 is `work`, 1 is the stop. The operator cancels
  // the other side and waits for it to end before this resumes, so nothing still uses the caller's
  // locals afterwards.
  co_return outcome.index() == 0;
}

// `work`'s value, or nothing when a stop cancelled the start first.
template <class T>
asio::awaitable<std::optional<T>> unless_cancelled(runtime::StopSignal& cancel,
                                                   asio::awaitable<T> work) {
  // The outer optional speaks only of the stop. T may be an optional or a Result of its own, so a
  // caller can tell "cancelled" from "ran and found nothing" or "ran and failed".
  std::optional<T> value;
  auto keeping = keep_value(value, std::move(work));
  if (!co_await unless_cancelled(cancel, std::move(keeping))) co_return std::nullopt;
  co_return value;
}

// The text a bind fails with when its port is taken, as the bind's error reads it.
const std::string& address_in_use_text() {
  // A failed bind arrives here as text without its error code, so the test for a taken port
  // compares it with the system's own message for EADDRINUSE.
  static const std::string text =
      boost::system::error_code(EADDRINUSE, boost::system::system_category()).message();
  return text;
}

// Tries once at once and then once after each wait in kBindRetryWaitsMs, so three waits would make
// four attempts. Every bind error is retried, not just a taken port; only the final message tells
// the two apart.
asio::awaitable<Result<udp::socket>> bind_ipv4_with_retries(const asio::any_io_executor& executor,
                                                            std::uint16_t port,
                                                            runtime::Clock& clock) {
  const udp::endpoint at(ip::address_v4::any(), port);
  auto socket = peer_socket::bind_peer_socket(executor, at);
  // Each turn looks at the attempt made before it, so the bind that follows the last wait is
  // checked below the loop.
  for (const int wait : kBindRetryWaitsMs) {
    if (socket) co_return socket;
    co_await clock.sleep_for(std::chrono::milliseconds(wait));
    socket = peer_socket::bind_peer_socket(executor, at);
  }
  if (socket) co_return socket;
  // Still in use after the retries, the port is held by a program other than a helper of ours
  // that is ending (another user's tunnel, for one): the way out is another port.
  if (socket.error() == address_in_use_text()) {
    co_return fail(
        "UDP port {} is taken by another program on this computer, perhaps another user's "
        "Tarnwick: choose a free port in Settings > Network > Tunnel > Listen Port and connect "
        "again",
        port);
  }
  co_return fail(
      "binding UDP port {} after retrying for ~{}ms - if this still says the address is in use, "
      "a second Tarnwick process holding the port is the likely cause, not an internal cleanup "
      "race: {}",
      port, kBindRetryTotalMs, socket.error());
}

// None is a normal result here, for the switch in the environment as for a failed bind: the run
// then has IPv4 peer sockets only, and start_tunnel does not fail.
std::optional<udp::socket> open_ipv6_socket(const asio::any_io_executor& executor,
                                            std::uint16_t port, const Log& log) {
  // getenv gives null for an unset variable, and a string_view must not be built from null, so
  // that case is passed on as none.
  const char* env = std::getenv("TARNWICK_DISABLE_IPV6_PEERS");
  if (ipv6_peers_disabled(env ? std::optional<std::string_view>(env) : std::nullopt)) {
    log("[tarnwick] ipv6: peer connections over IPv6 are off (TARNWICK_DISABLE_IPV6_PEERS)");
    return std::nullopt;
  }
  auto socket = peer_socket::bind_peer_socket(executor, udp::endpoint(ip::address_v6::any(), port));
  if (!socket) {
    log(
        fmt::format("[tarnwick] ipv6: no IPv6 peer socket on port {} ({}) - peers connect over "
                    "IPv4 only, as before",
                    port, socket.error()));
    return std::nullopt;
  }
  return std::move(*socket);
}

// The sockets and the result box come as shared pointers by value, so both stay alive while the
// probe runs. start_tunnel reads the box only after joining this task, which is why it needs no
// lock.
asio::awaitable<void> run_startup_probe(std::shared_ptr<peer_socket::PeerSockets> sockets,
                                        std::optional<nat_probe::ProbeTarget> target,
                                        std::shared_ptr<std::optional<udp::endpoint>> result,
                                        nat_probe::ProbeEnv env) {
  *result = co_await nat_probe::startup_nat_probe(sockets->ipv4_socket, target, env);
}

// For the log only: it lists the addresses and leaves out the bases of reflexive candidates.
std::string candidate_list(const std::vector<nat_probe::LocalCandidate>& candidates) {
  std::vector<udp::endpoint> addresses;
  for (const auto& c : candidates) addresses.push_back(c.address);
  return nat_probe::socket_address_list(addresses);
}

runtime::Task spawn(const asio::any_io_executor& executor, asio::awaitable<void> body) {
  return runtime::Task::spawn(executor, std::move(body));
}

// A failed run: its control connection and its tasks other than the reader are stopped, so
// that nothing goes on as if the tunnel carried packets (the server would see the device
// online, peers would hear keepalives from a node that drops their packets). The record
// stays in its slot, with its tasks, for the watchdog's restart or the user's stop to tear
// down. Waits for a start in progress, which may be the one that made this run.
asio::awaitable<void> retire_failed_run(AppState& state,
                                        const std::shared_ptr<RunFailure>& failure) {
  // Held to the end of the function. start_tunnel takes the same lock first and keeps it until it
  // returns, so no new run can put its control connection in place between the check below and the
  // stop of the connection.
  auto handover = co_await state.handover_lock.lock();
  std::shared_ptr<RunningTunnel> tunnel;
  {
    auto guard = co_await state.tunnel_lock.lock();
    // The failure object is made once for each run, so comparing the pointers tells whether the
    // slot still holds the run that failed. A newer run in the slot must not be stopped for an
    // older one's failure.
    if (state.tunnel && state.tunnel->failure == failure) tunnel = state.tunnel;
  }
  if (!tunnel) co_return;  // torn down meanwhile
  {
    auto guard = co_await state.config_agent_lock.lock();
    // Taking the handle out leaves the state without a control connection, so no later code finds
    // a stopped one there.
    auto handle = std::exchange(state.config_agent, std::nullopt);
    if (handle) handle->stop();
  }
  // Begins after the reader's slot because this code runs inside the reader's task: aborting that
  // slot would cancel this very coroutine. It depends on kTunReaderSlot being the first index.
  for (std::size_t slot = kTunReaderSlot + 1; slot < kTaskSlotCount; ++slot) {
    std::lock_guard lock(tunnel->tasks[slot].mutex);
    // The slot is empty for the ICE manager of a relay-only run, or once teardown took the task.
    // An aborted task stays in its slot.
    if (const auto& task = tunnel->tasks[slot].task) task->abort();
  }
}

// The reader ends by itself only when the device has failed for good; then so has the run.
asio::awaitable<void> read_until_failure(AppState& state, std::shared_ptr<RunFailure> failure,
                                         std::function<void(std::string_view)> log,
                                         std::function<void(std::string_view)> on_failure,
                                         std::shared_ptr<packet_device::PacketDevice> device,
                                         std::shared_ptr<dataplane::PeerTable> table,
                                         std::shared_ptr<peer_socket::PeerSockets> sockets,
                                         runtime::Clock& clock) {
  co_await dataplane::run_tun_reader(device, table, sockets, clock);
  const std::string reason = device->gone() ? "the TUN device is gone" : "the TUN device failed";
  // Recorded before any task is stopped. Otherwise tunnel_failure could find an ended task without
  // a reason and give the general note in place of this one.
  failure->set(reason);
  log_line_to(
      log,
      fmt::format("[tarnwick] tunnel failed: {} - stopping its tasks and the control connection",
                  reason));
  co_await retire_failed_run(state, failure);
  // Called last, when retire_failed_run has given its locks back, so the callback can itself lead
  // to a stop or a restart that needs them.
  if (on_failure) on_failure(reason);
}

}  // namespace

// Every early return lies before the resolver files are first written; from there on the steps run
// through to the stored record. A new step that can fail therefore belongs above that point, or
// must itself undo the tasks and files begun by then. `state` and the clock are kept by reference
// in the tasks and must outlive them.
asio::awaitable<Result<void>> start_tunnel(AppState& state, TunnelConfig config,
                                           const AppSettings& app_settings, TunnelEnv env) {
  runtime::BlockingRoles& pools = env.pools ? *env.pools : runtime::process_blocking_roles();
  // Host commands, the packet device and the resolver files, in order.
  runtime::BlockingPool& pool = pools.host_network;
  runtime::Clock& clock = env.clock ? *env.clock : runtime::system_clock();
  const Log log{env.log};
  const nat_probe::ProbeEnv probe_env{&clock, env.log};
  const auto executor = co_await asio::this_coro::executor;

  // Set by a stop that comes while this start still waits.
  const std::shared_ptr<runtime::StopSignal> cancel =
      env.cancel ? env.cancel : state.start_cancel_signal();

  // 1, 2. The hand-over lock first, then the lifecycle lock.
  auto handover = co_await state.handover_lock.lock();
  // Kept through all the waits below until the record is stored, so two starts cannot both find
  // the slot empty. retire_failed_run takes the two locks in the same order.
  auto lifecycle = co_await state.tunnel_lock.lock();
  if (state.tunnel) co_return fail("Tunnel already running; stop it first");
  // A stop may have come while this start waited for the locks, and nothing needs undoing yet.
  if (cancel->is_set()) co_return Error{std::string(kStartCancelled)};

  // 3. Private key.
  if (config.private_key_b64.empty()) co_return Error{missing_identity_error()};
  auto raw_key = base64_decode(config.private_key_b64);
  if (!raw_key) co_return fail("private key is not valid base64");
  // The size must be checked before the copy, which writes as many bytes as were decoded into a
  // buffer of 32. The decoded bytes are zeroed on this path as well as after the copy.
  if (raw_key->size() != 32) {
    crypto::secure_zero(std::span<std::uint8_t>(*raw_key));
    co_return fail("private key must decode to 32 bytes");
  }
  crypto::SecretBytes<32> private_key;
  std::copy(raw_key->begin(), raw_key->end(), private_key.begin());
  crypto::secure_zero(std::span<std::uint8_t>(*raw_key));

  // 4. Tunnel address.
  boost::system::error_code ec;
  const auto tunnel_address = ip::make_address_v4(config.tunnel_address, ec);
  if (ec) co_return fail("invalid tunnel address");
  // The device's own address: loopback would carry the host's own traffic into the tunnel.
  if (!usable_own_address(ip::address(tunnel_address)))
    co_return fail("invalid tunnel address {}", tunnel_address.to_string());
  // A /31 or /32 has neither a network nor a broadcast address: each of its addresses is a
  // device's.
  if (config.tunnel_prefix < 31) {
    // With prefix 24 the last byte 0 is refused as the network address and 255 as the broadcast
    // address. With prefix 30, the last bytes 4 and 7 are refused and 5 and 6 are left for
    // devices.
    const ip::network_v4 mesh(tunnel_address, config.tunnel_prefix);
    const std::string address = tunnel_address.to_string();
    // The network object keeps the device's host bits; canonical() clears them, so that the
    // message names the mesh and not the address again.
    const std::string prefix = mesh.canonical().to_string();
    if (tunnel_address == mesh.network()) {
      co_return fail(
          "invalid tunnel address {}: the network address of {} names the whole mesh, "
          "not one device",
          address, prefix);
    }
    if (tunnel_address == mesh.broadcast()) {
      co_return fail(
          "invalid tunnel address {}: the broadcast address of {} reaches every device "
          "of the mesh, not one",
          address, prefix);
    }
  }

  // 5, 6. Probe target and coordination server address.
  std::optional<nat_probe::ProbeTarget> probe_target;
  // Without a target in relay-only mode, neither the start-up probe nor the network watcher is
  // given a server to ask. The server's address is still looked up below, for the underlay
  // context.
  if (!app_settings.relay_only) {
    if (auto host = server_host_from_url(config.server_url))
      probe_target = nat_probe::ProbeTarget{*host, config.stun_port};
  }
  auto server_host = server_host_from_url(config.server_url);
  auto looking = server_address(std::move(server_host));
  const auto looked_up = co_await unless_cancelled(*cancel, std::move(looking));
  // None at this level means the stop came first. An unresolved name is the inner optional, which
  // is carried on as it is.
  if (!looked_up) co_return Error{std::string(kStartCancelled)};
  const std::optional<ip::address> coordination_address = *looked_up;

  // 7. Settings in force for the run.
  const AppSettings settings = app_settings;

  // 8. MTU.
  const MtuChoice mtu = clamp_mtu(app_settings.mesh_mtu);
  if (mtu.log_line) log(*mtu.log_line);

  // 9 to 11. Peer sockets.
  auto binding = bind_ipv4_with_retries(executor, config.listen_port, clock);
  auto ipv4_bound = co_await unless_cancelled(*cancel, std::move(binding));
  if (!ipv4_bound) co_return Error{std::string(kStartCancelled)};
  Result<udp::socket> ipv4 = std::move(*ipv4_bound);
  if (!ipv4) co_return std::move(ipv4).take_error();
  std::optional<udp::socket> ipv6;
  // Uses the same port as the IPv4 socket, and comes after it, because only the IPv4 bind decides
  // whether the run can start.
  if (!settings.relay_only && settings.ipv6_peer_paths)
    ipv6 = open_ipv6_socket(executor, config.listen_port, log);
  auto sockets = std::make_shared<peer_socket::PeerSockets>(
      peer_socket::PeerSockets{std::move(*ipv4), std::move(ipv6)});

  // 12. The start-up probe and the packet device, side by side.
  auto probe_result = std::make_shared<std::optional<udp::endpoint>>();
  // Spawned rather than awaited, so that the probe's network wait and the creation of the device
  // overlap. From here on each way out must end this task first.
  const runtime::Task probe =
      spawn(executor, run_startup_probe(sockets, probe_target, probe_result, probe_env));
  const packet_device::PacketDeviceConfig device_config{tunnel_address, config.tunnel_prefix,
                                                        mtu.mtu, "utun%d"};
  // Captures copies, since the call runs on a pool thread and can outlast a start that was
  // cancelled while waiting for it.
  auto create = [executor, device_config] {
    return packet_device::create_packet_device(executor, device_config);
  };
  // A device made after a stop cancelled the wait for it is closed with its last reference,
  // on the pool's thread: it changed nothing else on the host.
  std::optional<Result<std::shared_ptr<packet_device::PacketDevice>>> created;
  std::string creation_failure;
  bool cancelled = false;
  try {
    auto creating = pool.run(std::move(create));
    auto outcome = co_await unless_cancelled(*cancel, std::move(creating));
    if (outcome) {
      created.emplace(std::move(*outcome));
    } else {
      cancelled = true;
    }
  } catch (const std::exception& e) {
    creation_failure = e.what();
  }
  // Covers three cases: cancelled, thrown, and an error that create_packet_device returned. The
  // first two leave `created` empty, so the checks below must run before it is dereferenced.
  if (!created || !*created) {
    // The probe uses the IPv4 socket. It is aborted and then waited for, so that it does not work
    // on after the start has reported its end.
    probe.abort();
    co_await probe.join();
    if (cancelled) co_return Error{std::string(kStartCancelled)};
    if (!created) co_return fail("{}", creation_failure);
    co_return std::move(*created).take_error();
  }
  std::shared_ptr<packet_device::PacketDevice> device = std::move(**created);
  auto probing = probe.join();
  if (!co_await unless_cancelled(*cancel, std::move(probing))) {
    probe.abort();
    co_await probe.join();
    // No record exists yet, so no teardown would find this device; it is closed here by hand.
    device->close();
    co_return Error{std::string(kStartCancelled)};
  }
  // The probe has been joined, so nothing writes the box any more. None means that no public
  // address was found, and the run goes on without a reflexive candidate.
  const std::optional<udp::endpoint> public_endpoint = *probe_result;

  // 13. Interface name.
  auto named = packet_device::interface_name_or_fallback(device->name());
  if (named.log_line) log(*named.log_line);
  const std::string interface_name = std::move(named.name);

  // 14. Mesh prefix.
  const std::optional<IpNetwork> mesh_prefix =
      IpNetwork::make(ip::address(tunnel_address), config.tunnel_prefix);

  // 15. Resolver files: the first reconcile writes the "mesh" domain's file.
  auto dns_state = std::make_shared<dataplane::RwCell<DnsState>>();
  auto resolver_lock = std::make_shared<ResolverLock>();
  std::shared_ptr<LinkDns> link_dns;
  // Without this the run leaves systemd-resolved alone: the link's DNS is not touched, and no
  // second reconcile is asked for when the mesh resolver begins to answer.
  if (env.link_dns) {
    link_dns = std::make_shared<LinkDns>();
    link_dns->run = system_link_dns_runner(pool);
  }
  // Copied into both reconciles, the one just below and the one at on_listening. The copies point
  // to one lock and one DnsState, so they run in turn and see the same pushed names.
  const ResolverSync resolver_sync{env.resolver_dir, tunnel_address, dns_state,
                                   resolver_lock,    &pool,          env.log,
                                   interface_name,   link_dns,       env.host_changes};
  spawn_resolver_sync(executor, resolver_sync);

  // 16, 18, 23. Tables, the IPv6 mesh address slot and the queues, all empty.
  auto table = std::make_shared<dataplane::PeerTable>();
  // The clamped value, the same one the device was created with, not the raw setting.
  table->tunnel_mtu = static_cast<std::uint16_t>(mtu.mtu);

  // 17. Host candidates.
  std::vector<udp::endpoint> host_candidates;
  if (settings.relay_only) {
    log("[tarnwick] relay-only mode: no candidates will be gathered or advertised; all peer "
        "traffic rides the relay (one must be deployed, or no peer is reachable)");
  } else {
    host_candidates = underlay::gather_host_candidates(config.listen_port, mesh_prefix);
  }
  std::vector<nat_probe::LocalCandidate> candidates;
  // A host candidate is its own base, so it carries none; the reflexive candidate further down
  // names the host address it was seen from.
  for (const auto& address : host_candidates) candidates.push_back({address, std::nullopt});

  // 19. LAN subnets.
  std::vector<IpNetwork> lan_subnets;
  if (auto interfaces = underlay::read_os_interfaces()) {
    lan_subnets = underlay::local_subnets(*interfaces, mesh_prefix);
    // unique() removes only equal neighbours, so the list must be sorted first. A cable and a
    // wireless card on the same network give the same subnet twice, and one entry is left.
    std::sort(lan_subnets.begin(), lan_subnets.end(), [](const IpNetwork& a, const IpNetwork& b) {
      return std::pair(a.address(), a.prefix_length()) < std::pair(b.address(), b.prefix_length());
    });
    lan_subnets.erase(std::unique(lan_subnets.begin(), lan_subnets.end()), lan_subnets.end());
  } else {
    log(
        fmt::format("[tarnwick] security: could not enumerate interfaces ({}) - \"Block LAN "
                    "Access\" has nothing to protect this run",
                    interfaces.error()));
  }

  // 20. Reflexive candidate.
  if (public_endpoint) {
    if (host_candidates.empty()) {
      log(
          fmt::format("[tarnwick] ice: have a reflexive address ({}) but no local host address "
                      "to use as its base - skipping",
                      socket_address_text(*public_endpoint)));
    } else if (*public_endpoint != host_candidates.front()) {
      // Without address translation the public address equals the first host address, and adding
      // it would list one candidate twice. The first host candidate serves as the base.
      candidates.push_back({*public_endpoint, host_candidates.front()});
    }
  }
  log(fmt::format("[tarnwick] ice: local candidates {}", candidate_list(candidates)));
  auto local_candidates = std::make_shared<nat_probe::LocalCandidates>();
  local_candidates->entries = std::move(candidates);

  // 21. IPv6 candidate.
  std::optional<udp::endpoint> ipv6_candidate;
  if (sockets->ipv6_socket) {
    boost::system::error_code port_ec;
    // The overload with an error code does not throw. A failure here leaves the run without an
    // IPv6 candidate, as checked where the candidate is made.
    const auto bound = sockets->ipv6_socket->local_endpoint(port_ec);
    if (auto interfaces = underlay::read_os_interfaces()) {
      auto entries = underlay::global_ipv6_address(*interfaces);
      std::sort(entries.begin(), entries.end(),
                [](const underlay::HostIpv6Entry& a, const underlay::HostIpv6Entry& b) {
                  // false sorts before true, so an address on a physical interface beats any on a
                  // virtual one, even with a lower number there. Ties go to the lowest address,
                  // which makes the choice the same at each start.
                  return std::pair(a.is_virtual, a.address) < std::pair(b.is_virtual, b.address);
                });
      if (!entries.empty() && !port_ec)
        ipv6_candidate = udp::endpoint(entries.front().address, bound.port());
    } else {
      log(fmt::format(
          "[tarnwick] ipv6: could not list this machine's addresses ({}) - no IPv6 candidates",
          interfaces.error()));
    }
    if (ipv6_candidate) {
      log(fmt::format("[tarnwick] ipv6: {} ready for peers IPv4 cannot reach directly",
                      nat_probe::socket_address_list({*ipv6_candidate})));
    }
  }

  // 22. Further slots.
  auto control_outbox = std::make_shared<nat_probe::ControlOutboxSlot>();
  const crypto::X25519Key public_key = crypto::x25519_public_key(private_key);
  auto relay_grant = std::make_shared<dataplane::RwCell<std::optional<RelayGrant>>>();

  // 24. Tasks.
  relay::RelayClientInputs relay_inputs;
  relay_inputs.relay_grant = relay_grant;
  relay_inputs.own_public_key = public_key;
  relay_inputs.table = table;
  relay_inputs.clock = &clock;
  relay_inputs.log = env.log;
  runtime::Task relay_client = spawn(executor, relay::run_relay_client(std::move(relay_inputs)));

  auto host = underlay::system_host_network(pool, env.host_changes);
  // This task has no slot in the record; the underlay context below takes its handle over.
  runtime::Task leftover_block = spawn(executor, underlay::clear_leftover_ipv6_block(host));
  // The socket's handle is asked for at each call through the shared sockets, not copied as a
  // number now.
  auto underlay_context = std::make_shared<underlay::UnderlayContext>(
      host, interface_name,
      underlay::underlay_socket([sockets] { return sockets->ipv4_socket.native_handle(); }),
      coordination_address, std::move(leftover_block));

  // Made before the record, since the reader needs it at once. The same pointer goes into the
  // record below, and retire_failed_run recognises the run by it.
  auto failure = std::make_shared<RunFailure>();
  // If the device fails at once, the reader's clean-up waits for the hand-over lock that this
  // start still holds, and so finds the record already stored.
  runtime::Task tun_reader = spawn(
      executor,
      read_until_failure(state, failure, env.log, env.on_failure, device, table, sockets, clock));

  dataplane::ReceiverInputs receiver;
  receiver.table = table;
  receiver.sockets = sockets;
  receiver.device = device;
  receiver.clock = &clock;
  receiver.mesh_prefix = mesh_prefix;
  // Left unset in a relay-only run, where no host candidates were gathered.
  if (!host_candidates.empty()) receiver.local_host_v4 = host_candidates.front();
  receiver.local_host_v6 = ipv6_candidate;
  receiver.block_inbound_traffic = settings.block_inbound_traffic;
  receiver.block_lan_access = settings.block_lan_access;
  receiver.tunnel_ip = tunnel_address;
  receiver.lan_subnets = lan_subnets;
  runtime::Task udp_receiver = spawn(executor, dataplane::run_udp_receiver(std::move(receiver)));

  WatcherInputs watcher;
  watcher.probe_target = probe_target;
  watcher.startup_result = public_endpoint;
  watcher.sockets = sockets;
  watcher.table = table;
  watcher.local_candidates = local_candidates;
  watcher.control_outbox = control_outbox;
  watcher.underlay = underlay_context;
  watcher.listen_port = config.listen_port;
  watcher.mesh_prefix = mesh_prefix;
  watcher.reconnect_on_network_change = settings.reconnect_on_network_change;
  // One context serves the watcher and the ICE manager, so candidates found after a network change
  // go to the same peer table and candidate list that the manager works with.
  const dataplane::IceContext ice{table,      local_candidates, mesh_prefix,
                                  public_key, &clock,           env.log};
  watcher.hand_off = [ice](const std::vector<nat_probe::LocalCandidate>& added) {
    return dataplane::hand_local_candidates(ice, added);
  };
  runtime::Task network_watcher =
      spawn(executor, watch_network_changes(std::move(watcher), probe_env));

  runtime::Task wg_timers = spawn(executor, dataplane::run_wg_timers(table, sockets, clock));

  // Relay-only runs have no direct paths to look for.
  std::optional<runtime::Task> ice_manager;
  if (!settings.relay_only) {
    dataplane::IceManagerInputs ice_inputs;
    ice_inputs.context = ice;
    ice_inputs.sockets = sockets;
    ice_inputs.control_outbox = control_outbox;
    ice_inputs.private_key = private_key;
    if (ipv6_candidate) ice_inputs.ipv6_host_candidates.push_back(*ipv6_candidate);
    ice_manager = spawn(executor, dataplane::run_ice_manager(std::move(ice_inputs)));
  }

  // The system is pointed at the resolver only once it answers: a reconcile then hands the
  // link's DNS to systemd-resolved.
  auto mesh_names = std::make_shared<dataplane::RwCell<dns_resolver::MeshNames>>();
  dns_resolver::MeshDnsInputs mesh_dns;
  mesh_dns.address = tunnel_address;
  mesh_dns.names = mesh_names;
  mesh_dns.dns = dns_state;
  mesh_dns.clock = &clock;
  mesh_dns.log = env.log;
  mesh_dns.tunnel_device = interface_name;
  mesh_dns.mesh_prefix = mesh_prefix;
  if (link_dns) {
    mesh_dns.on_listening = [executor, resolver_sync, link_dns] {
      // Set before the reconcile is spawned. In the other order that reconcile could still see the
      // resolver as not answering and leave the link's DNS for a later one.
      link_dns->answering.store(true, std::memory_order_release);
      spawn_resolver_sync(executor, resolver_sync);
    };
  }
  runtime::Task mesh_dns_task = spawn(executor, dns_resolver::run_mesh_dns(std::move(mesh_dns)));

  // 25. The record.
  auto tunnel = std::make_shared<RunningTunnel>();
  tunnel->interface_name = interface_name;
  tunnel->tunnel_address = tunnel_address;
  tunnel->mesh_prefix = mesh_prefix;
  tunnel->private_key = private_key;
  tunnel->public_key = public_key;
  tunnel->public_endpoint = public_endpoint;
  tunnel->listen_port = config.listen_port;
  tunnel->settings = settings;
  tunnel->device = device;
  tunnel->sockets = sockets;
  tunnel->table = table;
  tunnel->mesh_names = mesh_names;
  tunnel->local_candidates = local_candidates;
  tunnel->control_outbox = control_outbox;
  tunnel->relay_grant = relay_grant;
  // Starts as an empty slot; nothing in the start fills it.
  tunnel->attestation_key = std::make_shared<dataplane::RwCell<std::optional<std::string>>>();
  tunnel->underlay = underlay_context;
  tunnel->dns_state = dns_state;
  tunnel->resolver_lock = resolver_lock;
  tunnel->link_dns = link_dns;
  tunnel->resolver_dir = env.resolver_dir;
  tunnel->host_changes = env.host_changes;
  tunnel->failure = failure;
  // Password checks run on the gateway's own pool, not on any of `pools`.
  reverse_proxy::GatewayEnv gateway_env;
  tunnel->gateway = std::make_shared<reverse_proxy::GatewayState>(std::move(gateway_env));
  tunnel->tasks[kTunReaderSlot].task = std::move(tun_reader);
  tunnel->tasks[kUdpReceiverSlot].task = std::move(udp_receiver);
  tunnel->tasks[kWgTimersSlot].task = std::move(wg_timers);
  // An optional, unlike the other tasks: in a relay-only run it is none and the slot stays empty.
  tunnel->tasks[kIceManagerSlot].task = std::move(ice_manager);
  tunnel->tasks[kRelayClientSlot].task = std::move(relay_client);
  tunnel->tasks[kNetworkWatcherSlot].task = std::move(network_watcher);
  tunnel->tasks[kMeshDnsSlot].task = std::move(mesh_dns_task);
  tunnel->clock = &clock;
  tunnel->started_at = clock.now();

  // 26. Store, and let the status command and the watchdog see the run.
  {
    // The slot is written with both the lifecycle lock and this mutex held, so a reader needs just
    // one of them; retire_failed_run, for one, reads it under the lifecycle lock.
    std::lock_guard view(state.tunnel_view_mutex);
    state.tunnel = tunnel;
  }
  // Given back before the waits below, but the hand-over lock stays, so retire_failed_run cannot
  // come between the stored run and its control connection.
  lifecycle.unlock();

  // 27 to 29. The control connection, only with a device token.
  if (config.device_token) {
    auto outbox = std::make_shared<nat_probe::ControlOutbox>();
    ConfigAgentInputs inputs;
    inputs.server_url = config.server_url;
    inputs.device_token = *config.device_token;
    inputs.own_public_key_b64 = key_to_base64(public_key, Base64Form::kStandard);
    inputs.private_key = private_key;
    // A relay-only run reports port 0 in place of the port it bound, in keeping with advertising
    // no direct address.
    inputs.listen_port = settings.relay_only ? 0 : config.listen_port;
    inputs.public_endpoint = public_endpoint;
    inputs.handlers =
        std::make_shared<TunnelPushHandlers>(tunnel, executor, pools.files, tunnel->gateway);
    // Points at the queue inside the outbox but shares ownership of the whole outbox, so the queue
    // cannot be freed while the connection uses it.
    inputs.control_outbox = std::shared_ptr<ControlOutboxQueue>(outbox, &outbox->queue());
    inputs.agent_stop = std::make_shared<runtime::StopSignal>();
    AgentHandle handle{start_config_agent(executor, std::move(inputs)), outbox};
    {
      // The watcher and the ICE manager are already running and hold this slot, so the sender is
      // put in under its write lock.
      auto guard = co_await control_outbox->lock.write();
      control_outbox->sender = outbox;
    }
    auto agent_guard = co_await state.config_agent_lock.lock();
    // A connection left from before is stopped before its handle is overwritten; otherwise nothing
    // here would signal it to end.
    if (state.config_agent) state.config_agent->stop();
    state.config_agent = std::move(handle);
  }

  // 30, 31.
  {
    auto guard = co_await state.last_config_lock.lock();
    // Moved only now, because the steps above still read `config`. A start that failed never gets
    // here, so the last configuration kept is one that came up.
    state.last_config = std::move(config);
  }
  state.tunnel_wanted.store(true, std::memory_order_release);
  // Clears this function's copy; the record, the ICE manager and the control connection were each
  // given their own.
  private_key.wipe();
  co_return Result<void>{};
}

}  // namespace tarnwick_core::tunnel
