// The user's settings: one record for the whole installation, kept in settings.json. Most
// fields shape the tunnel at its next start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record_reader.hpp"
#include "util/result.hpp"

namespace tarnwick_core {

struct AppSettings {
  bool desktop_notifications = false;
  bool show_ui_at_login = false;
  bool stay_connected_after_quitting = true;
  bool reconnect_on_network_change = true;
  bool accept_peer_routes = true;
  bool advertise_own_routes = true;
  bool block_inbound_traffic = false;
  bool block_lan_access = true;
  bool relay_only = false;
  // Absent, "" or "auto": any peer that offers an exit; "off": none; else one peer's name.
  std::optional<std::string> exit_node;
  std::optional<std::string> admin_server_url;
  bool ipv6_peer_paths = true;
  // Not clamped here: the tunnel start clamps it to 1280..1440.
  std::uint16_t mesh_mtu = 1420;

  bool operator==(const AppSettings&) const = default;
};

// Reads a settings text by the strict record rules. An error means the whole text is
// unreadable; the settings loader then uses the defaults for every field.
Result<AppSettings> read_app_settings(std::string_view text);

// The position of `key` among the settings' fields, or none for a key to skip.
std::optional<std::size_t> read_app_settings_field(std::string_view key);

// Pretty JSON, two-space indent, keys in field order.
std::string write_app_settings(const AppSettings& settings);

}  // namespace tarnwick_core

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::AppSettings> = std::tuple{
    json::field("desktop_notifications", &AppSettings::desktop_notifications),
    json::field("show_ui_at_login", &AppSettings::show_ui_at_login),
    json::field("stay_connected_after_quitting", &AppSettings::stay_connected_after_quitting),
    json::field("reconnect_on_network_change", &AppSettings::reconnect_on_network_change),
    json::field("accept_peer_routes", &AppSettings::accept_peer_routes),
    json::field("advertise_own_routes", &AppSettings::advertise_own_routes),
    json::field("block_inbound_traffic", &AppSettings::block_inbound_traffic),
    json::field("block_lan_access", &AppSettings::block_lan_access),
    json::field("relay_only", &AppSettings::relay_only),
    json::field("exit_node", &AppSettings::exit_node),
    json::field("admin_server_url", &AppSettings::admin_server_url),
    json::field("ipv6_peer_paths", &AppSettings::ipv6_peer_paths),
    json::field("mesh_mtu", &AppSettings::mesh_mtu),
};
