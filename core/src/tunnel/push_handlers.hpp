// The running tunnel's side of the control connection: what the pushes of the coordination
// server change in this run. Parts the tunnel does not have yet keep the defaults of
// PushHandlers (nothing happens).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "config_agent/dispatch.hpp"
#include "config_agent/peer_list_context.hpp"
#include "dataplane/ice_manager.hpp"
#include "reverse_proxy/state.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"
#include "tunnel/running_tunnel.hpp"

namespace tarnwick_core::tunnel {

// The ICE side of a run, for the peer-list application, the control session and the watcher.
dataplane::IceContext ice_context(const RunningTunnel& tunnel);

// What the peer-list application switches in this run besides the tables: the peers' ICE
// agents and the routing-peer address translation.
class TunnelPeerListHooks final : public PeerListHooks {
 public:
  explicit TunnelPeerListHooks(RunningTunnel& tunnel) : tunnel_(tunnel) {}

  boost::asio::awaitable<void> start_ice_agent(dataplane::IceState& ice,
                                               const dataplane::PeerKey& key) override;
  Result<void> add_remote_candidate(dataplane::IceState& ice,
                                    const boost::asio::ip::udp::endpoint& address) override;
  boost::asio::awaitable<void> refuse_paths_inside_routes() override;
  boost::asio::awaitable<void> enable_routing_nat() override;
  boost::asio::awaitable<void> disable_routing_nat() override;

 private:
  RunningTunnel& tunnel_;
};

class TunnelPushHandlers final : public PushHandlers {
 public:
  // Background runs (resource probes and name lookups) go to `executor`, each wait on a
  // thread of its own; `pool` (short local work: handing memory back) must outlive the
  // control connection.
  // `gateway`: the service gateway of this run of the control connection; it stops when the
  // connection's task ends.
  TunnelPushHandlers(std::shared_ptr<RunningTunnel> tunnel, boost::asio::any_io_executor executor,
                     runtime::BlockingPool& pool, reverse_proxy::GatewayHandle gateway)
      : tunnel_(std::move(tunnel)),
        hooks_(*tunnel_),
        executor_(std::move(executor)),
        pool_(pool),
        gateway_(std::move(gateway)) {}
  ~TunnelPushHandlers() override;

  boost::asio::awaitable<void> apply_peer_list(const std::vector<PeerInfo>& peers,
                                               AppliedPeerKeys& applied,
                                               std::string_view own_public_key_b64) override;
  boost::asio::awaitable<void> apply_incoming_signal(
      const Signal& signal, const crypto::SecretBytes<32>& private_key) override;
  boost::asio::awaitable<void> update_relay_host(const std::string& host) override;
  boost::asio::awaitable<bool> replace_relay_grant(RelayGrant grant) override;
  boost::asio::awaitable<void> store_attestation_key(const std::string& key_b64) override;
  boost::asio::awaitable<void> reconcile_gateway(const HostedServices& push) override;
  boost::asio::awaitable<void> agent_ended() override;
  boost::asio::awaitable<void> apply_dns_settings(DnsState settings) override;
  boost::asio::awaitable<Result<void>> run_posture_check(const std::vector<std::string>& wanted,
                                                         std::optional<std::string>& last_report,
                                                         MessageSender& sender) override;
  bool spawn_health_checks(const std::vector<Check>& checks,
                           ResultSender<HealthRun> results) override;
  boost::asio::awaitable<Result<void>> report_health(const HealthRun& run,
                                                     ControlSessionState& state,
                                                     MessageSender& sender) override;
  bool spawn_resource_dns(const std::vector<ResourceName>& names,
                          ResultSender<NameRun> results) override;
  boost::asio::awaitable<Result<void>> report_addresses(const NameRun& run,
                                                        ControlSessionState& state,
                                                        MessageSender& sender) override;

 private:
  std::shared_ptr<RunningTunnel> tunnel_;
  TunnelPeerListHooks hooks_;
  boost::asio::any_io_executor executor_;
  runtime::BlockingPool& pool_;
  reverse_proxy::GatewayHandle gateway_;
  // Handing the memory of a large shrink back, now and once more a little later.
  runtime::Task memory_return_;
  // The initial handshakes' lines, across the lists of this connection.
  dataplane::LogLimiter<std::string_view> handshake_lines_;
};

}  // namespace tarnwick_core::tunnel
