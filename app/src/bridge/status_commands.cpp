// The small commands that read process-wide state or answer a constant; none can fail once
// matched, except the QR code for a text too long for any version.
#include <atomic>
#include <vector>

#include "bridge/command_args.hpp"
#include "bridge/here_commands.hpp"
#include "bridge/qr_svg.hpp"
#include "config/log.hpp"
#include "config_agent/control_status.hpp"
#include "json/record_writer.hpp"
#include "json/writer.hpp"

namespace tarnwick_app {

struct ControlStatus {
  bool connected = true;
  std::optional<std::uint64_t> down_since;  // Unix seconds
  std::optional<std::string> last_error;
  // The server refused the device's credentials: it has to join again.
  bool rejected = false;
};

}  // namespace tarnwick_app

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_app::ControlStatus> =
    std::tuple{json::field("connected", &tarnwick_app::ControlStatus::connected),
               json::field("down_since", &tarnwick_app::ControlStatus::down_since),
               json::field("last_error", &tarnwick_app::ControlStatus::last_error),
               json::field("rejected", &tarnwick_app::ControlStatus::rejected)};

namespace tarnwick_app {
namespace {

CommandResult ui_show_window(CommandContext& ctx, std::string_view) {
  ctx.shell.show_main_window();
  return std::string("null");
}

CommandResult tarn_control_status(CommandContext&, std::string_view) {
  ControlStatus status;
  const std::uint64_t down_since = tarnwick_core::control_down_since();
  // A stored error of an earlier session is not reported while connected.
  if (down_since != 0) {
    status = {.connected = false,
              .down_since = down_since,
              .last_error = tarnwick_core::control_last_error()};
  }
  status.rejected = tarnwick_core::control_rejected();
  return tarnwick_core::json::write_record(status,
                                           tarnwick_core::json::record_fields<ControlStatus>,
                                           tarnwick_core::json::Writer::Style::kCompact);
}

CommandResult tarn_server_version(CommandContext&, std::string_view) {
  const std::optional<std::string> version = tarnwick_core::known_server_version();
  return version ? json_string(*version) : std::string("null");
}

CommandResult tarn_device_login_expires_at(CommandContext&, std::string_view) {
  const std::int64_t at = tarnwick_core::login_expires_at();
  return at == tarnwick_core::kNoLoginExpiry ? std::string("null") : std::to_string(at);
}

CommandResult tarn_pending_approval(CommandContext&, std::string_view) {
  return std::string(tarnwick_core::pending_approval() ? "true" : "false");
}

CommandResult tarn_client_version(CommandContext&, std::string_view) {
  return json_string(kAppVersion);
}

CommandResult tarn_log_path(CommandContext&, std::string_view) {
  // The writer replaces bytes of the path that are not UTF-8.
  return json_string(tarnwick_core::log_file_path().string());
}

// Launch at login is not offered from the page: the three commands answer false and change
// nothing.
CommandResult autostart_false(CommandContext&, std::string_view) {
  return std::string("false");
}

CommandResult mfa_qr_svg(CommandContext&, std::string_view args_json) {
  Result<CommandArgs> args = CommandArgs::parse("mfa_qr_svg", args_json);
  if (!args) return std::move(args).take_error();
  Result<std::string> uri = args->required<std::string>("uri");
  if (!uri) return std::move(uri).take_error();
  Result<std::string> svg = qr_svg(*uri);
  if (!svg) return std::move(svg).take_error();
  return json_string(*svg);
}

const HereEntry kStatusCommands[] = {
    {"ui_show_window", ui_show_window},
    {"tarn_control_status", tarn_control_status},
    {"tarn_server_version", tarn_server_version},
    {"tarn_device_login_expires_at", tarn_device_login_expires_at},
    {"tarn_pending_approval", tarn_pending_approval},
    {"tarn_client_version", tarn_client_version},
    {"tarn_log_path", tarn_log_path},
    {"tarn_autostart_supported", autostart_false},
    {"tarn_autostart_status", autostart_false},
    {"tarn_toggle_autostart", autostart_false},
    {"mfa_qr_svg", mfa_qr_svg},
};

}  // namespace

std::span<const HereEntry> status_commands() {
  return kStatusCommands;
}

std::span<const HereEntry> here_commands() {
  static const std::vector<HereEntry> all = [] {
    std::vector<HereEntry> joined(status_commands().begin(), status_commands().end());
    joined.insert(joined.end(), link_commands().begin(), link_commands().end());
    return joined;
  }();
  return all;
}

}  // namespace tarnwick_app
