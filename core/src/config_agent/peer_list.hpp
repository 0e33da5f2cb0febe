// The records of the peer_list push: the whole membership of the mesh as this device may see
// it, this device's own entry included. The server sends the complete list every time and the
// device applies it as the new truth. Addresses, endpoints and CIDR texts are kept exactly as
// received; they are parsed, and skipped when they do not parse, where they are applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record_reader.hpp"

namespace tarnwick_core {

// A rule for traffic a peer sends towards this device. "tcp" and "udp" rules admit a packet
// only when both bounds are present; "all" and "icmp" ignore the ports.
struct PortRule {
  std::string protocol;  // "all", "icmp", "tcp" or "udp", compared exactly
  std::optional<std::uint16_t> port_start;
  std::optional<std::uint16_t> port_end;

  bool operator==(const PortRule&) const = default;
};

struct AdvertisedRoute {
  std::string cidr;
  bool is_exit_node = false;

  bool operator==(const AdvertisedRoute&) const = default;
};

// A Resource for which the peer is the routing peer.
struct ResourceRoute {
  std::int64_t resource_id = 0;
  std::string resource_name;  // for log lines
  std::string cidr;
  std::vector<PortRule> port_rules;

  bool operator==(const ResourceRoute&) const = default;
};

// A Resource the peer may reach through this device when this device routes it.
struct ResourceGrant {
  std::int64_t resource_id = 0;
  std::string cidr;
  std::vector<PortRule> port_rules;

  bool operator==(const ResourceGrant&) const = default;
};

struct PeerInfo {
  std::string public_key_b64;  // the peer's identity
  std::string device_name;
  std::string tunnel_ip;
  std::optional<std::string> tunnel_ip_v6;
  std::optional<std::string> lan_endpoint;
  std::optional<std::string> public_endpoint;
  std::vector<PortRule> port_rules;
  std::vector<AdvertisedRoute> advertised_routes;
  std::vector<ResourceRoute> resource_routes;
  // None (absent or null) is not the same as an empty list.
  std::optional<std::vector<ResourceGrant>> resource_grants;
  bool inbound_replies_only = false;
  std::optional<std::string> os;

  bool operator==(const PeerInfo&) const = default;
};

struct PeerList {
  static constexpr std::string_view kTag = "peer_list";

  std::vector<PeerInfo> peers;
  std::optional<std::int64_t> login_expires_at;  // Unix seconds; none without sign-in expiry

  bool operator==(const PeerList&) const = default;
};

}  // namespace tarnwick_core

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::PortRule> = std::tuple{
    json::required("protocol", &PortRule::protocol),
    json::field("port_start", &PortRule::port_start),
    json::field("port_end", &PortRule::port_end),
};

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::AdvertisedRoute> =
    std::tuple{
        json::required("cidr", &AdvertisedRoute::cidr),
        json::required("is_exit_node", &AdvertisedRoute::is_exit_node),
    };

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::ResourceRoute> = std::tuple{
    json::required("resource_id", &ResourceRoute::resource_id),
    json::required("resource_name", &ResourceRoute::resource_name),
    json::required("cidr", &ResourceRoute::cidr),
    json::field("port_rules", &ResourceRoute::port_rules),
};

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::ResourceGrant> = std::tuple{
    json::required("resource_id", &ResourceGrant::resource_id),
    json::required("cidr", &ResourceGrant::cidr),
    json::field("port_rules", &ResourceGrant::port_rules),
};

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::PeerInfo> = std::tuple{
    json::required("public_key_b64", &PeerInfo::public_key_b64),
    json::required("device_name", &PeerInfo::device_name),
    json::required("tunnel_ip", &PeerInfo::tunnel_ip),
    json::field("tunnel_ip_v6", &PeerInfo::tunnel_ip_v6),
    json::field("lan_endpoint", &PeerInfo::lan_endpoint),
    json::field("public_endpoint", &PeerInfo::public_endpoint),
    json::field("port_rules", &PeerInfo::port_rules),
    json::field("advertised_routes", &PeerInfo::advertised_routes),
    json::field("resource_routes", &PeerInfo::resource_routes),
    json::field("resource_grants", &PeerInfo::resource_grants),
    json::field("inbound_replies_only", &PeerInfo::inbound_replies_only),
    json::field("os", &PeerInfo::os),
};

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::PeerList> = std::tuple{
    json::required("peers", &PeerList::peers),
    json::field("login_expires_at", &PeerList::login_expires_at),
};
