// settings.json and the settings commands against a temporary configuration folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/command_fixture.hpp"
#include "config/app_settings.hpp"
#include "settings/settings_commands.hpp"
#include "settings/settings_file.hpp"

namespace tarnwick_app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using tarnwick_core::AppSettings;

// Compared as parsed JSON, so spacing and member order here do not matter, but the set of members
// does: a setting added to or removed from the answer needs the same change here.
constexpr const char* kDefaults =
    R"({"desktop_notifications":false,"show_ui_at_login":false,
        "stay_connected_after_quitting":true,"reconnect_on_network_change":true,
        "accept_peer_routes":true,"advertise_own_routes":true,"block_inbound_traffic":false,
        "block_lan_access":true,"relay_only":false,"exit_node":null,"admin_server_url":null,
        "ipv6_peer_paths":true,"mesh_mtu":1420})";

// Runs the settings commands through their table, with settings.json in the fixture's folder.
// Tests prepare the file with put and read the result back with loaded.
class SettingsCommands : public tarnwick_test::CommandFixture {
 protected:
  CommandTable table = settings_commands();

  // The folder is made first because an output stream does not create missing parents. The stream
  // closes at the end of its statement, so a following load sees the whole text.
  void put(std::string_view text) {
    fs::create_directories(folder());
    std::ofstream(folder() / "settings.json") << text;
  }
  json::value loaded() { return ok(table, "tarn_load_settings"); }
};

// Loading must not create the file as a side effect.
TEST_F(SettingsCommands, MissingFileGivesTheDefaults) {
  EXPECT_EQ(loaded(), json::parse(kDefaults));
  EXPECT_FALSE(fs::exists(folder() / "settings.json"));
}

// One unacceptable member discards the whole file, not just itself: with mesh_mtu 70000 beside
// relay_only true, relay_only is reported as false too. An unknown key is no such error; it is
// skipped and its neighbours still count.
TEST_F(SettingsCommands, TheFileIsReadWholeOrNotAtAll) {
  struct Case {
    const char* file;
    const char* changed;  // the members that differ from the defaults, as JSON
  };
  const std::vector<Case> cases = {
      {R"({"relay_only": true})", R"({"relay_only":true})"},
      {R"({"mesh_mtu": 70000, "relay_only": true})", "{}"},
      {R"({"exit_node": 5, "relay_only": true})", "{}"},
      {R"({"relay_only": true, "relay_only": true})", "{}"},
      {R"({"mesh_mtu": 1400.0})", "{}"},
      {R"({"relay_only": true,)", "{}"},
      {"", "{}"},
      {R"({"future_key": [1, 2], "exit_node": "auto"})", R"({"exit_node":"auto"})"},
      {R"({"exit_node": null, "admin_server_url": "https://admin.test"})",
       R"({"admin_server_url":"https://admin.test"})"},
  };
  for (const Case& c : cases) {
    put(c.file);
    json::object want = json::parse(kDefaults).as_object();
    // Kept in a named value because the loop below walks a reference into it; a temporary would be
    // gone before the first pass.
    const json::value changed = json::parse(c.changed);
    for (const auto& [key, value] : changed.as_object()) want[key] = value;
    EXPECT_EQ(loaded(), json::value(want)) << c.file;
    // A load leaves the file's bytes alone even when it rejected them, so a broken file can still
    // be repaired by hand.
    EXPECT_EQ(file(folder() / "settings.json"), c.file) << "rewritten";
  }
}

TEST_F(SettingsCommands, SaveWritesTheWholeRecordAndDropsUnknownKeys) {
  // The unknown key is both in the old file and in the argument below, so the comparison shows
  // that neither way carries it into the saved file.
  put(R"({"future_key": 1})");
  json::object next = json::parse(kDefaults).as_object();
  next["mesh_mtu"] = 9000;  // stored as given; the tunnel start clamps it
  next["exit_node"] = "  off ";
  next["future_key"] = true;
  EXPECT_TRUE(
      ok(table, "tarn_save_settings", json::serialize(json::object{{"settings", next}})).is_null());
  // Starts from the defaults and changes two members, so equal bytes prove that the full record
  // was written and that the spaces around "off" were kept.
  AppSettings want;
  want.mesh_mtu = 9000;
  want.exit_node = "  off ";
  EXPECT_EQ(file(folder() / "settings.json"), tarnwick_core::write_app_settings(want));
  EXPECT_NE(file(folder() / "settings.json").back(), '\n');
  EXPECT_EQ(loaded().at("mesh_mtu"), 9000);
  // Partial settings take the defaults for the rest.
  EXPECT_TRUE(ok(table, "tarn_save_settings", R"({"settings":{"relay_only":true}})").is_null());
  // The 9000 and the exit node of the first save are absent here: a partial save is completed from
  // the defaults, not from the file it replaces.
  AppSettings relay;
  relay.relay_only = true;
  EXPECT_EQ(file(folder() / "settings.json"), tarnwick_core::write_app_settings(relay));
  // No temporary file of the save is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

// Each argument is refused before the file is touched. Where the expected text ends in a colon and
// a space, only the beginning is fixed and the parser's own reason may follow.
TEST_F(SettingsCommands, ABadArgumentWritesNothing) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"settings":{"mesh_mtu":70000}})",
       "invalid args `settings` for command `tarn_save_settings`: "},
      {R"({"settings":{"relay_only":1}})",
       "invalid args `settings` for command `tarn_save_settings`: "},
      {R"({"settings":{"relay_only":true,"relay_only":false}})",
       "invalid args `settings` for command `tarn_save_settings`: duplicate field `relay_only`"},
      {R"({"settings":null})", "invalid args `settings` for command `tarn_save_settings`: "},
      {"{}",
       "invalid args `settings` for command `tarn_save_settings`: command tarn_save_settings "
       "missing required key settings"},
  };
  for (const auto& [args, prefix] : cases) {
    const std::string text = error(table, "tarn_save_settings", args);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << args << " -> " << text;
  }
  // Checked once after all the cases, since a write by one of them would leave the file behind.
  EXPECT_FALSE(fs::exists(folder() / "settings.json"));
}

TEST_F(SettingsCommands, AFolderThatCannotBeMadeIsTheOnlyError) {
  // A file where the configuration folder's parent should be.
  std::ofstream(dir_.path() / "blocker") << "x";
  // The parent of this path is a regular file, so creating the folder fails whatever the user's
  // rights are.
  ctx_.config_dir = dir_.path() / "blocker" / "tarnwick";
  const std::string load = error(table, "tarn_load_settings");
  EXPECT_EQ(load.rfind("failed to create config dir: ", 0), 0u) << load;
  // Empty settings are a valid argument, as every member has a default, so the error can only come
  // from the folder.
  const std::string save = error(table, "tarn_save_settings", R"({"settings":{}})");
  EXPECT_EQ(save.rfind("failed to create config dir: ", 0), 0u) << save;
  // The command reports the failure, while callers that go through settings_or_default carry on
  // with the defaults.
  EXPECT_EQ(settings_or_default(load_settings(ctx_.config_dir)), AppSettings{});
  // No data folder at all.
  ctx_.config_dir.clear();
  EXPECT_EQ(error(table, "tarn_load_settings"),
            "failed to resolve app data dir: neither XDG_DATA_HOME nor HOME names a folder");
}

}  // namespace
}  // namespace tarnwick_app
