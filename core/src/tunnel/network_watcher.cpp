/*
 * Runs one endless polling loop: an optional late NAT probe first, then on each wake-up a route
 * check followed by a search for a peer without a path. The route check compares the live default
 * route with the one kept in the shared exit state, under that state's lock. One local record of
 * the last public endpoint is handed to each re-probe.
 */
#include "tunnel/network_watcher.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

namespace tarnwick_core::tunnel {

namespace asio = boost::asio;

// With no route now, a rebind is wanted only while no_physical_route is false, so a lasting loss
// does not ask again every period once the flag is up. Stored A and now B gives rebind and log; A
// and A gives neither, unless the flag is up, which gives both.
RebindDecision decide_rebind(const std::optional<underlay::UnderlayRoute>& stored,
                             const std::optional<underlay::UnderlayRoute>& now,
                             bool no_physical_route) {
  if (!now) return {!no_physical_route, false};
  if (!stored) return {true, false};
  if (*stored != *now) return {true, true};
  // The same route back after a loss is bound again.
  return {no_physical_route, no_physical_route};
}

namespace {

asio::awaitable<void> reprobe(WatcherInputs& in, nat_probe::LastPublicEndpoint& last,
                              std::string_view reason, const nat_probe::ProbeEnv& env) {
  // Filled by position, so the order must match the struct; the outbox and candidates pointers are
  // dereferenced and must be set.
  nat_probe::ReprobeInputs inputs{in.sockets->ipv4_socket,
                                  in.listen_port,
                                  in.probe_target,
                                  in.mesh_prefix,
                                  last,
                                  in.table->probe_reply_queue,
                                  *in.control_outbox,
                                  *in.local_candidates,
                                  in.hand_off,
                                  in.host};
  co_await nat_probe::reprobe_and_regather(reason, std::move(inputs), env);
}

asio::awaitable<void> check_physical_route(underlay::UnderlayContext& context,
                                           const nat_probe::ProbeEnv& env) {
  // Held to the end of the coroutine, so the state cannot change between the lookup, the decision
  // and the rebind, which expects the lock taken.
  auto guard = co_await context.exit_lock.lock();
  underlay::ExitState& state = context.exit_state;
  if (!state.active) co_return;
  auto now = co_await underlay::default_route_interface(context.host(), context.interface_name());
  const RebindDecision decision = decide_rebind(state.physical_route, now, state.no_physical_route);
  // log_move is set only when both routes hold a value, so both dereferences are valid; the line
  // must come before `now` is moved away.
  if (decision.log_move) {
    env.line(fmt::format("[tarnwick] exit node: physical route moved from {} to {}",
                         underlay::to_string(*state.physical_route), underlay::to_string(*now)));
  }
  if (decision.rebind)
    co_await underlay::bind_to_physical_interface_locked(context, std::move(now));
}

// Whether some peer lacks a nominated path; stops at the first one.
asio::awaitable<bool> some_peer_without_path(dataplane::PeerTable& table) {
  auto peers = co_await dataplane::snapshot_peers(table);
  for (auto& [key, peer] : peers) {
    bool nominated = false;
    {
      // Scoped so that one peer's lock is released before the next one's is awaited.
      auto guard = co_await peer.cells->ice_lock.lock();
      nominated = peer.cells->ice.path_nominated();
    }
    if (!nominated) co_return true;
  }
  co_return false;
}

}  // namespace

// The inputs are taken by value: the coroutine owns them, and the references given to the helpers
// stay valid across suspensions.
asio::awaitable<void> watch_network_changes(WatcherInputs inputs, nat_probe::ProbeEnv env) {
  runtime::Clock& clock = *env.clock;
  auto last = nat_probe::LastPublicEndpoint::from(inputs.startup_result);
  if (!inputs.startup_result) {
    last = nat_probe::LastPublicEndpoint::unanswered();
    if (inputs.probe_target) {
      co_await clock.sleep_for(kStartupRetryDelay);
      co_await reprobe(inputs, last, "after the startup NAT probe went unanswered", env);
    }
  }
  if (!inputs.reconnect_on_network_change) {
    env.line(
        "[tarnwick] ice: \"Reconnect on Network Change\" is off - candidates will not be "
        "re-gathered after a network change, and a peer lost that way will stay unreachable "
        "until a manual reconnect");
  }
  for (;;) {
    co_await clock.sleep_for(kWatchPeriod);
    co_await check_physical_route(*inputs.underlay, env);
    // Skips only the re-probe; the route check above runs whatever this setting says.
    if (!inputs.reconnect_on_network_change) continue;
    const bool lost = co_await some_peer_without_path(*inputs.table);
    if (lost) co_await reprobe(inputs, last, "after a network change", env);
  }
}

}  // namespace tarnwick_core::tunnel
