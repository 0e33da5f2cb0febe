#include "underlay/routing_nat.hpp"

#include <algorithm>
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

bool other_table(const std::vector<NatTable>& tables, const std::string& own) {
  return std::any_of(tables.begin(), tables.end(),
                     [&own](const NatTable& t) { return t.name != own; });
}

// What forwarding was before the program's first table: this tunnel's own table keeps it from
// an earlier enable, another tunnel's table from its own; with none, the switch itself, where
// only exactly "1" was on.
asio::awaitable<int> forwarding_before(HostNetwork& host, const std::string& table) {
  if (auto tables = co_await program_nat_tables(host)) {
    const auto own = std::find_if(tables->begin(), tables->end(),
                                  [&table](const NatTable& t) { return t.name == table; });
    if (own != tables->end() && own->forwarding) co_return *own->forwarding;
    for (const NatTable& t : *tables) {
      if (t.forwarding) co_return *t.forwarding;
    }
  }
  auto current = co_await host.ip_forwarding();
  co_return current&& os_routes::trim_white_space(*current) == "1" ? 1 : 0;
}

}  // namespace

std::string routing_nat_ruleset(std::string_view table, int forwarding_before,
                                unsigned device_index, std::string_view uplink,
                                std::string_view source) {
  // Declared, deleted and made again in one transaction: nft keeps an existing table's comment
  // whatever a script says, and the comment must name this device; the rule of an earlier load
  // goes with the old table, so the table never holds two.
  return fmt::format(
      "table ip {0}\n"
      "delete table ip {0}\n"
      "table ip {0} {{\n"
      "\tcomment \"{3}\"\n"
      "\tchain postrouting {{\n"
      "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
      "\t\toifname \"{1}\" ip saddr {2} masquerade\n"
      "\t}}\n"
      "}}\n",
      table, uplink, source, nat_table_comment(forwarding_before, device_index));
}

asio::awaitable<void> enable_routing_nat(HostNetwork& host, std::string tunnel_interface,
                                         unsigned device_index,
                                         std::optional<IpNetwork> mesh_prefix) {
  const std::string source = mesh_prefix ? mesh_prefix->to_string() : kDefaultMeshSource;
  const std::string table = nat_table_name(tunnel_interface);
  const int before = co_await forwarding_before(host, table);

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
  host.before_change(NftTableChange{"ip", table, device_index});
  auto loaded = co_await host.run_with_input(
      kNftProgram, std::move(args),
      routing_nat_ruleset(table, before, device_index, uplink, source));
  if (!loaded) {
    host.log(fmt::format("[tarnwick] failed to load pf anchor '{}' NAT rule (uplink {}): {}", table,
                         uplink, loaded.error()));
    host.log(fmt::format(
        "[tarnwick] left net.inet.ip.forwarding as it was: without the NAT table nothing "
        "would set it back"));
    co_return;
  }
  // Set even when it was on: cheap, and it cannot be wrong.
  if (auto on = co_await host.set_ip_forwarding(true); !on) {
    host.log(fmt::format("[tarnwick] failed to enable net.inet.ip.forwarding: {}", on.error()));
  }
  host.log(fmt::format(
      "[tarnwick] enabled IPv4 forwarding (net.ipv4.ip_forward) + nftables NAT for {} via real "
      "uplink {} (we flipped ip_forward: {})",
      tunnel_interface, uplink, before == 0 ? "true" : "false"));
}

bool owners_table(const NatTable& table, const TableOwner& owner,
                  std::optional<unsigned> live_index) {
  if (table.device_index) {
    const unsigned made_for = *table.device_index;
    if (owner.device_index != 0 && owner.device_index != made_for) return false;
    if (owner.device_index != 0 && !owner.spare_live) return true;
    return live_index != made_for;
  }
  // A table of the previous version names its device by name alone.
  if (owner.device_index != 0 && !owner.spare_live) return true;
  return !live_index;
}

asio::awaitable<NatTableRemoval> remove_nat_table(HostNetwork& host, std::string table,
                                                  TableOwner owner) {
  NatTableRemoval removal;
  auto tables = co_await program_nat_tables(host);
  if (!tables) {
    removal.list_error = tables.error();
    co_return removal;
  }
  const auto own = std::find_if(tables->begin(), tables->end(),
                                [&table](const NatTable& t) { return t.name == table; });
  if (own == tables->end()) co_return removal;
  std::optional<unsigned> live_index;
  if (const auto device = nat_table_device(table)) {
    if (auto index = host.interface_index(*device)) live_index = *index;
  }
  if (!owners_table(*own, owner, live_index)) {
    removal.anothers = true;
    co_return removal;
  }
  removal.present = true;
  removal.others = other_table(*tables, table);
  if (!removal.others && own->forwarding) {
    // Only the program's own 1 goes back: a switch that reads otherwise was changed since by
    // someone who meant it, and a comment of 1 means the program never changed it.
    auto found = co_await host.ip_forwarding();
    const std::string now = found ? std::string(os_routes::trim_white_space(*found)) : "";
    if (*own->forwarding == 0 && now == "1") {
      if (auto set = co_await host.set_ip_forwarding(false); !set) {
        removal.forwarding_error = set.error();
      } else {
        removal.forwarding = ForwardingOutcome::kSetBack;
      }
    } else if (*own->forwarding == 1 && now == "1") {
      removal.forwarding = ForwardingOutcome::kWasOn;
    } else if (!found) {
      removal.forwarding_error = found.error();
    } else {
      removal.forwarding = ForwardingOutcome::kChangedSince;
      removal.forwarding_found = now;
    }
  }
  // The whole table goes, not only its rule: an empty table of ours would outlive the tunnel.
  std::vector<std::string> args{"delete", "table", "ip", table};
  auto deleted = co_await host.run(kNftProgram, std::move(args));
  if (!deleted) removal.delete_error = deleted.error();
  // Another tunnel made its table while this one set forwarding back: that one needs it on.
  if (removal.forwarding == ForwardingOutcome::kSetBack) {
    auto now = co_await program_nat_tables(host);
    if (now && other_table(*now, table)) {
      (void)co_await host.set_ip_forwarding(true);
      removal.forwarding = ForwardingOutcome::kNotTouched;
      removal.others = true;
    }
  }
  co_return removal;
}

asio::awaitable<std::optional<std::string>> disable_routing_nat(HostNetwork& host,
                                                                std::string tunnel_interface,
                                                                unsigned device_index) {
  const std::string table = nat_table_name(tunnel_interface);
  const NatTableRemoval removal =
      co_await remove_nat_table(host, table, TableOwner{device_index, false});
  std::optional<std::string> left;
  if (removal.list_error) {
    host.log(
        fmt::format("[tarnwick] failed to flush pf anchor '{}': {}", table, *removal.list_error));
    co_return fmt::format("the NAT table could not be removed: {}", *removal.list_error);
  }
  if (removal.anothers) {
    host.log(fmt::format(
        "[tarnwick] left the nftables table {}: it was made for another device of that name",
        table));
    co_return left;
  }
  if (removal.forwarding_error) {
    host.log(fmt::format("[tarnwick] failed to disable net.inet.ip.forwarding: {}",
                         *removal.forwarding_error));
    left = fmt::format("IP forwarding could not be set back: {}", *removal.forwarding_error);
  }
  if (removal.delete_error) {
    host.log(
        fmt::format("[tarnwick] failed to flush pf anchor '{}': {}", table, *removal.delete_error));
    left = fmt::format("the NAT table could not be removed: {}", *removal.delete_error);
    co_return left;
  }
  if (removal.present) host.change_undone(NftTableChange{"ip", table, device_index});
  if (left) co_return left;
  // No table of this tunnel was there (it never made one, or another user's helper is
  // stopping): nothing was disabled, and the log must not say otherwise.
  if (!removal.present) co_return left;
  switch (removal.forwarding) {
    case ForwardingOutcome::kSetBack:
      host.log(fmt::format(
          "[tarnwick] disabled IPv4 forwarding (net.ipv4.ip_forward) + nftables NAT for {}",
          tunnel_interface));
      break;
    case ForwardingOutcome::kWasOn:
      host.log(fmt::format(
          "[tarnwick] disabled nftables NAT for {}; IPv4 forwarding stays on, as it was before "
          "the tunnel",
          tunnel_interface));
      break;
    case ForwardingOutcome::kChangedSince:
      host.log(fmt::format(
          "[tarnwick] disabled nftables NAT for {}; left IPv4 forwarding at {}, as it was "
          "changed while the tunnel ran",
          tunnel_interface, removal.forwarding_found));
      break;
    case ForwardingOutcome::kNotTouched:
      if (removal.others) {
        host.log(fmt::format(
            "[tarnwick] disabled nftables NAT for {}; IPv4 forwarding stays on: another "
            "tunnel's NAT table remains",
            tunnel_interface));
      } else {
        host.log(fmt::format("[tarnwick] disabled nftables NAT for {}", tunnel_interface));
      }
      break;
  }
  co_return left;
}

}  // namespace tarnwick_core::underlay
