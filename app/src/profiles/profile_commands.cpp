/*
 * Answers the page's profile requests with JSON text or an error. A command parses its arguments
 * first, moves them into a lambda and runs that on the file threads, so disk access does not hold
 * up the coroutine's own thread. Create, rename, switch and delete load the list, change that copy
 * and save it whole, holding one lock from before the load until after the save. The table at the
 * end ties the command names to the coroutines.
 */
#include "profiles/profile_commands.hpp"

#include <array>
#include <cstdint>

#include <boost/asio/use_awaitable.hpp>

#include "bridge/command_args.hpp"
#include "config/secret_store.hpp"
#include "config/tunnel_config.hpp"
#include "crypto/random.hpp"
#include "json/document.hpp"
#include "json/record_writer.hpp"
#include "json/writer.hpp"
#include "profiles/config_folder.hpp"
#include "profiles/profile_names.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking_roles.hpp"
#include "tunnel_link/helper_link.hpp"
#include "util/files.hpp"

namespace tarnwick_app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace tc = tarnwick_core;
namespace json = tarnwick_core::json;

// Every read-change-write of profiles.json happens under this lock.
tc::runtime::AsyncMutex& profiles_lock() {
  // Built on first use and shared by every caller; C++ guarantees that this initialisation happens
  // once, even when commands arrive on several threads.
  static tc::runtime::AsyncMutex lock;
  return lock;
}

// Runs a body that touches files on the file threads, with the profiles file locked.
template <class F>
asio::awaitable<CommandResult> locked_on_pool(CommandContext& ctx, F body) {
  // The guard lives in the coroutine frame, so the lock stays held while the coroutine is
  // suspended on the pool and is let go only after the body has finished.
  auto guard = co_await profiles_lock().lock();
  co_return co_await ctx.pools.files.run(std::move(body));
}

// A member of a config.json that is a non-empty string; the last of repeated keys, as a
// generic JSON object keeps it.
std::optional<std::string> config_text_member(const json::Document& doc, std::string_view key) {
  const json::Node& root = doc.node(doc.root());
  if (root.kind != json::Kind::kObject) return std::nullopt;
  std::optional<std::string> found;
  // A member is a key node followed directly by its value, and a value's `end` is the index of the
  // next key. With the root at 0, the first key is at 1 and its value at 2; if that value's `end`
  // is 5, the next key is read at 5, which steps over anything nested.
  std::uint32_t child = doc.root() + 1;
  for (std::uint32_t m = 0; m < root.count; ++m) {
    const std::uint32_t value = child + 1;
    if (doc.string(child) == key) {
      const json::Node& node = doc.node(value);
      // Cleared before the kind is tested, so a later repeat that is empty or not a string also
      // cancels an earlier usable value.
      found.reset();
      if (node.kind == json::Kind::kString && node.count > 0) found = std::string(doc.string(node));
    }
    child = doc.node(value).end;
  }
  return found;
}

CommandResult list_profiles(const fs::path& folder) {
  const ProfilesFile file = load_profiles(folder);
  json::Writer w;
  w.begin_array();
  for (const Profile& p : file.profiles) {
    ProfileView view;
    view.id = p.id;
    view.name = p.name;
    view.active = p.id == file.active;
    auto text = tc::read_file(tc::config_file_path(profile_dir(folder, p.id)));
    // A missing or damaged configuration does not fail the list: the two members stay unset and
    // the profile is shown as not enrolled.
    if (auto doc = json::parse(text ? *text : std::string())) {
      view.server_url = config_text_member(*doc, "server_url");
      view.tunnel_address = config_text_member(*doc, "tunnel_address");
    }
    view.enrolled = view.server_url.has_value() && view.tunnel_address.has_value();
    w.begin_object();
    json::write_fields(w, view, json::record_fields<ProfileView>);
    w.end_object();
  }
  w.end_array();
  return std::move(w).text();
}

// Rename passes the profile's own id as `except_id`, so changing "work" to "Work" does not clash
// with itself; create passes an empty one because its profile has no id yet.
bool name_taken(const ProfilesFile& file, std::string_view name, std::string_view except_id) {
  for (const Profile& p : file.profiles)
    if (p.id != except_id && same_profile_name(p.name, name)) return true;
  return false;
}

// Gives "p-" and 16 hexadecimal digits, high half of each byte first: 0x3A becomes "3a".
// Uniqueness rests on the 64 random bits, and the id, not the shown name, decides the profile's
// folder.
std::string new_profile_id() {
  std::array<std::uint8_t, 8> raw;
  tc::crypto::random_bytes(raw);
  std::string id = "p-";
  for (std::uint8_t b : raw) {
    id += "0123456789abcdef"[b >> 4];
    id += "0123456789abcdef"[b & 15];
  }
  return id;
}

bool listed(const ProfilesFile& file, std::string_view id) {
  for (const Profile& p : file.profiles)
    if (p.id == id) return true;
  return false;
}

// Shared ending of rename, switch and delete: a failed save becomes the command's error, and
// success is JSON null.
CommandResult saved(const fs::path& folder, const ProfilesFile& file) {
  if (auto r = save_profiles(folder, file); !r) return std::move(r).take_error();
  return std::string(kJsonNull);
}

// ---- the commands ----

asio::awaitable<CommandResult> config_folder_command(CommandContext& ctx, std::string_view) {
  // Copied so that the lambda owns its path and uses nothing of `ctx` on the pool thread.
  fs::path folder = ctx.config_dir;
  auto work = [folder]() -> CommandResult {
    auto dir = active_profile_dir(folder);
    if (!dir) return std::move(dir).take_error();
    return json_string(dir->string());
  };
  co_return co_await ctx.pools.files.run(std::move(work));
}

asio::awaitable<CommandResult> list_command(CommandContext& ctx, std::string_view) {
  fs::path folder = ctx.config_dir;
  auto work = [folder]() -> CommandResult {
    auto dir = config_dir(folder);
    if (!dir) return std::move(dir).take_error();
    return list_profiles(*dir);
  };
  co_return co_await ctx.pools.files.run(std::move(work));
}

asio::awaitable<CommandResult> create_command(CommandContext& ctx, std::string_view args_json) {
  auto args = CommandArgs::parse("tarn_create_profile", args_json);
  if (!args) co_return std::move(args).take_error();
  auto name_arg = args->required<std::string>("name");
  if (!name_arg) co_return std::move(name_arg).take_error();
  fs::path folder = ctx.config_dir;
  auto work = [folder, given = std::move(*name_arg)]() -> CommandResult {
    auto dir = config_dir(folder);
    if (!dir) return std::move(dir).take_error();
    // Only the trimmed name is used from here on, so "  Work " is compared and stored as "Work".
    auto trimmed = check_profile_name(given);
    if (!trimmed) return std::move(trimmed).take_error();
    ProfilesFile file = load_profiles(*dir);
    if (name_taken(file, *trimmed, {}))
      return tc::fail("there is already a profile called '{}'", *trimmed);
    // Tested before the new entry is added: with 19 profiles the twentieth is accepted, with 20
    // the next is refused. The message spells the number out and must change along with
    // kMaxProfiles.
    if (file.profiles.size() >= kMaxProfiles)
      return tc::fail("20 profiles is the limit - delete one first");
    Profile profile{new_profile_id(), *trimmed};
    // The folder comes before the list entry, so a folder that cannot be made leaves profiles.json
    // untouched.
    if (auto made = tc::create_folders(profile_dir(*dir, profile.id)); !made)
      return tc::fail("failed to create the profile folder: {}", made.error());
    file.profiles.push_back(profile);
    if (auto r = save_profiles(*dir, file); !r) return std::move(r).take_error();
    json::Writer w;
    w.begin_object().key("id").value(profile.id).key("name").value(profile.name).end_object();
    return std::move(w).text();
  };
  co_return co_await locked_on_pool(ctx, std::move(work));
}

asio::awaitable<CommandResult> rename_command(CommandContext& ctx, std::string_view args_json) {
  auto args = CommandArgs::parse("tarn_rename_profile", args_json);
  if (!args) co_return std::move(args).take_error();
  auto id_arg = args->required<std::string>("id");
  if (!id_arg) co_return std::move(id_arg).take_error();
  auto name_arg = args->required<std::string>("name");
  if (!name_arg) co_return std::move(name_arg).take_error();
  fs::path folder = ctx.config_dir;
  auto work = [folder, id = std::move(*id_arg), given = std::move(*name_arg)]() -> CommandResult {
    auto dir = config_dir(folder);
    if (!dir) return std::move(dir).take_error();
    auto trimmed = check_profile_name(given);
    if (!trimmed) return std::move(trimmed).take_error();
    ProfilesFile file = load_profiles(*dir);
    if (name_taken(file, *trimmed, id))
      return tc::fail("there is already a profile called '{}'", *trimmed);
    // `it` may be end() here; it is dereferenced only after the next test has ruled that out.
    auto it = std::find_if(file.profiles.begin(), file.profiles.end(),
                           [&](const Profile& p) { return p.id == id; });
    if (!valid_profile_id(id) || it == file.profiles.end()) return tc::fail("no such profile");
    // Only the shown name changes. The id stays, and with it the folder and the active mark.
    it->name = *trimmed;
    return saved(*dir, file);
  };
  co_return co_await locked_on_pool(ctx, std::move(work));
}

// Arguments are parsed before the tunnel is stopped, so a malformed request leaves it running. The
// stop is awaited before the lock is taken, so other profile commands do not wait for it.
asio::awaitable<CommandResult> switch_command(CommandContext& ctx, std::string_view args_json) {
  auto args = CommandArgs::parse("tarn_switch_profile", args_json);
  if (!args) co_return std::move(args).take_error();
  auto id_arg = args->required<std::string>("id");
  if (!id_arg) co_return std::move(id_arg).take_error();
  // The running tunnel belongs to the profile being left; it stops whatever follows.
  (void)co_await ctx.tunnel.stop();
  fs::path folder = ctx.config_dir;
  auto work = [folder, id = std::move(*id_arg)]() -> CommandResult {
    auto dir = config_dir(folder);
    if (!dir) return std::move(dir).take_error();
    ProfilesFile file = load_profiles(*dir);
    if (!valid_profile_id(id) || !listed(file, id)) return tc::fail("no such profile");
    file.active = id;
    return saved(*dir, file);
  };
  co_return co_await locked_on_pool(ctx, std::move(work));
}

// The configuration, then the folder; each failure is ignored so that what can go, goes.
void remove_profile_files(const fs::path& dir) {
  std::error_code ec;
  // Removed on its own first, because remove_all may give up at an entry it cannot delete before
  // it reaches the configuration.
  fs::remove(tc::config_file_path(dir), ec);
  // remove_all removes a symbolic link itself and never follows it.
  fs::remove_all(dir, ec);
}

asio::awaitable<CommandResult> delete_command(CommandContext& ctx, std::string_view args_json) {
  auto args = CommandArgs::parse("tarn_delete_profile", args_json);
  if (!args) co_return std::move(args).take_error();
  auto id_arg = args->required<std::string>("id");
  if (!id_arg) co_return std::move(id_arg).take_error();
  // Taken here rather than through locked_on_pool because one guard has to span three runs: the
  // check, the secrets and the removal. Using that helper inside would ask for a lock this
  // coroutine already holds.
  auto guard = co_await profiles_lock().lock();
  fs::path folder = ctx.config_dir;
  // The id is copied, not moved, since the removal step below still needs it.
  auto check = [folder, id = *id_arg]() -> tc::Result<fs::path> {
    auto dir = config_dir(folder);
    if (!dir) return std::move(dir).take_error();
    if (id == kDefaultProfileId)
      return tc::fail("the default profile cannot be deleted - it is where this device started");
    ProfilesFile file = load_profiles(*dir);
    // Refusing the active profile means `active` never names the entry erased below, so it needs
    // no adjusting before the save.
    if (id == file.active) return tc::fail("switch to another profile before deleting this one");
    // The id must be well formed and listed before it becomes a path, as everything beneath that
    // path is removed later.
    if (!valid_profile_id(id) || !listed(file, id)) return tc::fail("no such profile");
    return profile_dir(*dir, id);
  };
  auto checked = co_await ctx.pools.files.run(std::move(check));
  if (!checked) co_return std::move(checked).take_error();
  // Secrets first. A keyring that does not answer in time leaves them behind, as any other
  // failure to delete them does: the profile still goes.
  auto forget = [dir = *checked]() -> tc::Result<void> {
    // The store is opened by the profile's folder, so this has to run before the folder is
    // removed.
    if (auto store = tc::open_secret_store(dir)) tc::delete_saved_secrets(**store);
    return {};
  };
  (void)co_await tc::runtime::run_with_keyring(ctx.pools, std::move(forget));
  auto work = [folder, dir = *checked, id = std::move(*id_arg)]() -> CommandResult {
    auto top = config_dir(folder);
    if (!top) return std::move(top).take_error();
    // Files go before the list entry: if the save then fails, the profile is still listed and the
    // delete can be requested again.
    remove_profile_files(dir);
    ProfilesFile file = load_profiles(*top);
    std::erase_if(file.profiles, [&](const Profile& p) { return p.id == id; });
    return saved(*top, file);
  };
  co_return co_await ctx.pools.files.run(std::move(work));
}

}  // namespace

CommandTable profile_commands() {
  // Commands that take arguments repeat their name in CommandArgs::parse, so a rename has to
  // change both places.
  static const CommandEntry table[] = {
      {"tarn_config_folder", config_folder_command}, {"tarn_list_profiles", list_command},
      {"tarn_create_profile", create_command},       {"tarn_rename_profile", rename_command},
      {"tarn_switch_profile", switch_command},       {"tarn_delete_profile", delete_command},
  };
  return table;
}

}  // namespace tarnwick_app
