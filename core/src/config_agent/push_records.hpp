// The smaller pushes of the coordination server: ICE signals from other peers, the relay
// grant, the server's own version, the posture query, the mesh DNS configuration, and the
// Resources to probe and to resolve. Texts are kept as received; decoding and validation
// happen where each message is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record_reader.hpp"

namespace tarnwick_core {

// An ICE signal relayed from another peer.
struct Signal {
  static constexpr std::string_view kTag = "signal";

  std::string from_public_key_b64;
  std::string payload;  // sealed with the key shared with the sender

  bool operator==(const Signal&) const = default;
};

// The grant to use the relay.
struct RelayInfo {
  static constexpr std::string_view kTag = "relay_info";

  std::string url;
  std::string token_hex;         // 64 hex digits; checked by the dispatch, not here
  std::uint64_t expires_at = 0;  // carried unchanged into the relay hello

  bool operator==(const RelayInfo&) const = default;
};

struct ServerInfo {
  static constexpr std::string_view kTag = "server_info";

  std::string server_version;
  std::optional<std::string> attestation_key_b64;  // none keeps the previous key

  bool operator==(const ServerInfo&) const = default;
};

struct PostureQuery {
  static constexpr std::string_view kTag = "posture_query";

  std::vector<std::string> process_paths;

  bool operator==(const PostureQuery&) const = default;
};

struct PushedDnsRecord {
  std::string name;
  std::string address;  // IPv4 address text

  bool operator==(const PushedDnsRecord&) const = default;
};

// One group of upstream nameservers for split DNS.
struct PushedNameserver {
  std::vector<std::string> servers;
  std::vector<std::string> domains;

  bool operator==(const PushedNameserver&) const = default;
};

struct DnsConfig {
  static constexpr std::string_view kTag = "dns_config";

  std::vector<PushedDnsRecord> records;
  std::vector<PushedNameserver> nameservers;

  bool operator==(const DnsConfig&) const = default;
};

// A Resource to probe: a TCP connection with a port, an ICMP echo without one.
struct Check {
  std::int64_t resource_id = 0;
  std::string address;
  std::optional<std::uint16_t> port;

  bool operator==(const Check&) const = default;
};

struct ResourceHealthChecks {
  static constexpr std::string_view kTag = "resource_health_checks";

  std::vector<Check> checks;

  bool operator==(const ResourceHealthChecks&) const = default;
};

struct ResourceName {
  std::int64_t resource_id = 0;
  std::string name;

  bool operator==(const ResourceName&) const = default;
};

struct ResourceNames {
  static constexpr std::string_view kTag = "resource_names";

  std::vector<ResourceName> names;

  bool operator==(const ResourceNames&) const = default;
};

}  // namespace tarnwick_core

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::Signal> = std::tuple{
    json::required("from_public_key_b64", &Signal::from_public_key_b64),
    json::required("payload", &Signal::payload),
};

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::RelayInfo> = std::tuple{
    json::required("url", &RelayInfo::url),
    json::required("token_hex", &RelayInfo::token_hex),
    json::required("expires_at", &RelayInfo::expires_at),
};

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::ServerInfo> = std::tuple{
    json::required("server_version", &ServerInfo::server_version),
    json::field("attestation_key_b64", &ServerInfo::attestation_key_b64),
};

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::PostureQuery> = std::tuple{
    json::field("process_paths", &PostureQuery::process_paths),
};

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::PushedDnsRecord> =
    std::tuple{
        json::required("name", &PushedDnsRecord::name),
        json::required("address", &PushedDnsRecord::address),
    };

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::PushedNameserver> =
    std::tuple{
        json::field("servers", &PushedNameserver::servers),
        json::field("domains", &PushedNameserver::domains),
    };

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::DnsConfig> = std::tuple{
    json::field("records", &DnsConfig::records),
    json::field("nameservers", &DnsConfig::nameservers),
};

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::Check> = std::tuple{
    json::required("resource_id", &Check::resource_id),
    json::required("address", &Check::address),
    json::field("port", &Check::port),
};

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::ResourceHealthChecks> =
    std::tuple{
        json::field("checks", &ResourceHealthChecks::checks),
    };

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::ResourceName> = std::tuple{
    json::required("resource_id", &ResourceName::resource_id),
    json::required("name", &ResourceName::name),
};

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::ResourceNames> = std::tuple{
    json::field("names", &ResourceNames::names),
};
