// The records of the mesh-topology admin API (devices, groups, networks, resources, routing
// peers, routes, DNS) as the server lists them; read by the strict record reader and handed to
// the UI with the same keys in the same order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/record_reader.hpp"

namespace tarnwick_app::admin {

// A device as listed. Optional members tell "not given" apart from an empty or zero value. The
// plain numbers and flags in these records have initialisers, so a default-made record holds no
// indeterminate values.
struct DeviceView {
  // Text, unlike the integer ids of networks, resources and routes; the device commands therefore
  // take deviceId as text.
  std::string id;
  std::string device_name;
  std::string public_key_b64;
  // Kept as the text the server sent; nothing here checks that it is an address.
  std::string tunnel_ip;
  std::optional<std::int64_t> last_seen_at;
  std::optional<std::string> lan_endpoint;
  std::optional<std::string> public_endpoint;
  std::string principal_type;
  std::string group_name;
  std::int64_t created_at = 0;
  std::optional<std::string> platform;
  bool revoked = false;
  // Has three states: not given, false and true. Code that tests it must not take "not given" for
  // a refusal.
  std::optional<bool> approved;
  std::optional<std::string> owner_username;
  std::optional<std::int64_t> login_expires_at;
};

// Has no id, so the name is what identifies the group; device commands also refer to a group by
// name.
struct GroupCount {
  std::string group_name;
  std::int64_t device_count = 0;
};

// The id is the number that the update and delete commands put in the path, and that a new
// resource sends as network_id.
struct NetworkEntry {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  std::int64_t created_at = 0;
};

// Carries the network's name next to its id, so a list can be shown without a second lookup.
struct ResourceEntry {
  std::int64_t id = 0;
  std::int64_t network_id = 0;
  std::string network_name;
  std::string name;
  std::string address;
  std::optional<std::string> description;
  std::int64_t created_at = 0;
  // The server lists the health check as two flat members, while the create and update requests
  // nest them under health_check as address and port.
  std::optional<std::string> health_check_address;
  std::optional<std::int64_t> health_check_port;
  // Not optional, yet not required in the field list below either: without the key it is false,
  // and the address list is empty.
  bool is_domain = false;
  std::vector<std::string> resolved_addresses;
};

// Links one device to one resource. Its own id is the routingPeerId of the commands, which is not
// the device id.
struct ResourceRoutingPeerEntry {
  std::int64_t id = 0;
  std::int64_t resource_id = 0;
  std::string resource_name;
  std::string device_id;
  std::string device_name;
  bool is_active = false;
  std::int64_t created_at = 0;
  // These four are optional, so an unset value stays distinct from priority 0 or from false.
  std::optional<std::int64_t> priority;
  std::optional<bool> pinned;
  std::optional<bool> online;
  std::optional<bool> reachable;
};

// The members device_id, cidr, is_exit_node and description are those a route update sends back,
// so a listed entry holds all that an edit form needs.
struct RouteEntry {
  std::int64_t id = 0;
  std::string device_id;
  std::string device_name;
  std::string cidr;
  bool is_exit_node = false;
  std::optional<std::string> description;
  std::int64_t created_at = 0;
};

// Name and address are plain text here. The numeric id is what turns a DNS save into a replacement
// of this item.
struct DnsRecordEntry {
  std::int64_t id = 0;
  std::string name;
  std::string address;
  std::optional<std::string> description;
  std::int64_t created_at = 0;
};

struct DnsNameserverEntry {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  // The three lists are required keys, so a nameserver without groups must come with an empty list
  // and not with the key left out.
  std::vector<std::string> servers;
  std::vector<std::string> match_domains;
  std::vector<std::string> groups;
  bool enabled = false;
  std::int64_t created_at = 0;
};

}  // namespace tarnwick_app::admin

namespace tarnwick_core::json {

namespace topology_records = tarnwick_app::admin;

// Ties each JSON key to its member. A new member needs a line here too, or it is neither read nor
// passed on. The specialisation must be seen before the record is first used with the reader,
// which is why it stands in this header next to the struct. Here the optional members use field
// and all others use required.
template <>
inline constexpr auto record_fields<topology_records::DeviceView> =
    std::tuple{required("id", &topology_records::DeviceView::id),
               required("device_name", &topology_records::DeviceView::device_name),
               required("public_key_b64", &topology_records::DeviceView::public_key_b64),
               required("tunnel_ip", &topology_records::DeviceView::tunnel_ip),
               field("last_seen_at", &topology_records::DeviceView::last_seen_at),
               field("lan_endpoint", &topology_records::DeviceView::lan_endpoint),
               field("public_endpoint", &topology_records::DeviceView::public_endpoint),
               required("principal_type", &topology_records::DeviceView::principal_type),
               required("group_name", &topology_records::DeviceView::group_name),
               required("created_at", &topology_records::DeviceView::created_at),
               field("platform", &topology_records::DeviceView::platform),
               required("revoked", &topology_records::DeviceView::revoked),
               field("approved", &topology_records::DeviceView::approved),
               field("owner_username", &topology_records::DeviceView::owner_username),
               field("login_expires_at", &topology_records::DeviceView::login_expires_at)};

// Both keys are required; a group without a count is not accepted as a count of 0.
template <>
inline constexpr auto record_fields<topology_records::GroupCount> =
    std::tuple{required("group_name", &topology_records::GroupCount::group_name),
               required("device_count", &topology_records::GroupCount::device_count)};

// Only the description may be missing.
template <>
inline constexpr auto record_fields<topology_records::NetworkEntry> =
    std::tuple{required("id", &topology_records::NetworkEntry::id),
               required("name", &topology_records::NetworkEntry::name),
               field("description", &topology_records::NetworkEntry::description),
               required("created_at", &topology_records::NetworkEntry::created_at)};

// The last two members are plain types listed with field, so they fall back to the initial values
// in the struct when the key is absent.
template <>
inline constexpr auto record_fields<topology_records::ResourceEntry> = std::tuple{
    required("id", &topology_records::ResourceEntry::id),
    required("network_id", &topology_records::ResourceEntry::network_id),
    required("network_name", &topology_records::ResourceEntry::network_name),
    required("name", &topology_records::ResourceEntry::name),
    required("address", &topology_records::ResourceEntry::address),
    field("description", &topology_records::ResourceEntry::description),
    required("created_at", &topology_records::ResourceEntry::created_at),
    field("health_check_address", &topology_records::ResourceEntry::health_check_address),
    field("health_check_port", &topology_records::ResourceEntry::health_check_port),
    field("is_domain", &topology_records::ResourceEntry::is_domain),
    field("resolved_addresses", &topology_records::ResourceEntry::resolved_addresses)};

// The failover and state members at the end are the ones that may be missing; the identifying ones
// before them are required.
template <>
inline constexpr auto record_fields<topology_records::ResourceRoutingPeerEntry> = std::tuple{
    required("id", &topology_records::ResourceRoutingPeerEntry::id),
    required("resource_id", &topology_records::ResourceRoutingPeerEntry::resource_id),
    required("resource_name", &topology_records::ResourceRoutingPeerEntry::resource_name),
    required("device_id", &topology_records::ResourceRoutingPeerEntry::device_id),
    required("device_name", &topology_records::ResourceRoutingPeerEntry::device_name),
    required("is_active", &topology_records::ResourceRoutingPeerEntry::is_active),
    required("created_at", &topology_records::ResourceRoutingPeerEntry::created_at),
    field("priority", &topology_records::ResourceRoutingPeerEntry::priority),
    field("pinned", &topology_records::ResourceRoutingPeerEntry::pinned),
    field("online", &topology_records::ResourceRoutingPeerEntry::online),
    field("reachable", &topology_records::ResourceRoutingPeerEntry::reachable)};

// The exit node flag is required, so a route is never taken for an ordinary one merely because the
// key was missing.
template <>
inline constexpr auto record_fields<topology_records::RouteEntry> =
    std::tuple{required("id", &topology_records::RouteEntry::id),
               required("device_id", &topology_records::RouteEntry::device_id),
               required("device_name", &topology_records::RouteEntry::device_name),
               required("cidr", &topology_records::RouteEntry::cidr),
               required("is_exit_node", &topology_records::RouteEntry::is_exit_node),
               field("description", &topology_records::RouteEntry::description),
               required("created_at", &topology_records::RouteEntry::created_at)};

// Has the same shape as a network entry, with a required address added.
template <>
inline constexpr auto record_fields<topology_records::DnsRecordEntry> =
    std::tuple{required("id", &topology_records::DnsRecordEntry::id),
               required("name", &topology_records::DnsRecordEntry::name),
               required("address", &topology_records::DnsRecordEntry::address),
               field("description", &topology_records::DnsRecordEntry::description),
               required("created_at", &topology_records::DnsRecordEntry::created_at)};

// The enabled flag is required, so the false in the struct never stands in for a missing key.
template <>
inline constexpr auto record_fields<topology_records::DnsNameserverEntry> =
    std::tuple{required("id", &topology_records::DnsNameserverEntry::id),
               required("name", &topology_records::DnsNameserverEntry::name),
               field("description", &topology_records::DnsNameserverEntry::description),
               required("servers", &topology_records::DnsNameserverEntry::servers),
               required("match_domains", &topology_records::DnsNameserverEntry::match_domains),
               required("groups", &topology_records::DnsNameserverEntry::groups),
               required("enabled", &topology_records::DnsNameserverEntry::enabled),
               required("created_at", &topology_records::DnsNameserverEntry::created_at)};

}  // namespace tarnwick_core::json
