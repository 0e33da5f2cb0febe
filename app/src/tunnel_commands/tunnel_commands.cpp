#include "tunnel_commands/tunnel_commands.hpp"

#include "bridge/command_args.hpp"
#include "profiles/config_folder.hpp"
#include "runtime/blocking_roles.hpp"
#include "settings/settings_file.hpp"
#include "tunnel_link/helper_link.hpp"
#include "tunnel_link/status_report.hpp"

namespace tarnwick_app {

namespace asio = boost::asio;
namespace tc = tarnwick_core;

namespace {

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// The page's configuration, completed from the saved one, goes to the tunnel helper with the
// saved settings: the helper reads neither the keyring nor the configuration folder.
asio::awaitable<CommandResult> start_command(CommandContext& ctx, std::string_view args_json) {
  auto args = CommandArgs::parse("wg_start_tunnel", args_json);
  if (!args) co_return std::move(args).take_error();
  auto page = args->required<tc::TunnelConfig>("config");
  if (!page) co_return std::move(page).take_error();

  struct Prepared {
    tc::TunnelConfig config;
    tc::AppSettings settings;
  };
  auto work = [folder = ctx.config_dir,
               config = std::move(*page)]() mutable -> tc::Result<Prepared> {
    if (!start_config_complete(config)) {
      auto saved = load_saved_config(folder);
      if (!saved) return std::move(saved).take_error();
      config = complete_start_config(std::move(config), *saved);
    }
    return Prepared{std::move(config), settings_or_default(load_settings(folder))};
  };
  // The saved configuration's secrets come from the keyring.
  auto prepared = co_await tc::runtime::run_with_keyring(ctx.pools, std::move(work));
  if (!prepared) co_return std::move(prepared).take_error();
  auto started =
      co_await ctx.tunnel.start(std::move(prepared->config), std::move(prepared->settings));
  if (!started) co_return std::move(started).take_error();
  co_return std::string(kJsonNull);
}

// Null, or the text of what the stop could not undo.
asio::awaitable<CommandResult> stop_command(CommandContext& ctx, std::string_view) {
  auto stopped = co_await ctx.tunnel.stop();
  if (!stopped) co_return std::move(stopped).take_error();
  co_return std::move(*stopped);
}

// Never an error: a helper that does not answer, or one that ended, is said in "failure".
asio::awaitable<CommandResult> status_command(CommandContext& ctx, std::string_view) {
  co_return co_await ctx.tunnel.status();
}

const CommandEntry kTunnelCommands[] = {
    {"wg_start_tunnel", start_command},
    {"wg_stop_tunnel", stop_command},
    {"wg_tunnel_status", status_command},
};

}  // namespace

bool start_config_complete(const tc::TunnelConfig& config) {
  return !config.private_key_b64.empty() && config.device_token && config.device_id &&
         !config.server_url.empty();
}

tc::TunnelConfig complete_start_config(tc::TunnelConfig page,
                                       const std::optional<tc::TunnelConfig>& saved) {
  if (!saved) return page;
  // A token or key goes only to the server that issued it.
  const bool same_server =
      page.server_url.empty() ||
      without_trailing_slashes(page.server_url) == without_trailing_slashes(saved->server_url);
  if (same_server) {
    if (page.private_key_b64.empty()) page.private_key_b64 = saved->private_key_b64;
    if (!page.device_token) page.device_token = saved->device_token;
  }
  if (!page.device_id) page.device_id = saved->device_id;
  if (page.server_url.empty()) page.server_url = saved->server_url;
  return page;
}

CommandTable tunnel_commands() {
  return kTunnelCommands;
}

}  // namespace tarnwick_app
