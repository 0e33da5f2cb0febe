/*
 * Carries out single route changes with the ip tool and runs the exit node as a shared, counted
 * resource. A network with a prefix length other than 0 takes a short path: check the device, run
 * one command, log. A default route goes through the list in exit_state, where the first entry
 * sets up the exit node and the removal that leaves the list empty takes it down. Adding sets up
 * the underlay before the half routes, and removing works in the reverse order. A failed add also
 * leaves a readable reason in the context.
 */
#include "os_routes/routes.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "os_routes/run_command.hpp"
#include "underlay/host_marks.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core::os_routes {

namespace {

namespace asio = boost::asio;

using underlay::device_route_args;
using underlay::HostNetwork;
using underlay::UnderlayContext;

// Together the two halves cover all of IPv4: a first octet of 10 falls in the first, 200 in the
// second. As /1 prefixes they are more specific than a /0 route, so the longest-prefix rule picks
// them.
constexpr std::array<const char*, 2> kIpv4Halves = {"0.0.0.0/1", "128.0.0.0/1"};

// Fails while the tunnel's device name is not its device any more: a route of the name is
// another tunnel's then.
Result<void> fail_if_not_the_tunnels(UnderlayContext& context, const std::string& device) {
  // A value here is the reason for refusing; an empty result means the name may be used.
  if (auto why = underlay::not_the_tunnels_device(context.host(), device, context.tunnel_index())) {
    return Error{std::move(*why)};
  }
  return {};
}

// Adds (or deletes) both halves in order; the second is not tried after the first failed,
// whose prefix goes to `failed`.
asio::awaitable<Result<void>> change_split_route(UnderlayContext& context, const char* verb,
                                                 const std::string& tunnel_interface,
                                                 const char** failed = nullptr) {
  HostNetwork& host = context.host();
  // Checked once for both halves, before any command runs. No half was tried then, so the first
  // one is named as the failed prefix.
  if (auto checked = fail_if_not_the_tunnels(context, tunnel_interface); !checked) {
    if (failed != nullptr) *failed = kIpv4Halves[0];
    co_return checked;
  }
  for (const char* half : kIpv4Halves) {
    auto done =
        co_await host.run(kIpProgram, device_route_args(verb, *parse_cidr(half), tunnel_interface));
    if (!done) {
      if (failed != nullptr) *failed = half;
      co_return done;
    }
  }
  co_return Result<void>{};
}

// The route that holds a prefix, from `ip -j -4 route show exact PREFIX`.
struct Holder {
  std::string device;
  bool programs = false;  // it carries the program's route protocol: another tunnel's
};
// Takes the first listed route that names a device as a string and skips entries without one.
// Nothing is returned when no entry qualifies.
std::optional<Holder> route_holder(std::string_view ip_json) {
  namespace json = boost::json;
  for (const json::object& route : underlay::ip_route_entries(ip_json)) {
    const json::object* entry = &route;
    const json::value* dev = entry->if_contains("dev");
    if (dev == nullptr || !dev->is_string()) continue;
    Holder holder{std::string(dev->get_string()), false};
    // The protocol is accepted as a JSON string or as a number. An entry without the field keeps
    // programs false and so counts as the host's own route.
    if (const json::value* proto = entry->if_contains("protocol")) {
      holder.programs =
          (proto->is_string() && proto->get_string() == std::to_string(underlay::kRouteProtocol)) ||
          (proto->is_int64() && proto->get_int64() == underlay::kRouteProtocol);
    }
    return holder;
  }
  return std::nullopt;
}

// Why the exit node carries no traffic, in the words of the overview, when its half `half`
// could not be added: "File exists" is a route of that prefix in the way, another tunnel's
// (that holds the exit routes: only one exit node per host) or the host's own.
asio::awaitable<std::string> exit_failure_text(HostNetwork& host, const char* half,
                                               const std::string& error) {
  // The tool's text is the only sign of the cause here, so the match depends on its wording. The
  // holder is looked up afterwards; if the listing fails or shows no holder, the general text
  // below is used.
  if (error.find("File exists") != std::string::npos) {
    std::vector<std::string> args{"-j", "-4", "route", "show", "exact", half};
    auto listed = co_await host.output(kIpProgram, std::move(args));
    const std::optional<Holder> holder = listed ? route_holder(*listed) : std::nullopt;
    if (holder && holder->programs) {
      co_return fmt::format(
          "The exit node is not in use: another tunnel on this computer holds the exit routes "
          "(through {}).",
          holder->device);
    }
    if (holder) {
      co_return fmt::format(
          "The exit node is not in use: this computer already has a route for {} (through {}).",
          half, holder->device);
    }
  }
  co_return fmt::format("The exit node is not in use: its routes could not be added: {}", error);
}

}  // namespace

// Neither path reports failure to the caller. A plain network ends at the first co_return; the
// code after it handles default routes and changes the shared exit state.
asio::awaitable<void> add_os_route(UnderlayContext& context, IpNetwork network,
                                   std::string tunnel_interface) {
  HostNetwork& host = context.host();
  const std::string text = network.to_string();
  if (network.prefix_length() != 0) {
    Result<void> added = fail_if_not_the_tunnels(context, tunnel_interface);
    if (added)
      added = co_await host.run(kIpProgram, device_route_args("add", network, tunnel_interface));
    if (added) {
      host.log(fmt::format("[tarnwick] added OS route for {} via {}", text, tunnel_interface));
    } else {
      host.log(fmt::format("[tarnwick] failed to add OS route for {} via {}: {}", text,
                           tunnel_interface, added.error()));
    }
    co_return;
  }

  // This wait comes before the lock is taken, so other exit-node steps are not held up by it.
  co_await underlay::wait_for_leftover_block_removal(context);
  // Held to the end of the coroutine, across every co_await below, so the list of defaults and the
  // host's routes change as one step for other holders of the lock.
  auto guard = co_await context.exit_lock.lock();
  auto& defaults = context.exit_state.default_routes;
  // A default route that is already listed is left alone without a log line; a second entry would
  // keep the exit node up after one removal.
  if (std::find(defaults.begin(), defaults.end(), network) != defaults.end()) co_return;
  defaults.push_back(network);
  // With an IPv4 default listed first, size 1 leads to the full set-up; an IPv6 default added
  // later makes it 2 and ends here.
  if (defaults.size() > 1) {
    // An IPv4 and an IPv6 default route share one exit node and one pair of half routes.
    host.log(fmt::format("[tarnwick] exit node: {} shares the exit-node split route via {}", text,
                         tunnel_interface));
    co_return;
  }
  co_await underlay::setup_exit_node_locked(context);
  const char* failed = kIpv4Halves[0];
  auto added = co_await change_split_route(context, "add", tunnel_interface, &failed);
  if (added) {
    host.log(fmt::format("[tarnwick] added exit-node split route via {}", tunnel_interface));
    context.set_exit_failure(std::nullopt);
  } else {
    host.log(fmt::format("[tarnwick] failed to add exit-node split route via {}: {}",
                         tunnel_interface, added.error()));
    // The log gets the tool's raw error, while the context gets the text for the overview. The
    // lookup for it runs while the lock is still held.
    std::string failure = co_await exit_failure_text(host, failed, added.error());
    context.set_exit_failure(std::move(failure));
  }
}

// Mirrors add_os_route: a plain network is deleted with one command, and a default route is taken
// off the list first, which decides whether the exit node stays.
asio::awaitable<void> remove_os_route(UnderlayContext& context, IpNetwork network,
                                      std::string tunnel_interface) {
  HostNetwork& host = context.host();
  const std::string text = network.to_string();
  if (network.prefix_length() != 0) {
    Result<void> removed = fail_if_not_the_tunnels(context, tunnel_interface);
    if (removed) {
      removed = co_await host.run(kIpProgram, device_route_args("del", network, tunnel_interface));
    }
    if (removed) {
      host.log(fmt::format("[tarnwick] removed OS route for {} via {}", text, tunnel_interface));
    } else {
      host.log(fmt::format("[tarnwick] failed to remove OS route for {} via {}: {}", text,
                           tunnel_interface, removed.error()));
    }
    co_return;
  }

  auto guard = co_await context.exit_lock.lock();
  auto& defaults = context.exit_state.default_routes;
  const auto it = std::find(defaults.begin(), defaults.end(), network);
  if (it != defaults.end()) defaults.erase(it);
  // With an IPv4 and an IPv6 default listed, removing one leaves the half routes in place for the
  // other.
  if (!defaults.empty()) {
    host.log(fmt::format("[tarnwick] exit node: {} removed; the exit-node split route via {} stays",
                         text, tunnel_interface));
    co_return;
  }
  // No default route is wanted any more, so an earlier reason for a missing exit node no longer
  // applies, whatever the deletion below gives.
  context.set_exit_failure(std::nullopt);
  auto removed = co_await change_split_route(context, "del", tunnel_interface);
  if (removed) {
    host.log(fmt::format("[tarnwick] removed exit-node split route via {}", tunnel_interface));
  } else {
    host.log(fmt::format("[tarnwick] failed to remove exit-node split route via {}: {}",
                         tunnel_interface, removed.error()));
  }
  // Runs after the half routes were dealt with, and also when deleting them failed, still under
  // the lock.
  co_await underlay::undo_exit_node_locked(context);
}

}  // namespace tarnwick_core::os_routes
