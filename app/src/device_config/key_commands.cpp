/*
 * Answers the page's requests about the device's key pair and the active profile's saved
 * configuration. Generating and deriving keys is done directly in the coroutine, while loading and
 * saving are packed into a closure and awaited through run_with_keyring, whose result becomes the
 * answer. Load and save look up the active profile's folder inside that closure on each call, so a
 * change of profile takes effect without any state kept here.
 */
#include "device_config/key_commands.hpp"

#include "bridge/command_args.hpp"
#include "config/tunnel_config.hpp"
#include "profiles/config_folder.hpp"
#include "runtime/blocking_roles.hpp"

namespace tarnwick_app {
namespace {

namespace asio = boost::asio;
namespace tc = tarnwick_core;

asio::awaitable<CommandResult> generate_command(CommandContext&, std::string_view) {
  co_return tc::write_key_pair(tc::generate_keypair());
}

asio::awaitable<CommandResult> derive_command(CommandContext&, std::string_view args_json) {
  auto args = CommandArgs::parse("wg_derive_public_key", args_json);
  if (!args) co_return std::move(args).take_error();
  auto key = args->required<std::string>("privateKeyB64");
  if (!key) co_return std::move(key).take_error();
  auto pub = tc::derive_public_key(*key);
  if (!pub) co_return std::move(pub).take_error();
  co_return json_string(*pub);
}

asio::awaitable<CommandResult> load_config_command(CommandContext& ctx, std::string_view) {
  // The closure holds its own copy of the folder path, so the work needs nothing from ctx while
  // the coroutine is suspended.
  auto work = [folder = ctx.config_dir]() -> CommandResult {
    auto dir = active_profile_dir(folder);
    if (!dir) return std::move(dir).take_error();
    auto config = tc::load_config(*dir);
    if (!config) return std::move(config).take_error();
    // The result has two layers: a failed load has already returned above, and an empty optional
    // here means no usable configuration, which goes on to the set-aside check.
    if (config->has_value()) return tc::write_tunnel_config(**config, /*pretty=*/false);
    // A damaged file reads as nothing saved; the person is told once why the device now
    // shows as not enrolled, and that joining again keeps what the keyring holds.
    if (std::optional<std::filesystem::path> aside = tc::take_set_aside_config(*dir)) {
      // A keyring read that fails counts as no key: it only drops the closing clause of the
      // message and does not replace the error about the damaged file.
      auto key = tc::stored_private_key(*dir);
      const bool kept = key && key->has_value();
      return tc::fail(
          "the saved configuration could not be read and was set aside as {} - join "
          "the mesh again{}",
          aside->string(), kept ? "; this device keeps its identity from the keyring" : "");
    }
    // Nothing saved and nothing set aside is an ordinary answer, so it is null and not an error.
    return std::string(kJsonNull);
  };
  co_return co_await tc::runtime::run_with_keyring(ctx.pools, std::move(work));
}

asio::awaitable<CommandResult> save_config_command(CommandContext& ctx,
                                                   std::string_view args_json) {
  auto args = CommandArgs::parse("wg_save_config", args_json);
  if (!args) co_return std::move(args).take_error();
  auto config = args->required<tc::TunnelConfig>("config");
  if (!config) co_return std::move(config).take_error();
  // The parsed configuration is moved into the closure, which therefore owns it until the save has
  // ended.
  auto work = [folder = ctx.config_dir, value = std::move(*config)]() -> CommandResult {
    auto dir = active_profile_dir(folder);
    if (!dir) return std::move(dir).take_error();
    if (auto r = tc::save_config(*dir, value); !r) return std::move(r).take_error();
    return std::string(kJsonNull);
  };
  co_return co_await tc::runtime::run_with_keyring(ctx.pools, std::move(work));
}

}  // namespace

CommandTable key_commands() {
  static const CommandEntry table[] = {
      {"wg_generate_keypair", generate_command},
      {"wg_derive_public_key", derive_command},
      {"wg_load_config", load_config_command},
      {"wg_save_config", save_config_command},
  };
  return table;
}

}  // namespace tarnwick_app
