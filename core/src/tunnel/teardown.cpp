#include "tunnel/teardown.hpp"

#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "config/log.hpp"
#include "tunnel/resolver_files.hpp"
#include "underlay/exit_state.hpp"
#include "underlay/routing_nat.hpp"

namespace tarnwick_core::tunnel {

namespace asio = boost::asio;

namespace {

runtime::BlockingPool& teardown_pool(const TunnelEnv& env) {
  return (env.pools ? *env.pools : runtime::process_blocking_roles()).host_network;
}

// Stops the aborted task before the next slot is looked at.
asio::awaitable<void> stop_tasks(RunningTunnel& tunnel) {
  for (TaskSlot& slot : tunnel.tasks) {
    std::optional<runtime::Task> task;
    {
      std::lock_guard lock(slot.mutex);
      task = std::exchange(slot.task, std::nullopt);
    }
    if (!task || !*task) continue;
    task->abort();
    co_await task->join();
  }
}

asio::awaitable<void> undo_exit_node_if_active(underlay::UnderlayContext& context) {
  bool active = false;
  {
    auto guard = co_await context.exit_lock.lock();
    active = context.exit_state.active;
  }
  if (active) co_await underlay::undo_exit_node(context);
}

// The routing-peer address translation and forwarding, only when this device routed networks
// for the mesh; what could not be undone.
asio::awaitable<std::optional<std::string>> disable_routing_nat_if_routing(RunningTunnel& tunnel,
                                                                           const TunnelEnv& env) {
  const auto own_routes = co_await tunnel.table->own_routes.get();
  if (own_routes.empty()) co_return std::nullopt;
  const std::shared_ptr<underlay::HostNetwork> host =
      tunnel.underlay ? tunnel.underlay->host_ptr()
                      : underlay::system_host_network(teardown_pool(env), tunnel.host_changes);
  const unsigned device_index = tunnel.underlay ? tunnel.underlay->tunnel_index() : 0;
  co_return co_await underlay::disable_routing_nat(*host, tunnel.interface_name, device_index);
}

// Closes the device and the sockets now rather than with the last reference, so that a new
// start can create its interface and bind the port at once.
void close_device_and_sockets(RunningTunnel& tunnel) {
  if (tunnel.device) tunnel.device->close();
  if (tunnel.sockets) {
    boost::system::error_code ignored;
    tunnel.sockets->ipv4_socket.close(ignored);
    if (tunnel.sockets->ipv6_socket) tunnel.sockets->ipv6_socket->close(ignored);
  }
}

asio::awaitable<std::vector<std::string>> teardown_locked(AppState& state, const TunnelEnv& env) {
  std::vector<std::string> left;
  // 1. The control connection: signal and abort, without waiting.
  {
    auto guard = co_await state.config_agent_lock.lock();
    auto handle = std::exchange(state.config_agent, std::nullopt);
    if (handle) handle->stop();
  }
  // 2. Take the tunnel; the lifecycle lock stays held to the end.
  auto lifecycle = co_await state.tunnel_lock.lock();
  std::shared_ptr<RunningTunnel> tunnel;
  {
    std::lock_guard view(state.tunnel_view_mutex);
    tunnel = std::exchange(state.tunnel, nullptr);
  }
  if (!tunnel) co_return left;
  // 3 to 6. The control connection was not waited for: a push handler it ran may have left
  // a command or the forwarding switch on the blocking pool, which must end before the
  // clean-up below, or it would undo the clean-up.
  co_await stop_tasks(*tunnel);
  if (tunnel->underlay) co_await tunnel->underlay->host().settle();
  if (tunnel->underlay) co_await undo_exit_node_if_active(*tunnel->underlay);
  if (auto nat = co_await disable_routing_nat_if_routing(*tunnel, env)) {
    left.push_back(std::move(*nat));
  }
  if (tunnel->resolver_lock) {
    co_await close_and_remove_resolver_files(*tunnel->resolver_lock, tunnel->resolver_dir, env.log,
                                             tunnel->link_dns, tunnel->interface_name,
                                             tunnel->host_changes);
  } else {
    remove_resolver_files(tunnel->resolver_dir, env.log, false, tunnel->host_changes.get());
  }
  // 7.
  close_device_and_sockets(*tunnel);
  tunnel.reset();
  co_return left;
}

}  // namespace

asio::awaitable<std::vector<std::string>> stop_tunnel(AppState& state, TunnelEnv env) {
  // A start that still waits would hold the hand-over lock until its lookups end.
  state.cancel_starts();
  auto handover = co_await state.handover_lock.lock();
  state.tunnel_wanted.store(false, std::memory_order_release);
  co_return co_await teardown_locked(state, env);
}

asio::awaitable<void> tunnel_teardown(AppState& state, TunnelEnv env) {
  auto handover = co_await state.handover_lock.lock();
  (void)co_await teardown_locked(state, env);
}

}  // namespace tarnwick_core::tunnel
