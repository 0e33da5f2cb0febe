#include "tunnel/push_handlers.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config_agent/peer_list_apply.hpp"
#include "config_agent/posture.hpp"
#include "config_agent/resource_health.hpp"
#include "config_agent/resource_names.hpp"
#include "peer_socket/peer_socket.hpp"
#include "platform/free_memory.hpp"
#include "tunnel/resolver_files.hpp"
#include "underlay/routing_nat.hpp"

namespace tarnwick_core::tunnel {

namespace asio = boost::asio;

namespace {

// Peers one list must remove before the freed memory is handed back to the system.
constexpr std::size_t kTrimAfterRemoving = 256;
// The WireGuard timer round and the ICE tick hold copies of the removed peers until their
// next pass (a quarter of a second apart, longer while thousands of peers are stepped): what
// they free then is handed back by a second pass this long after the list.
constexpr std::chrono::seconds kLateTrimDelay{2};

// Blocking work on the pool, not awaited by the list's application: the control connection
// answers meanwhile. Wall time, not the run's clock: a test clock may be gone before this task
// ends.
asio::awaitable<void> return_memory(runtime::BlockingPool& pool) {
  co_await pool.run([] { platform::return_free_memory(); });
  asio::steady_timer timer(co_await asio::this_coro::executor, kLateTrimDelay);
  co_await timer.async_wait(asio::use_awaitable);
  co_await pool.run([] { platform::return_free_memory(); });
}

}  // namespace

dataplane::IceContext ice_context(const RunningTunnel& tunnel) {
  return dataplane::IceContext{
      tunnel.table, tunnel.local_candidates, tunnel.mesh_prefix, tunnel.public_key, tunnel.clock,
      {},           tunnel.early_signals};
}

asio::awaitable<void> TunnelPeerListHooks::start_ice_agent(dataplane::IceState& ice,
                                                           const dataplane::PeerKey& key) {
  // Relay-only runs no ICE manager: an agent would answer checks that nothing ever sends.
  if (tunnel_.settings.relay_only) co_return;
  ice = co_await dataplane::start_peer_agent(ice_context(tunnel_), key);
}

Result<void> TunnelPeerListHooks::add_remote_candidate(dataplane::IceState& ice,
                                                       const asio::ip::udp::endpoint& address) {
  return dataplane::add_listed_remote_candidate(ice, address);
}

asio::awaitable<void> TunnelPeerListHooks::refuse_paths_inside_routes() {
  co_await dataplane::refuse_paths_inside_routes(ice_context(tunnel_));
}

asio::awaitable<void> TunnelPeerListHooks::enable_routing_nat() {
  co_await underlay::enable_routing_nat(tunnel_.underlay->host(), tunnel_.interface_name,
                                        tunnel_.underlay->tunnel_index(), tunnel_.mesh_prefix);
}

asio::awaitable<void> TunnelPeerListHooks::disable_routing_nat() {
  (void)co_await underlay::disable_routing_nat(tunnel_.underlay->host(), tunnel_.interface_name,
                                               tunnel_.underlay->tunnel_index());
}

asio::awaitable<void> TunnelPushHandlers::apply_peer_list(const std::vector<PeerInfo>& peers,
                                                          AppliedPeerKeys& applied,
                                                          std::string_view own_public_key_b64) {
  RunningTunnel& run = *tunnel_;
  std::shared_ptr<peer_socket::PeerSockets> sockets = run.sockets;
  PeerListContext context{
      .table = *run.table,
      .underlay = *run.underlay,
      .device = *run.device,
      .mesh_names = *run.mesh_names,
      .own_private = run.private_key,
      .own_public = run.public_key,
      .interface_name = run.interface_name,
      .mesh_prefix = run.mesh_prefix,
      .settings = PeerListSettings::from(run.settings),
      .send_direct =
          [sockets](const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> datagram) {
            return peer_socket::send_on_peer_socket(*sockets, to, datagram);
          },
      .hooks = hooks_,
      .handshake_lines = &handshake_lines_,
  };
  const std::size_t before = applied.size();
  co_await tarnwick_core::apply_peer_list(context, applied, own_public_key_b64, peers);
  run.peer_list_received.store(true);
  co_await dataplane::hand_over_early_signals(ice_context(run));
  // The allocator keeps what a large mesh used after it shrinks until it is asked for it.
  if (before >= applied.size() + kTrimAfterRemoving) {
    memory_return_.abort();
    memory_return_ = runtime::Task::spawn(executor_, return_memory(pool_));
  }
}

TunnelPushHandlers::~TunnelPushHandlers() {
  memory_return_.abort();
}

asio::awaitable<void> TunnelPushHandlers::apply_incoming_signal(
    const Signal& signal, const crypto::SecretBytes<32>& private_key) {
  co_await dataplane::apply_incoming_signal(ice_context(*tunnel_), signal.from_public_key_b64,
                                            signal.payload, private_key);
}

asio::awaitable<void> TunnelPushHandlers::update_relay_host(const std::string& host) {
  co_await underlay::remember_relay_host(*tunnel_->underlay, host);
}

asio::awaitable<bool> TunnelPushHandlers::replace_relay_grant(RelayGrant grant) {
  auto& cell = *tunnel_->relay_grant;
  auto guard = co_await cell.lock.write();
  const bool first = !cell.value.has_value();
  cell.value = std::move(grant);
  co_return first;
}

asio::awaitable<void> TunnelPushHandlers::store_attestation_key(const std::string& key_b64) {
  co_await tunnel_->attestation_key->set(std::optional<std::string>(key_b64));
}

asio::awaitable<void> TunnelPushHandlers::reconcile_gateway(const HostedServices& push) {
  co_await reverse_proxy::apply_hosted_services(gateway_, push);
}

asio::awaitable<void> TunnelPushHandlers::agent_ended() {
  co_await reverse_proxy::stop_gateway(gateway_);
}

asio::awaitable<void> TunnelPushHandlers::apply_dns_settings(DnsState settings) {
  RunningTunnel& run = *tunnel_;
  {
    auto guard = co_await run.dns_state->lock.write();
    if (run.dns_state->value == settings) co_return;
    run.dns_state->value = std::move(settings);
  }
  const auto executor = co_await asio::this_coro::executor;
  spawn_resolver_sync(executor, ResolverSync{run.resolver_dir,
                                             run.tunnel_address,
                                             run.dns_state,
                                             run.resolver_lock,
                                             nullptr,
                                             {},
                                             run.interface_name,
                                             run.link_dns,
                                             run.host_changes});
}

asio::awaitable<Result<void>> TunnelPushHandlers::run_posture_check(
    const std::vector<std::string>& wanted, std::optional<std::string>& last_report,
    MessageSender& sender) {
  // Named, not temporaries of the co_await expression: g++ 12 destroys those twice.
  std::vector<std::string> paths = wanted;
  auto check = tarnwick_core::run_posture_check(std::move(paths), last_report, sender);
  co_return co_await std::move(check);
}

bool TunnelPushHandlers::spawn_health_checks(const std::vector<Check>& checks,
                                             ResultSender<HealthRun> results) {
  return tarnwick_core::spawn_health_checks(executor_, checks, std::move(results));
}

asio::awaitable<Result<void>> TunnelPushHandlers::report_health(const HealthRun& run,
                                                                ControlSessionState& state,
                                                                MessageSender& sender) {
  // Named, not a temporary of the co_await expression: g++ 12 destroys those twice.
  const std::function<void(std::string_view)> process_log;
  auto reported = tarnwick_core::report_health(run, state, sender, process_log);
  co_return co_await std::move(reported);
}

bool TunnelPushHandlers::spawn_resource_dns(const std::vector<ResourceName>& names,
                                            ResultSender<NameRun> results) {
  return tarnwick_core::spawn_resource_dns(executor_, names, std::move(results));
}

asio::awaitable<Result<void>> TunnelPushHandlers::report_addresses(const NameRun& run,
                                                                   ControlSessionState& state,
                                                                   MessageSender& sender) {
  // Named, not a temporary of the co_await expression: g++ 12 destroys those twice.
  const std::function<void(std::string_view)> process_log;
  auto reported = tarnwick_core::report_addresses(run, state, sender, process_log);
  co_return co_await std::move(reported);
}

}  // namespace tarnwick_core::tunnel
