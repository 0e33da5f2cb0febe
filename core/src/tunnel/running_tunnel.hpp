// One run of the tunnel: the packet device, the peer sockets, the tables of the data plane,
// the key material, the settings in force for the run, the start-up NAT probe's result and
// the handles of the run's background tasks. Tunnel start builds it and stores it in the
// application state; teardown takes it out and stops it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/udp.hpp>

#include "config/app_settings.hpp"
#include "config_agent/control_loop.hpp"
#include "config_agent/dispatch.hpp"
#include "crypto/secret.hpp"
#include "crypto/x25519.hpp"
#include "dataplane/early_signals.hpp"
#include "dataplane/peer_state.hpp"
#include "dns_resolver/mesh_names.hpp"
#include "nat_probe/control_outbox.hpp"
#include "nat_probe/reprobe.hpp"
#include "packet_device/packet_device.hpp"
#include "peer_socket/peer_socket.hpp"
#include "reverse_proxy/state.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "tunnel/resolver_files.hpp"
#include "underlay/exit_state.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core::tunnel {

// The running control connection: its task and stop signal, and the sending end of the
// queue of messages towards it.
struct AgentHandle {
  ConfigAgentHandle agent;
  std::shared_ptr<nat_probe::ControlOutbox> control_outbox;

  // Signals the connection, aborts its task without waiting, and closes the queue.
  void stop() const;
};

// A task handle behind a mutex held only for a look or a take.
struct TaskSlot {
  std::mutex mutex;
  std::optional<runtime::Task> task;
};

enum TaskSlotIndex : std::size_t {
  kTunReaderSlot = 0,
  kUdpReceiverSlot = 1,
  kWgTimersSlot = 2,
  kIceManagerSlot = 3,
  kRelayClientSlot = 4,
  kNetworkWatcherSlot = 5,
  kMeshDnsSlot = 6,
  kTaskSlotCount = 7,
};

// Set once, when the run can no longer carry packets (its TUN reader ended: the device is
// gone or failed for good). A failed run stays in its slot until the watchdog restarts it or
// the user stops it; meanwhile its other tasks and its control connection are stopped.
class RunFailure {
 public:
  // The first reason stays.
  void set(std::string reason);
  std::optional<std::string> reason() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;
};

struct RunningTunnel {
  // Identity, addressing and keys.
  std::string interface_name;
  boost::asio::ip::address_v4 tunnel_address;
  std::optional<IpNetwork> mesh_prefix;
  crypto::SecretBytes<32> private_key;
  crypto::X25519Key public_key{};
  std::optional<boost::asio::ip::udp::endpoint> public_endpoint;
  std::uint16_t listen_port = 0;
  runtime::Instant started_at{};
  // The clock the run's tasks read (the ICE agents' timers among them).
  runtime::Clock* clock = &runtime::system_clock();

  // The settings copied at start; a later change of the settings file does not reach a run.
  AppSettings settings;

  std::shared_ptr<packet_device::PacketDevice> device;
  std::shared_ptr<peer_socket::PeerSockets> sockets;

  // Peers, index maps, route table, relay and probe queues, relay_connected, overlay_ipv6,
  // own_routes and routed_resources.
  std::shared_ptr<dataplane::PeerTable> table;
  // Mesh names of the peers, written by the peer-list application for the mesh resolver.
  std::shared_ptr<dataplane::RwCell<dns_resolver::MeshNames>> mesh_names;
  std::shared_ptr<nat_probe::LocalCandidates> local_candidates;
  // ICE signals that came before the peer list named their sender.
  std::shared_ptr<dataplane::EarlySignals> early_signals =
      std::make_shared<dataplane::EarlySignals>();
  std::shared_ptr<nat_probe::ControlOutboxSlot> control_outbox;
  std::shared_ptr<dataplane::RwCell<std::optional<RelayGrant>>> relay_grant;
  std::shared_ptr<dataplane::RwCell<std::optional<std::string>>> attestation_key;
  std::shared_ptr<underlay::UnderlayContext> underlay;

  // The pushed DNS configuration, and the lock that orders this run's resolver-file
  // reconciles (teardown's removal comes after the last of them).
  std::shared_ptr<dataplane::RwCell<DnsState>> dns_state;
  std::shared_ptr<ResolverLock> resolver_lock;
  // The service gateway, written by the control connection and stopped when it ends; empty
  // at start.
  reverse_proxy::GatewayHandle gateway;

  // The tunnel link's DNS through systemd-resolved; none when the run leaves it alone.
  std::shared_ptr<LinkDns> link_dns;
  // Where this run's resolver files live; moved only by tests.
  std::filesystem::path resolver_dir = kResolverDir;
  // The journal of host changes; none when nothing keeps one.
  std::shared_ptr<underlay::HostChanges> host_changes;

  std::shared_ptr<RunFailure> failure = std::make_shared<RunFailure>();
  // Whether the coordination server's peer list reached this run: before it, an empty peer
  // table means "not told yet", not "no other device".
  std::atomic<bool> peer_list_received{false};

  // TUN reader, UDP receiver, WireGuard timers, ICE manager, relay client, network-change
  // watcher, mesh DNS. Filled once when the record is built; teardown empties them.
  std::array<TaskSlot, kTaskSlotCount> tasks;
};

// True when the TUN reader, the UDP receiver and the WireGuard timers each hold a task that
// has not finished; the slots are looked at in that order and the first that fails the test
// decides. The other slots do not count.
bool tunnel_tasks_alive(RunningTunnel& tunnel);

// Why the run carries no packets any more: the recorded failure, else a note that one of the
// three essential tasks has ended; none while it works.
std::optional<std::string> tunnel_failure(RunningTunnel& tunnel);

}  // namespace tarnwick_core::tunnel
