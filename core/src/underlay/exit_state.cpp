/*
 * Moves a tunnel's own traffic onto the physical network while an exit node is in use, and puts it
 * back afterwards. Set-up looks up the default route outside the tunnel, binds the peer socket to
 * its interface, pins the server and relay, then adds the IPv6 block. Undo takes away the block,
 * the pins and the binding, in that order. ExitState records what was done, and both undo and
 * re-binding work from that record. The wrappers without _locked in their name take exit_lock once
 * and then call the _locked steps. A failed route command is logged and does not reach the caller
 * as an error.
 */
#include "underlay/exit_state.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "os_routes/run_command.hpp"
#include "underlay/host_marks.hpp"

namespace tarnwick_core::underlay {

namespace {

namespace asio = boost::asio;

// Built outside the coroutine bodies: g++ 12 refuses a braced list of string literals there.
template <class... Args>
std::vector<std::string> ip_args(Args&&... args) {
  // Every argument becomes a std::string of its own, so literals and std::to_string results can be
  // mixed in one call.
  return {std::string(std::forward<Args>(args))...};
}
namespace json = boost::json;
using os_routes::kIpProgram;

// Empty text gives false, so text that passes has at least one digit for digits_value to read.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects text that all_digits has accepted, as it subtracts '0' without checking. The limit is
// tested after each digit, so the 64-bit value stays below about 43 billion and cannot wrap,
// however long the text is: 4294967295 is returned, 4294967296 gives none.
std::optional<std::uint32_t> digits_value(std::string_view text) {
  std::uint64_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// A failed lookup becomes 0, a number Linux gives to no interface, so building the context does
// not fail over it.
unsigned index_or_zero(HostNetwork& host, std::string_view name) {
  const auto index = host.interface_index(name);
  return index ? *index : 0;
}

template <class... Args>
void log_to(HostNetwork& host, fmt::format_string<Args...> format, Args&&... args) {
  host.log(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace

std::string to_string(const UnderlayRoute& route) {
  std::string out = fmt::format("{} (#{})", route.interface, route.index);
  if (route.gateway) {
    out += " via " + route.gateway->to_string();
  } else {
    out += " on-link";
  }
  return out;
}

// tunnel_index_ is looked up through the members host_ and interface_name_, as the parameters have
// been moved from by then; both must stay declared before it in the class, and host must not be
// null. The index is read once, so the commands that add a route and those that later delete it
// use the same value.
UnderlayContext::UnderlayContext(std::shared_ptr<HostNetwork> host, std::string interface_name,
                                 std::shared_ptr<UnderlaySocket> peer_socket,
                                 std::optional<asio::ip::address> server_address,
                                 runtime::Task leftover_block_task)
    : host_(std::move(host)),
      interface_name_(std::move(interface_name)),
      tunnel_index_(index_or_zero(*host_, interface_name_)),
      peer_socket_(std::move(peer_socket)),
      server_address_(server_address) {
  if (leftover_block_task) leftover_block_task_ = std::move(leftover_block_task);
}

// The exchange under the mutex gives the task to one caller only; later callers get none at once.
std::optional<runtime::Task> UnderlayContext::take_leftover_block_task() {
  std::lock_guard lock(leftover_mutex_);
  return std::exchange(leftover_block_task_, std::nullopt);
}

// Returns a copy made under the mutex, so the text stays whole for the caller while another thread
// replaces it.
std::optional<std::string> UnderlayContext::exit_failure() const {
  std::lock_guard lock(failure_mutex_);
  return exit_failure_;
}

void UnderlayContext::set_exit_failure(std::optional<std::string> failure) {
  std::lock_guard lock(failure_mutex_);
  exit_failure_ = std::move(failure);
}

std::optional<UnderlayRoute> parse_default_route(
    std::string_view ip_json, std::string_view tunnel_interface,
    const std::function<Result<unsigned>(std::string_view)>& interface_index) {
  for (const json::object& listed : ip_route_entries(ip_json)) {
    const json::object* entry = &listed;
    // Only a plain route through an interface carries traffic out: "type" appears only for
    // unreachable, blackhole, prohibit and the like, and a multipath route has no "dev".
    if (entry->contains("type")) continue;
    const json::value* dst = entry->if_contains("dst");
    const json::value* dev = entry->if_contains("dev");
    if (dst == nullptr || !dst->is_string() || dst->get_string() != "default") continue;
    if (dev == nullptr || !dev->is_string()) continue;
    // The view points into the JSON entry, so the returned route takes its own copy of the name.
    const std::string_view name(dev->get_string().data(), dev->get_string().size());
    if (name == tunnel_interface) continue;

    UnderlayRoute route;
    route.interface = std::string(name);
    // The gateway stays empty when the key is missing or its text is not an IPv4 address, and the
    // route then counts as on-link.
    if (const json::value* gw = entry->if_contains("gateway"); gw != nullptr && gw->is_string()) {
      asio::ip::address_v4 gateway;
      boost::system::error_code parse_error;
      gateway = asio::ip::make_address_v4(std::string(gw->get_string()), parse_error);
      if (!parse_error) route.gateway = gateway;
    }
    // A name made only of digits is taken as the index itself, without a lookup: "7" gives index
    // 7. A number beyond 32 bits ends the search with none.
    if (all_digits(name)) {
      const auto value = digits_value(name);
      if (!value) return std::nullopt;
      route.index = *value;
    } else {
      auto index = interface_index(name);
      if (!index) return std::nullopt;
      route.index = *index;
    }
    return route;
  }
  return std::nullopt;
}

// tunnel_interface is taken by value because it is read after the await, when a caller's temporary
// could be gone. host is only referenced and must outlive the coroutine.
asio::awaitable<std::optional<UnderlayRoute>> default_route_interface(
    HostNetwork& host, std::string tunnel_interface) {
  auto out = co_await host.output(kIpProgram, ip_args("-j", "-4", "route", "show", "default"));
  if (!out) co_return std::nullopt;
  co_return parse_default_route(*out, tunnel_interface, [&host](std::string_view name) {
    return host.interface_index(name);
  });
}

Result<void> set_bound_interface(HostNetwork& host, const UnderlaySocket& socket,
                                 const std::optional<UnderlayRoute>& route) {
  return host.bind_to_device(socket, route ? std::string_view(route->interface) : "");
}

asio::awaitable<std::optional<asio::ip::address_v4>> resolve_host_ipv4(HostNetwork& host,
                                                                       std::string name) {
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address_v4(name, ec);
  if (!ec) co_return literal;
  co_return co_await host.lookup_ipv4(std::move(name));
}

// An address already in pinned_hosts is left alone, so a server and a relay at one address share
// one route. The address is recorded only after the add succeeds: a failed pin can be tried again
// by a later call, and removal touches only routes this run created.
asio::awaitable<void> pin_host_route_locked(UnderlayContext& context, UnderlayRoute route,
                                            std::string label, asio::ip::address_v4 address) {
  ExitState& state = context.exit_state;
  HostNetwork& host = context.host();
  if (std::find(state.pinned_hosts.begin(), state.pinned_hosts.end(), address) !=
      state.pinned_hosts.end()) {
    co_return;
  }
  const unsigned index = context.tunnel_index();
  // Clears an older host route of this tunnel for the address, if there is one; mostly there
  // is none. Anyone else's stays.
  (void)co_await host.run(kIpProgram,
                          host_route_args("del", address, std::nullopt, route.interface, index));
  // Announced before the add runs. remove_bypass_routes_locked later reports the same address,
  // gateway, interface and index to change_undone once the delete has succeeded.
  host.before_change(HostRouteChange{address, route.gateway, route.interface, index});
  auto added = co_await host.run(
      kIpProgram, host_route_args("add", address, route.gateway, route.interface, index));
  if (!added) {
    log_to(host, "[tarnwick] exit node: could not pin {} {} to {}: {} - it may become unreachable",
           label, address.to_string(), to_string(route), added.error());
    co_return;
  }
  log_to(host, "[tarnwick] exit node: {} {} pinned to {}", label, address.to_string(),
         to_string(route));
  state.pinned_hosts.push_back(address);
}

// Deletes the pins through the interface in physical_route, the one they were made on, so it has
// to run before that field is replaced or cleared. The list is emptied first, and each failed
// delete is logged without stopping the rest.
asio::awaitable<void> remove_bypass_routes_locked(UnderlayContext& context) {
  ExitState& state = context.exit_state;
  HostNetwork& host = context.host();
  const auto pinned = std::exchange(state.pinned_hosts, {});
  if (!state.physical_route) co_return;
  // A reference into the state, held across the awaits below; it stays valid because exit_lock
  // keeps others from replacing physical_route meanwhile.
  const UnderlayRoute& route = *state.physical_route;
  const unsigned index = context.tunnel_index();
  for (const auto& address : pinned) {
    auto removed = co_await host.run(
        kIpProgram, host_route_args("del", address, std::nullopt, route.interface, index));
    if (!removed) {
      log_to(host, "[tarnwick] exit node: could not remove the bypass route for {}: {}",
             address.to_string(), removed.error());
    } else {
      host.change_undone(HostRouteChange{address, route.gateway, route.interface, index});
    }
  }
}

// The old pins go first, while physical_route still names their interface. Without a new route the
// function stops there: the socket stays bound and physical_route keeps its value, so undo still
// knows there is a binding to release. A failed bind is only logged, and the pins are made all the
// same.
asio::awaitable<void> bind_to_physical_interface_locked(UnderlayContext& context,
                                                        std::optional<UnderlayRoute> route) {
  ExitState& state = context.exit_state;
  HostNetwork& host = context.host();
  co_await remove_bypass_routes_locked(context);
  if (!route) {
    host.log(
        "[tarnwick] exit node: no physical default route found - peers and the coordination "
        "server are unreachable until one appears");
    state.no_physical_route = true;
    co_return;
  }
  state.no_physical_route = false;
  auto bound = set_bound_interface(host, context.peer_socket(), route);
  if (!bound) {
    log_to(host,
           "[tarnwick] exit node: could not bind the tunnel socket to {}: {} - peer traffic may "
           "loop into the tunnel",
           to_string(*route), bound.error());
  } else {
    log_to(host, "[tarnwick] exit node: tunnel socket bound to {}", to_string(*route));
  }
  // Pins are IPv4 host routes, so a server with an IPv6 address, or with none, gets no pin.
  if (const auto& server = context.server_address(); server && server->is_v4()) {
    co_await pin_host_route_locked(context, *route, "coordination server", server->to_v4());
  }
  if (state.relay_host) {
    // Awaited outside the condition: g++ 12 miscompiles a co_await there.
    const auto relay = co_await resolve_host_ipv4(host, *state.relay_host);
    if (relay) co_await pin_host_route_locked(context, *route, "relay", *relay);
  }
  // Stored last, because the pins above still copy from route and the move empties it.
  state.physical_route = std::move(route);
}

asio::awaitable<void> wait_for_leftover_block_removal(UnderlayContext& context) {
  auto task = context.take_leftover_block_task();
  if (task) co_await task->join();
}

asio::awaitable<void> setup_exit_node_locked(UnderlayContext& context) {
  ExitState& state = context.exit_state;
  HostNetwork& host = context.host();
  if (state.active) co_return;
  // Set before the first await and kept when a later step fails, so that undo also cleans up after
  // a partial set-up.
  state.active = true;
  auto route = co_await default_route_interface(host, context.interface_name());
  co_await bind_to_physical_interface_locked(context, std::move(route));

  const unsigned index = context.tunnel_index();
  // Each half of this tunnel is deleted before it is added, since `ip route add` fails when the
  // same route is already there. The result of the delete is ignored, as usually there is nothing
  // to delete.
  for (const char* half : kIpv6Halves) {
    (void)co_await host.run(kIpProgram, ipv6_half_args("del", half, index));
    host.before_change(Ipv6BlockChange{half, index});
    auto added = co_await host.run(kIpProgram, ipv6_half_args("add", half, index));
    // Stopping here leaves the binding, the pins and any half already added in place; active is
    // still true, so undo takes them away.
    if (!added) {
      log_to(host,
             "[tarnwick] exit node: could not block IPv6: {} - IPv6 traffic may bypass the exit "
             "node",
             added.error());
      co_return;
    }
    // Halves are added in kIpv6Halves order, so the count also tells undo which ones are this
    // run's: if the second add fails it stays 1, and only index 0 lies below it.
    ++state.ipv6_block_routes;
  }
  host.log(
      "[tarnwick] exit node: IPv6 to the internet blocked, so applications fall back to IPv4 "
      "through the exit node");
}

// The pins have to go before physical_route is cleared, since deleting them reads its interface.
// Failures are logged and the remaining steps still run.
asio::awaitable<void> undo_exit_node_locked(UnderlayContext& context) {
  ExitState& state = context.exit_state;
  HostNetwork& host = context.host();
  if (!state.active) co_return;
  state.active = false;
  state.no_physical_route = false;
  // Both of this tunnel's halves are deleted, as a failed set-up may have left the first; only
  // a failure to delete a half this run added means IPv6 stays blocked.
  const unsigned index = context.tunnel_index();
  std::optional<std::string> unblock_error;
  for (std::size_t i = 0; i < kIpv6Halves.size(); ++i) {
    auto deleted = co_await host.run(kIpProgram, ipv6_half_args("del", kIpv6Halves[i], index));
    if (deleted) host.change_undone(Ipv6BlockChange{kIpv6Halves[i], index});
    // With a count of 1, a failed delete at index 0 is an error, while at index 1 it is expected,
    // as that half was never added. The first error is kept for the log.
    if (!deleted && i < state.ipv6_block_routes && !unblock_error) unblock_error = deleted.error();
  }
  state.ipv6_block_routes = 0;
  if (unblock_error) {
    log_to(host, "[tarnwick] exit node: could not unblock IPv6: {}", *unblock_error);
  } else {
    host.log("[tarnwick] exit node: IPv6 unblocked");
  }
  co_await remove_bypass_routes_locked(context);
  // None here means that no physical route was ever found, so the socket was not bound and there
  // is nothing to release.
  const auto bound = std::exchange(state.physical_route, std::nullopt);
  if (!bound) co_return;
  auto released = set_bound_interface(host, context.peer_socket(), std::nullopt);
  if (!released) {
    log_to(host,
           "[tarnwick] exit node: could not release the tunnel socket's interface binding: {}",
           released.error());
  } else {
    host.log("[tarnwick] exit node: tunnel socket released from the physical interface");
  }
}

// The leftover task is awaited before the lock is taken, so other users of the lock do not wait
// for it, and its deletions are over before this run adds its own block. The guard then holds the
// lock across every await of the set-up.
asio::awaitable<void> setup_exit_node(UnderlayContext& context) {
  co_await wait_for_leftover_block_removal(context);
  auto guard = co_await context.exit_lock.lock();
  co_await setup_exit_node_locked(context);
}

asio::awaitable<void> undo_exit_node(UnderlayContext& context) {
  auto guard = co_await context.exit_lock.lock();
  // Cleared under the same lock as the undo, so nobody who takes the lock finds sharers listed for
  // an exit node that is gone.
  context.exit_state.default_routes.clear();
  co_await undo_exit_node_locked(context);
}

// The host is stored before the check for an active exit node, so one that arrives early is pinned
// by the next set-up. The same host again costs no lookup and no command. The pin of an earlier
// relay stays until the next re-binding or undo.
asio::awaitable<void> remember_relay_host(UnderlayContext& context, std::string relay_host) {
  auto guard = co_await context.exit_lock.lock();
  ExitState& state = context.exit_state;
  if (state.relay_host == relay_host) co_return;
  state.relay_host = relay_host;
  if (!state.active || !state.physical_route) co_return;
  const auto address = co_await resolve_host_ipv4(context.host(), std::move(relay_host));
  if (address) co_await pin_host_route_locked(context, *state.physical_route, "relay", *address);
}

// The listing is narrowed to unreachable routes with this program's protocol number, and each half
// found carries the index of its tunnel. If index 7 no longer belongs to an interface, its half is
// deleted; if it does, the half stays. A failed listing gives false, like an empty one.
asio::awaitable<bool> remove_leftover_ipv6_block(HostNetwork& host) {
  auto listed = co_await host.output(
      kIpProgram, ip_args("-j", "-6", "route", "show", "proto", std::to_string(kRouteProtocol),
                          "type", "unreachable"));
  if (!listed) co_return false;
  bool removed = false;
  for (const MarkedHalf& half : marked_ipv6_halves(*listed)) {
    // The device of a running tunnel is there: its block is its own.
    if (host.has_interface(half.tunnel_index)) continue;
    auto deleted =
        co_await host.run(kIpProgram, ipv6_half_args("del", half.half, half.tunnel_index));
    // A failed delete is passed over, so true means that at least one half was really deleted.
    if (deleted) {
      removed = true;
      host.change_undone(Ipv6BlockChange{half.half, half.tunnel_index});
    }
  }
  co_return removed;
}

// Shares ownership of the host, so the coroutine keeps it alive across its awaits without relying
// on a context.
asio::awaitable<void> clear_leftover_ipv6_block(std::shared_ptr<HostNetwork> host) {
  const bool removed = co_await remove_leftover_ipv6_block(*host);
  if (removed) {
    host->log("[tarnwick] exit node: removed an IPv6 block left by an earlier run");
  }
}

}  // namespace tarnwick_core::underlay
