/*
 * Connects the page's settings requests to the settings file. Both commands do their file work on
 * the file threads and hand back JSON text or an error; loading sends the whole record, and saving
 * expects a whole record under "settings".
 */
#include "settings/settings_commands.hpp"

#include "bridge/command_args.hpp"
#include "json/record_writer.hpp"
#include "runtime/blocking_roles.hpp"
#include "settings/settings_file.hpp"

namespace tarnwick_app {
namespace {

namespace asio = boost::asio;
namespace tc = tarnwick_core;

asio::awaitable<CommandResult> load_command(CommandContext& ctx, std::string_view) {
  // The folder is copied into the lambda, so the pool thread does not reach into `ctx`.
  auto work = [folder = ctx.config_dir]() -> CommandResult {
    auto settings = load_settings(folder);
    if (!settings) return std::move(settings).take_error();
    return tc::json::write_record(*settings, tc::json::record_fields<tc::AppSettings>,
                                  tc::json::Writer::Style::kCompact);
  };
  co_return co_await ctx.pools.files.run(std::move(work));
}

asio::awaitable<CommandResult> save_command(CommandContext& ctx, std::string_view args_json) {
  auto args = CommandArgs::parse("tarn_save_settings", args_json);
  if (!args) co_return std::move(args).take_error();
  // Converted before any file work starts, so a request with missing or unusable settings ends
  // here and the stored file stays as it was.
  auto settings = args->required<tc::AppSettings>("settings");
  if (!settings) co_return std::move(settings).take_error();
  auto work = [folder = ctx.config_dir, value = std::move(*settings)]() -> CommandResult {
    if (auto r = save_settings(folder, value); !r) return std::move(r).take_error();
    return std::string(kJsonNull);
  };
  co_return co_await ctx.pools.files.run(std::move(work));
}

}  // namespace

CommandTable settings_commands() {
  static const CommandEntry table[] = {
      {"tarn_load_settings", load_command},
      {"tarn_save_settings", save_command},
  };
  return table;
}

}  // namespace tarnwick_app
