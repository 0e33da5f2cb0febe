// Keeping the tunnel's own traffic on the physical network while a peer is the exit node:
// the IPv4 peer socket is bound to the physical interface, the coordination server and the
// relay get host routes through the physical gateway, and IPv6 to the internet is blocked
// so that applications fall back to IPv4, which the exit node carries.
//
// Every change of ExitState and every route command that goes with it runs with the
// context's exit_lock held, across the commands; the peer-list application, the relay grant
// handler, the network-change watcher and teardown take it. Functions named *_locked expect
// the caller to hold it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"
#include "underlay/host_network.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core::underlay {

// The physical default route.
struct UnderlayRoute {
  std::string interface;
  std::uint32_t index = 0;
  std::optional<boost::asio::ip::address_v4> gateway;  // none for an on-link route

  friend bool operator==(const UnderlayRoute&, const UnderlayRoute&) = default;
};

// "eth0 (#2) via 192.168.1.1", or "eth0 (#2) on-link".
std::string to_string(const UnderlayRoute& route);

struct ExitState {
  std::vector<boost::asio::ip::address_v4> pinned_hosts;  // host routes this run created
  std::optional<UnderlayRoute> physical_route;  // what the socket is bound to; kept when lost
  std::optional<std::string> relay_host;        // from the last relay grant
  bool active = false;
  bool no_physical_route = false;     // the last re-binding found no default route
  std::size_t ipv6_block_routes = 0;  // how many IPv6 block routes the set-up added, in order
  // The accepted default routes (0.0.0.0/0, ::/0) that share this exit node: it is set up
  // for the first and undone with the last.
  std::vector<IpNetwork> default_routes;
};

// One per running tunnel, shared by the peer-list application, the control session, the
// watcher and teardown.
class UnderlayContext {
 public:
  UnderlayContext(std::shared_ptr<HostNetwork> host, std::string interface_name,
                  std::shared_ptr<UnderlaySocket> peer_socket,
                  std::optional<boost::asio::ip::address> server_address,
                  runtime::Task leftover_block_task);
  UnderlayContext(const UnderlayContext&) = delete;
  UnderlayContext& operator=(const UnderlayContext&) = delete;

  HostNetwork& host() const { return *host_; }
  const std::shared_ptr<HostNetwork>& host_ptr() const { return host_; }
  const std::string& interface_name() const { return interface_name_; }
  const UnderlaySocket& peer_socket() const { return *peer_socket_; }
  const std::optional<boost::asio::ip::address>& server_address() const { return server_address_; }
  // The tunnel device's index, the metric that marks this tunnel's host routes and IPv6 block
  // as its own; 0 when the device could not be found.
  unsigned tunnel_index() const { return tunnel_index_; }

  // Hold it while reading or changing exit_state.
  runtime::AsyncMutex exit_lock;
  ExitState exit_state;

  // The task that removes an IPv6 block of an earlier run; handed out once.
  std::optional<runtime::Task> take_leftover_block_task();

  // Why the exit node a peer list chose carries no traffic (its routes could not be added),
  // for the status; none while it works or none is chosen. Read without the exit lock, which
  // is held across commands.
  std::optional<std::string> exit_failure() const;
  void set_exit_failure(std::optional<std::string> failure);

 private:
  std::shared_ptr<HostNetwork> host_;
  std::string interface_name_;
  unsigned tunnel_index_ = 0;
  std::shared_ptr<UnderlaySocket> peer_socket_;
  std::optional<boost::asio::ip::address> server_address_;
  std::mutex leftover_mutex_;
  std::optional<runtime::Task> leftover_block_task_;
  mutable std::mutex failure_mutex_;
  std::optional<std::string> exit_failure_;
};

// The default route in the output of `ip -j -4 route show default`: the first entry of a
// unicast route through an interface other than the tunnel's. None when the output cannot
// be read, no entry qualifies, or the first qualifying interface has no index.
std::optional<UnderlayRoute> parse_default_route(
    std::string_view ip_json, std::string_view tunnel_interface,
    const std::function<Result<unsigned>(std::string_view)>& interface_index);

// Asks the host's routing table; none when the tool cannot be run.
boost::asio::awaitable<std::optional<UnderlayRoute>> default_route_interface(
    HostNetwork& host, std::string tunnel_interface);

// Binds the peer socket to the route's interface, or unbinds it without a route.
Result<void> set_bound_interface(HostNetwork& host, const UnderlaySocket& socket,
                                 const std::optional<UnderlayRoute>& route);

// An IPv4 literal is its own answer; otherwise the first IPv4 address of a lookup.
boost::asio::awaitable<std::optional<boost::asio::ip::address_v4>> resolve_host_ipv4(
    HostNetwork& host, std::string name);

// Re-binds the socket and re-pins the server routes to `route`.
boost::asio::awaitable<void> bind_to_physical_interface_locked(UnderlayContext& context,
                                                               std::optional<UnderlayRoute> route);
boost::asio::awaitable<void> pin_host_route_locked(UnderlayContext& context, UnderlayRoute route,
                                                   std::string label,
                                                   boost::asio::ip::address_v4 address);
boost::asio::awaitable<void> remove_bypass_routes_locked(UnderlayContext& context);

// Waits for the leftover-block task, the first time only.
boost::asio::awaitable<void> wait_for_leftover_block_removal(UnderlayContext& context);
// The set-up and undo steps proper, with exit_lock held; each does nothing when `active`
// already says it is done.
boost::asio::awaitable<void> setup_exit_node_locked(UnderlayContext& context);
boost::asio::awaitable<void> undo_exit_node_locked(UnderlayContext& context);

// Take the lock themselves.
boost::asio::awaitable<void> setup_exit_node(UnderlayContext& context);
// Undoes the exit node whatever default routes still share it (teardown).
boost::asio::awaitable<void> undo_exit_node(UnderlayContext& context);
// The relay grant's host: remembered, and pinned at once while the exit node is active.
boost::asio::awaitable<void> remember_relay_host(UnderlayContext& context, std::string host);

// Deletes the halves of an IPv6 block that the program made for a tunnel device that no
// longer exists; true when at least one was there. A half without the program's mark, or one
// of a tunnel that still runs, stays. Never fails.
boost::asio::awaitable<bool> remove_leftover_ipv6_block(HostNetwork& host);
// Task body spawned by tunnel start, before the context exists.
boost::asio::awaitable<void> clear_leftover_ipv6_block(std::shared_ptr<HostNetwork> host);

}  // namespace tarnwick_core::underlay
