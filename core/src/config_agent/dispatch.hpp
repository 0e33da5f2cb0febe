// The push dispatch: what the control session does with each message the server pushes,
// one at a time and in arrival order. What the channel keeps itself (the process-wide
// status slots, the session state, the checks of the relay grant and the DNS entries, the
// log lines) happens here; the work that belongs to the running tunnel goes through
// PushHandlers, which the tunnel implements.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "config_agent/server_push.hpp"
#include "config_agent/session_state.hpp"
#include "control_msg/client_msg.hpp"
#include "crypto/secret.hpp"
#include "relay/relay_grant.hpp"
#include "util/result.hpp"

namespace tarnwick_core {

// The session's sending half: sends one message as one text frame and flushes it.
class MessageSender {
 public:
  virtual ~MessageSender() = default;
  virtual boost::asio::awaitable<Result<void>> send(const ClientMsg& message) = 0;
};

struct DnsNameservers {
  std::vector<std::string> domains;
  std::vector<boost::asio::ip::address_v4> servers;
  bool operator==(const DnsNameservers&) const = default;
};

// The pushed DNS configuration once its entries have been cleaned up: one per running tunnel,
// served by the resolver files and the mesh resolver.
struct DnsState {
  // Ordered by bytes; found by a view of the name without a copy.
  std::map<std::string, boost::asio::ip::address_v4, std::less<>> records;
  std::vector<DnsNameservers> nameservers;
  bool operator==(const DnsState&) const = default;
};

// The running tunnel's side of the channel. Every call is made from the session's task and
// awaited before the next push or tick is looked at. The defaults do nothing, for a tunnel
// that does not (yet) have the part concerned.
class PushHandlers {
 public:
  virtual ~PushHandlers() = default;

  // peer_list and revoked (with no peers): makes `peers` the mesh. Failures are logged there.
  virtual boost::asio::awaitable<void> apply_peer_list(const std::vector<PeerInfo>& peers,
                                                       AppliedPeerKeys& applied,
                                                       std::string_view own_public_key_b64);
  // signal: opens the sealed signal and hands it to the peer's ICE agent. Failures are
  // logged there.
  virtual boost::asio::awaitable<void> apply_incoming_signal(
      const Signal& signal, const crypto::SecretBytes<32>& private_key);
  // relay_info: the relay's host changed (never empty); under the exit-node state's lock,
  // remember it and pin a host route for it when the exit node is active.
  virtual boost::asio::awaitable<void> update_relay_host(const std::string& host);
  // relay_info: replaces the relay grant; true when there was none before.
  virtual boost::asio::awaitable<bool> replace_relay_grant(RelayGrant grant);
  // server_info with a key: replaces the attestation key.
  virtual boost::asio::awaitable<void> store_attestation_key(const std::string& key_b64);
  // hosted_services: the gateway reconcile.
  virtual boost::asio::awaitable<void> reconcile_gateway(const HostedServices& push);
  // Once, when the control connection's task ends, whether it returned or was aborted: what
  // belongs to one run of the connection (the service gateway) ends with it.
  virtual boost::asio::awaitable<void> agent_ended();
  // dns_config: stores the settings when they differ from the stored ones and then starts
  // the resolver-file reconcile.
  virtual boost::asio::awaitable<void> apply_dns_settings(DnsState settings);
  // The posture check; an error ends the session.
  virtual boost::asio::awaitable<Result<void>> run_posture_check(
      const std::vector<std::string>& wanted, std::optional<std::string>& last_report,
      MessageSender& sender);
  // Start a background run over a copy of the list; false when nothing was started.
  virtual bool spawn_health_checks(const std::vector<Check>& checks,
                                   ResultSender<HealthRun> results);
  virtual bool spawn_resource_dns(const std::vector<ResourceName>& names,
                                  ResultSender<NameRun> results);
  // A run's results arrived: update the session state and report changes. An error (a
  // failed send) ends the session.
  virtual boost::asio::awaitable<Result<void>> report_health(const HealthRun& run,
                                                             ControlSessionState& state,
                                                             MessageSender& sender);
  virtual boost::asio::awaitable<Result<void>> report_addresses(const NameRun& run,
                                                                ControlSessionState& state,
                                                                MessageSender& sender);
};

// What one dispatch works with; lent by the session.
struct DispatchContext {
  PushHandlers& handlers;
  AppliedPeerKeys& applied_peer_keys;
  std::string_view own_public_key_b64;
  const crypto::SecretBytes<32>& private_key;
  ControlSessionState& state;
  MessageSender& sender;
  ResultSender<HealthRun> health_results;
  ResultSender<NameRun> name_results;
  const LogSink& log;
};

// Handles one push. Returns an outcome only when the push ends the session: stop after a
// revocation, failed when a posture report cannot be sent.
boost::asio::awaitable<std::optional<SessionOutcome>> dispatch_push(ServerPush push,
                                                                    DispatchContext& context);

// ---- Helpers of the handlers, usable on their own.

// The 32 bytes of a relay token: exactly 64 hexadecimal digits, either case.
std::optional<std::array<std::uint8_t, 32>> parse_relay_token(std::string_view hex);
// The host of a relay URL, IPv6 without brackets; empty when there is none.
std::string relay_host_from_url(std::string_view url);
// The version skew line's message, or none when nothing is to be logged.
std::optional<std::string> version_skew_message(std::string_view server_version,
                                                std::string_view client_version);
// The pushed DNS configuration with unusable names and addresses left out; `refused`, when
// given, counts the names left out.
DnsState clean_dns_config(const DnsConfig& push, std::size_t* refused = nullptr);

}  // namespace tarnwick_core
