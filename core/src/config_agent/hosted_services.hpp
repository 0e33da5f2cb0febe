// The records of the hosted_services push: which services of this device's network the
// gateway serves, its listener ports, the secret the server's gateway presents, and the
// sign-in door. Modes, rule types, addresses and keys are kept as received; the gateway
// reconcile checks them where it applies them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record_reader.hpp"

namespace tarnwick_core {

struct ServiceIpRule {
  std::string rule_type;  // "allow" or "deny"
  std::string cidr;

  bool operator==(const ServiceIpRule&) const = default;
};

struct DoorConfig {
  std::string sign_in_url;
  // Ed25519 key that signs door tokens: URL-safe base64 without padding, or standard padded.
  std::string public_key_b64;
  std::optional<std::string> sign_out_url;  // none: the sign-in URL

  bool operator==(const DoorConfig&) const = default;
};

struct HostedService {
  std::int64_t id = 0;  // a raw relay ("tcp", "udp") is known by it
  std::string name;
  std::string slug;  // first label of the HTTP host or TLS server name
  std::string mode;  // "http", "tls_passthrough", "tcp" or "udp"
  std::string resource_address;
  std::uint16_t target_port = 0;
  std::optional<std::uint16_t> public_port;  // relay port of "tcp"/"udp"; without it no relay
  std::optional<std::string> password_hash;  // PHC string; demands HTTP Basic auth
  std::string auth_mode = "none";            // "signin" demands the door; anything else none
  std::vector<ServiceIpRule> ip_rules;

  bool operator==(const HostedService&) const = default;
};

struct HostedServices {
  static constexpr std::string_view kTag = "hosted_services";

  std::vector<HostedService> services;  // replaces the previous list
  std::string gateway_secret;
  std::uint16_t http_port = 0;
  std::uint16_t l4_port = 0;
  std::optional<std::string> listen_address;  // none: 0.0.0.0
  std::optional<DoorConfig> door;

  bool operator==(const HostedServices&) const = default;
};

}  // namespace tarnwick_core

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::ServiceIpRule> = std::tuple{
    json::required("rule_type", &ServiceIpRule::rule_type),
    json::required("cidr", &ServiceIpRule::cidr),
};

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::DoorConfig> = std::tuple{
    json::required("sign_in_url", &DoorConfig::sign_in_url),
    json::required("public_key_b64", &DoorConfig::public_key_b64),
    json::field("sign_out_url", &DoorConfig::sign_out_url),
};

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::HostedService> = std::tuple{
    json::required("id", &HostedService::id),
    json::required("name", &HostedService::name),
    json::required("slug", &HostedService::slug),
    json::required("mode", &HostedService::mode),
    json::required("resource_address", &HostedService::resource_address),
    json::required("target_port", &HostedService::target_port),
    json::field("public_port", &HostedService::public_port),
    json::field("password_hash", &HostedService::password_hash),
    json::field("auth_mode", &HostedService::auth_mode),
    json::field("ip_rules", &HostedService::ip_rules),
};

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::HostedServices> =
    std::tuple{
        json::required("services", &HostedServices::services),
        json::required("gateway_secret", &HostedServices::gateway_secret),
        json::required("http_port", &HostedServices::http_port),
        json::required("l4_port", &HostedServices::l4_port),
        json::field("listen_address", &HostedServices::listen_address),
        json::field("door", &HostedServices::door),
    };
