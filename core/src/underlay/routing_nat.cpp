#include "underlay/routing_nat.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "os_routes/command.hpp"
#include "underlay/exit_state.hpp"

namespace tarnwick_core::underlay {

namespace asio = boost::asio;

namespace {

// Where the mesh's addresses come from when the tunnel has no prefix of its own.
constexpr const char* kDefaultMeshSource = "100.64.0.0/10";
constexpr const char* kFallbackUplink = "en0";

}  // namespace

std::string routing_nat_ruleset(std::string_view uplink, std::string_view source) {
  // Declaring the table first makes the flush valid on a first load; the flush then drops a
  // rule of an earlier load, so the table never holds two.
  return fmt::format(
      "table ip {0} {{\n}}\n"
      "flush table ip {0}\n"
      "table ip {0} {{\n"
      "\tchain postrouting {{\n"
      "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
      "\t\toifname \"{1}\" ip saddr {2} masquerade\n"
      "\t}}\n"
      "}}\n",
      kNatTable, uplink, source);
}

asio::awaitable<bool> enable_routing_nat(HostNetwork& host, std::string tunnel_interface,
                                         std::optional<IpNetwork> mesh_prefix) {
  const std::string source = mesh_prefix ? mesh_prefix->to_string() : kDefaultMeshSource;

  // Only a switch that reads exactly "1" was on before us; anything else is ours to undo.
  bool flipped = true;
  if (auto current = co_await host.ip_forwarding();
      current && os_routes::trim_white_space(*current) == "1") {
    flipped = false;
  }
  if (flipped) host.before_change(IpForwardChange{0});
  // Set even when it was on: cheap, and it cannot be wrong.
  if (auto on = co_await host.set_ip_forwarding(true); !on) {
    host.log(fmt::format("[tarnwick] failed to enable net.inet.ip.forwarding: {}", on.error()));
  }

  std::string uplink;
  if (auto route = co_await default_route_interface(host, tunnel_interface)) {
    uplink = route->interface;
  } else {
    host.log(
        "[tarnwick] failed to detect the real uplink interface via 'route -n get default' - "
        "falling back to 'en0'");
    uplink = kFallbackUplink;
  }

  std::vector<std::string> args{"-f", "-"};
  host.before_change(NftTableChange{"ip", kNatTable});
  auto loaded = co_await host.run_with_input(kNftProgram, std::move(args),
                                             routing_nat_ruleset(uplink, source));
  if (!loaded) {
    host.log(fmt::format("[tarnwick] failed to load pf anchor '{}' NAT rule (uplink {}): {}",
                         kNatTable, uplink, loaded.error()));
  }

  host.log(fmt::format(
      "[tarnwick] enabled macOS IP forwarding + NAT for {} via real uplink {} (we flipped "
      "ip.forwarding: {})",
      tunnel_interface, uplink, flipped ? "true" : "false"));
  co_return flipped;
}

asio::awaitable<void> disable_routing_nat(HostNetwork& host, bool forwarding_flipped) {
  bool done = true;
  // The whole table goes, not only its rule: an empty table of ours would outlive the tunnel.
  std::vector<std::string> args{"delete", "table", "ip", kNatTable};
  auto deleted = co_await host.run(kNftProgram, std::move(args));
  if (!deleted) {
    done = false;
    host.log(
        fmt::format("[tarnwick] failed to flush pf anchor '{}': {}", kNatTable, deleted.error()));
  } else {
    host.change_undone(NftTableChange{"ip", kNatTable});
  }
  if (forwarding_flipped) {
    if (auto off = co_await host.set_ip_forwarding(false); !off) {
      done = false;
      host.log(fmt::format("[tarnwick] failed to disable net.inet.ip.forwarding: {}", off.error()));
    } else {
      host.change_undone(IpForwardChange{0});
    }
  }
  if (done) host.log("[tarnwick] disabled macOS IP forwarding + NAT");
}

}  // namespace tarnwick_core::underlay
