#include "tunnel_commands/tunnel_commands.hpp"

#include <memory>

#include "bridge/command_args.hpp"
#include "profiles/config_folder.hpp"
#include "runtime/blocking_roles.hpp"
#include "settings/settings_file.hpp"
#include "tunnel/teardown.hpp"
#include "tunnel_commands/tunnel_status.hpp"

namespace tarnwick_app {

namespace asio = boost::asio;
namespace tc = tarnwick_core;

namespace {

using EnvPtr = std::shared_ptr<const tc::tunnel::TunnelEnv>;

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// What a start runs with: the table's environment, on the command context's pools unless the
// environment names its own.
tc::tunnel::TunnelEnv env_for(const tc::tunnel::TunnelEnv& base, CommandContext& ctx) {
  tc::tunnel::TunnelEnv env = base;
  if (env.pools == nullptr) env.pools = &ctx.pools;
  return env;
}

asio::awaitable<CommandResult> start_command(CommandContext& ctx, std::string_view args_json,
                                             EnvPtr base) {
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
  auto prepared = co_await ctx.pools.keystore_files.run(std::move(work));
  if (!prepared) co_return std::move(prepared).take_error();
  tc::tunnel::TunnelEnv env = env_for(*base, ctx);
  auto started = co_await tc::tunnel::start_tunnel(ctx.app, std::move(prepared->config),
                                                   prepared->settings, env);
  if (!started) co_return std::move(started).take_error();
  co_return std::string(kJsonNull);
}

asio::awaitable<CommandResult> stop_command(CommandContext& ctx, std::string_view, EnvPtr base) {
  tc::tunnel::TunnelEnv env = env_for(*base, ctx);
  co_await tc::tunnel::stop_tunnel(ctx.app, env);
  co_return std::string(kJsonNull);
}

asio::awaitable<CommandResult> status_command(CommandContext& ctx, std::string_view, EnvPtr base) {
  const tc::runtime::Instant now = (base->clock ? *base->clock : tc::runtime::system_clock()).now();
  const TunnelStatus status = co_await tunnel_status(ctx.app, now);
  co_return write_tunnel_status(status);
}

std::vector<CommandEntry> make_table(EnvPtr env) {
  auto bind = [env](auto command) -> CommandHandler {
    return [env, command](CommandContext& ctx, std::string_view args) {
      return command(ctx, args, env);
    };
  };
  return {
      {"wg_start_tunnel", bind(&start_command)},
      {"wg_stop_tunnel", bind(&stop_command)},
      {"wg_tunnel_status", bind(&status_command)},
  };
}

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
  static const std::vector<CommandEntry> table =
      make_table(std::make_shared<const tc::tunnel::TunnelEnv>());
  return table;
}

std::vector<CommandEntry> tunnel_commands(tc::tunnel::TunnelEnv env) {
  return make_table(std::make_shared<const tc::tunnel::TunnelEnv>(std::move(env)));
}

}  // namespace tarnwick_app
