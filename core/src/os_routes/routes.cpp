#include "os_routes/routes.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "os_routes/run_command.hpp"

namespace tarnwick_core::os_routes {

namespace {

namespace asio = boost::asio;

// Built outside the coroutine bodies: g++ 12 refuses a braced list of string literals there.
template <class... Args>
std::vector<std::string> ip_args(Args&&... args) {
  return {std::string(std::forward<Args>(args))...};
}
using underlay::HostNetwork;
using underlay::UnderlayContext;

constexpr std::array<const char*, 2> kIpv4Halves = {"0.0.0.0/1", "128.0.0.0/1"};

const char* family_flag(const IpNetwork& network) {
  return network.is_v4() ? "-4" : "-6";
}

// The journal's form of a route through the tunnel's device.
underlay::DeviceRouteChange device_route(HostNetwork& host, const IpNetwork& network,
                                         const std::string& tunnel_interface) {
  const auto index = host.interface_index(tunnel_interface);
  return underlay::DeviceRouteChange{network.masked(), tunnel_interface, index ? *index : 0};
}

// Adds (or deletes) both halves in order; the second is not tried after the first failed.
asio::awaitable<Result<void>> change_split_route(HostNetwork& host, const char* verb,
                                                 const std::string& tunnel_interface) {
  const bool add = std::string_view(verb) == "add";
  for (const char* half : kIpv4Halves) {
    const underlay::HostChange change = device_route(host, *parse_cidr(half), tunnel_interface);
    if (add) host.before_change(change);
    auto done =
        co_await host.run(kIpProgram, ip_args("-4", "route", verb, half, "dev", tunnel_interface));
    if (!done) co_return done;
    if (!add) host.change_undone(change);
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<void> add_os_route(UnderlayContext& context, IpNetwork network,
                                   std::string tunnel_interface) {
  HostNetwork& host = context.host();
  const std::string text = network.to_string();
  if (network.prefix_length() != 0) {
    host.before_change(device_route(host, network, tunnel_interface));
    auto added = co_await host.run(
        kIpProgram, ip_args(family_flag(network), "route", "add", network.masked().to_string(),
                            "dev", tunnel_interface));
    if (added) {
      host.log(fmt::format("[tarnwick] added OS route for {} via {}", text, tunnel_interface));
    } else {
      host.log(fmt::format("[tarnwick] failed to add OS route for {} via {}: {}", text,
                           tunnel_interface, added.error()));
    }
    co_return;
  }

  co_await underlay::wait_for_leftover_block_removal(context);
  auto guard = co_await context.exit_lock.lock();
  auto& defaults = context.exit_state.default_routes;
  if (std::find(defaults.begin(), defaults.end(), network) != defaults.end()) co_return;
  defaults.push_back(network);
  if (defaults.size() > 1) {
    // An IPv4 and an IPv6 default route share one exit node and one pair of half routes.
    host.log(fmt::format("[tarnwick] exit node: {} shares the exit-node split route via {}", text,
                         tunnel_interface));
    co_return;
  }
  co_await underlay::setup_exit_node_locked(context);
  auto added = co_await change_split_route(host, "add", tunnel_interface);
  if (added) {
    host.log(fmt::format("[tarnwick] added exit-node split route via {}", tunnel_interface));
  } else {
    host.log(fmt::format("[tarnwick] failed to add exit-node split route via {}: {}",
                         tunnel_interface, added.error()));
  }
}

asio::awaitable<void> remove_os_route(UnderlayContext& context, IpNetwork network,
                                      std::string tunnel_interface) {
  HostNetwork& host = context.host();
  const std::string text = network.to_string();
  if (network.prefix_length() != 0) {
    auto removed = co_await host.run(
        kIpProgram, ip_args(family_flag(network), "route", "del", network.masked().to_string(),
                            "dev", tunnel_interface));
    if (removed) {
      host.change_undone(device_route(host, network, tunnel_interface));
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
  if (!defaults.empty()) {
    host.log(fmt::format("[tarnwick] exit node: {} removed; the exit-node split route via {} stays",
                         text, tunnel_interface));
    co_return;
  }
  auto removed = co_await change_split_route(host, "del", tunnel_interface);
  if (removed) {
    host.log(fmt::format("[tarnwick] removed exit-node split route via {}", tunnel_interface));
  } else {
    host.log(fmt::format("[tarnwick] failed to remove exit-node split route via {}: {}",
                         tunnel_interface, removed.error()));
  }
  co_await underlay::undo_exit_node_locked(context);
}

}  // namespace tarnwick_core::os_routes
