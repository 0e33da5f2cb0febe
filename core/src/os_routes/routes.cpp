#include "os_routes/routes.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "os_routes/run_command.hpp"
#include "underlay/host_marks.hpp"

namespace tarnwick_core::os_routes {

namespace {

namespace asio = boost::asio;

using underlay::device_route_args;
using underlay::HostNetwork;
using underlay::UnderlayContext;

constexpr std::array<const char*, 2> kIpv4Halves = {"0.0.0.0/1", "128.0.0.0/1"};

// Adds (or deletes) both halves in order; the second is not tried after the first failed.
asio::awaitable<Result<void>> change_split_route(HostNetwork& host, const char* verb,
                                                 const std::string& tunnel_interface) {
  for (const char* half : kIpv4Halves) {
    auto done =
        co_await host.run(kIpProgram, device_route_args(verb, *parse_cidr(half), tunnel_interface));
    if (!done) co_return done;
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<void> add_os_route(UnderlayContext& context, IpNetwork network,
                                   std::string tunnel_interface) {
  HostNetwork& host = context.host();
  const std::string text = network.to_string();
  if (network.prefix_length() != 0) {
    auto added = co_await host.run(kIpProgram, device_route_args("add", network, tunnel_interface));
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
    auto removed =
        co_await host.run(kIpProgram, device_route_args("del", network, tunnel_interface));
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
