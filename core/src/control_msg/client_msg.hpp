// ClientMsg: everything the device says to the coordination server on the control channel,
// one compact JSON object per WebSocket text frame, "type" first and then the variant's
// fields in table order. Optional texts that are none are written as null, never left out.
// Also home of the process-wide client version that the hello message carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json/record_reader.hpp"

namespace tarnwick_core {
namespace client {

// First message of every connection, and again when the NAT probe sees a new public address.
struct ReportEndpoint {
  static constexpr std::string_view kTag = "report_endpoint";
  std::optional<std::string> public_endpoint;  // address:port, IPv6 in brackets

  bool operator==(const ReportEndpoint&) const = default;
};

// An ICE signal for one peer; the server passes it on as that peer's signal push.
struct Signal {
  static constexpr std::string_view kTag = "signal";
  std::string to_public_key_b64;
  std::string payload;

  bool operator==(const Signal&) const = default;
};

struct Hello {
  static constexpr std::string_view kTag = "hello";
  std::string client_version;
  std::vector<std::string> capabilities;

  bool operator==(const Hello&) const = default;
};

struct PostureReport {
  static constexpr std::string_view kTag = "posture_report";
  std::string os;
  std::optional<std::string> os_version;
  std::vector<std::string> running;  // the queried paths that run, in query order

  bool operator==(const PostureReport&) const = default;
};

struct ResourceHealth {
  static constexpr std::string_view kTag = "resource_health";
  std::int64_t resource_id = 0;
  bool reachable = false;

  bool operator==(const ResourceHealth&) const = default;
};

struct ResourceAddresses {
  static constexpr std::string_view kTag = "resource_addresses";
  std::int64_t resource_id = 0;
  std::vector<std::string> addresses;

  bool operator==(const ResourceAddresses&) const = default;
};

}  // namespace client

using ClientMsg =
    std::variant<client::ReportEndpoint, client::Signal, client::Hello, client::PostureReport,
                 client::ResourceHealth, client::ResourceAddresses>;

// The message's JSON text. Texts that are not valid UTF-8 (an OS path, say) have each bad
// byte replaced by U+FFFD, so the result is always valid JSON.
std::string serialize_client_msg(const ClientMsg& msg);

// The hello of this process: the current client version and the capabilities this client has.
client::Hello hello_message();

// The client version slot. The first store wins and later ones are ignored; the desktop shell
// stores its version once at start-up, before any tunnel runs. Safe from any thread.
void store_client_version(std::string_view version);
// The stored version, or "0.17.1" when nothing has been stored. Never fails.
std::string_view current_client_version();

}  // namespace tarnwick_core

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::client::ReportEndpoint> =
    std::tuple{json::field("public_endpoint", &client::ReportEndpoint::public_endpoint)};

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::client::Signal> =
    std::tuple{
        json::required("to_public_key_b64", &client::Signal::to_public_key_b64),
        json::required("payload", &client::Signal::payload),
    };

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::client::Hello> = std::tuple{
    json::required("client_version", &client::Hello::client_version),
    json::required("capabilities", &client::Hello::capabilities),
};

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::client::PostureReport> =
    std::tuple{
        json::required("os", &client::PostureReport::os),
        json::field("os_version", &client::PostureReport::os_version),
        json::required("running", &client::PostureReport::running),
    };

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::client::ResourceHealth> =
    std::tuple{
        json::required("resource_id", &client::ResourceHealth::resource_id),
        json::required("reachable", &client::ResourceHealth::reachable),
    };

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::client::ResourceAddresses> =
    std::tuple{
        json::required("resource_id", &client::ResourceAddresses::resource_id),
        json::required("addresses", &client::ResourceAddresses::addresses),
    };
