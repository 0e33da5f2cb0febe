// The profile commands and profiles.json against a temporary configuration folder; the
// delete command's secret clean-up against the real keyring (scripts/with-keyring.sh).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/command_fixture.hpp"
#include "config/tunnel_config.hpp"
#include "profiles/config_folder.hpp"
#include "profiles/profile_commands.hpp"
#include "support/keyring.hpp"

namespace tarnwick_app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using tarnwick_test::CommandFixture;

// Checks the profile commands through their JSON arguments and answers, and through what they
// leave on disk. The list of profiles and the active id live in profiles.json; the default profile
// keeps its files in the configuration folder itself, the others in a folder named by their id
// under profiles. Tests build calls with list, create and args, read the stored list with
// load_profiles, and plant files by hand with write, which makes the parent folders first. The
// create command picks the id, so a test keeps what create returns to name the profile later.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class ProfileCommands : public CommandFixture {
 protected:
  CommandTable table = profile_commands();

  json::value list() { return ok(table, "tarn_list_profiles"); }
  // Gives an empty id when the answer is no object, which a caller can test with empty().
  std::string create(std::string_view name) {
    json::value made =
        ok(table, "tarn_create_profile", json::serialize(json::object{{"name", name}}));
    return made.is_object() ? std::string(made.at("id").as_string()) : std::string();
  }
  // An empty name leaves the key out altogether, so a rename to an empty name cannot be built
  // here; RenameRules uses a name of spaces.
  std::string args(std::string_view id, std::string_view name = {}) {
    json::object o{{"id", id}};
    if (!name.empty()) o["name"] = name;
    return json::serialize(o);
  }
};

TEST_F(ProfileCommands, FreshInstallHasTheDefaultProfileInTheConfigurationFolder) {
  EXPECT_EQ(list(), json::parse(R"([{"id":"default","name":"Default","active":true,
      "enrolled":false,"server_url":null,"tunnel_address":null}])"));
  EXPECT_EQ(ok(table, "tarn_config_folder"), json::value(folder().string()));
  EXPECT_TRUE(fs::is_directory(folder()));
  // Reading writes nothing back.
  EXPECT_FALSE(fs::exists(folder() / "profiles.json"));
}

// What load_profiles makes of a profiles.json: the listed ids and the active one.
struct LoadCase {
  const char* what;
  const char* file;
  std::vector<std::string> ids;
  std::string active;
};

TEST_F(ProfileCommands, DamagedOrOddProfilesFilesLoadLeniently) {
  // Two kinds of damage are told apart. When the file as a whole cannot be used (no JSON, a
  // repeated key, active missing), the list falls back to the default profile alone, even if an
  // entry in it was sound. When only an entry or the active id is bad, the rest is kept: of the
  // seven ids in the case of ids that leave the folder just p-2 survives, and the active ../x
  // becomes default.
  const std::vector<LoadCase> cases = {
      {"missing", nullptr, {"default"}, "default"},
      {"not JSON", "{\"active\":", {"default"}, "default"},
      {"profiles is a string", R"({"active":"default","profiles":"x"})", {"default"}, "default"},
      {"a key given twice",
       R"({"active":"p-1","active":"p-1","profiles":[{"id":"p-1","name":"A"}]})",
       {"default"},
       "default"},
      {"a required key missing",
       R"({"profiles":[{"id":"p-1","name":"A"}]})",
       {"default"},
       "default"},
      {"active deleted by hand",
       R"({"active":"p-gone","profiles":[{"id":"default","name":"Default"},{"id":"p-1","name":"A"}]})",
       {"default", "p-1"},
       "default"},
      {"no default entry",
       R"({"active":"p-1","profiles":[{"id":"p-1","name":"A"}]})",
       {"default", "p-1"},
       "p-1"},
      {"ids that leave the folder",
       R"({"active":"../x","profiles":[{"id":"../x","name":"A"},{"id":"..","name":"B"},
         {"id":".","name":"C"},{"id":"","name":"D"},{"id":"a/b","name":"E"},
         {"id":"a\u0000b","name":"F"},{"id":"p-2","name":"G"}]})",
       {"default", "p-2"},
       "default"},
      {"unknown keys",
       R"({"v":2,"active":"p-1","profiles":[{"id":"p-1","name":"A","x":1}]})",
       {"default", "p-1"},
       "p-1"},
  };
  for (const LoadCase& c : cases) {
    fs::remove_all(folder());
    if (c.file) write(folder() / "profiles.json", c.file);
    const ProfilesFile loaded = load_profiles(folder());
    std::vector<std::string> ids;
    for (const Profile& p : loaded.profiles) ids.push_back(p.id);
    EXPECT_EQ(ids, c.ids) << c.what;
    EXPECT_EQ(loaded.active, c.active) << c.what;
    if (c.file) {
      // Loading must leave even a damaged file byte for byte as it was.
      EXPECT_EQ(file(folder() / "profiles.json"), c.file) << c.what << ": rewritten";
    }
  }
}

TEST_F(ProfileCommands, AnEntryThatLeavesTheFolderIsNeverReached) {
  write(folder() / "profiles.json",
        R"({"active":"default","profiles":[{"id":"../outside","name":"Evil"}]})");
  EXPECT_EQ(list().as_array().size(), 1u);
  for (const char* command : {"tarn_switch_profile", "tarn_delete_profile"})
    EXPECT_EQ(error(table, command, args("../outside")), "no such profile") << command;
  // New is a free name, so the answer comes from the id test and not from the duplicate test,
  // which runs first.
  EXPECT_EQ(error(table, "tarn_rename_profile", args("../outside", "New")), "no such profile");
  EXPECT_FALSE(fs::exists(dir_.path() / "outside"));
}

TEST_F(ProfileCommands, CreateTrimsChecksNamesAndWritesTheFile) {
  const std::string id = create("  Work  ");
  EXPECT_TRUE(std::regex_match(id, std::regex("p-[0-9a-f]{16}"))) << id;
  EXPECT_TRUE(fs::is_directory(folder() / "profiles" / id));
  // Pins the exact bytes, from the two-space indent to the closing newline, and shows that the
  // name is stored trimmed.
  EXPECT_EQ(file(folder() / "profiles.json"),
            "{\n  \"active\": \"default\",\n  \"profiles\": [\n    {\n      \"id\": \"default\",\n"
            "      \"name\": \"Default\"\n    },\n    {\n      \"id\": \"" +
                id + "\",\n      \"name\": \"Work\"\n    }\n  ]\n}\n");

  struct Case {
    std::string name;
    std::string error;
  };
  const std::string forty(40, 'x');
  std::string kana40, kana41;
  // 40 of these are 120 bytes, so accepting kana40 and refusing kana41 shows that the limit counts
  // characters and not bytes.
  for (int i = 0; i < 40; ++i) kana40 += "\xe3\x81\x82";  // a three-byte character
  kana41 = kana40 + "\xe3\x81\x82";
  // Names clash without regard to case, and the error quotes the name as it was asked for, not the
  // stored one. Trimming comes before counting: the name in Unicode spaces has 42 characters, and
  // 40 are left.
  const std::vector<Case> cases = {
      {"WORK", "there is already a profile called 'WORK'"},
      {"default", "there is already a profile called 'default'"},
      {" \t\u3000 ", "give the profile a name"},
      {"", "give the profile a name"},
      {forty + "y", "a profile name is 40 characters or fewer"},
      {kana41, "a profile name is 40 characters or fewer"},
      {"\u00a0" + forty + "\u2003", ""},  // Unicode spaces around 40 characters are trimmed
      {kana40, ""},
  };
  for (const Case& c : cases) {
    auto result =
        call(table, "tarn_create_profile", json::serialize(json::object{{"name", c.name}}));
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error();
    } else {
      // An unexpected success turns into the text ok, so the comparison fails without asking a
      // good result for its error.
      EXPECT_EQ(result ? std::string("ok") : result.error(), c.error) << c.name;
    }
  }
  // "Work" and the two accepted names; the default profile first; the active one unchanged.
  const json::value listed = list();
  ASSERT_EQ(listed.as_array().size(), 4u);
  EXPECT_EQ(listed.at(1).at("name"), "Work");
  EXPECT_EQ(listed.at(2).at("name"), json::value(forty));
  EXPECT_EQ(listed.at(0).at("active"), true);
}

TEST_F(ProfileCommands, TwentyProfilesIsTheLimitAndADuplicateIsReportedFirst) {
  for (int i = 1; i < 20; ++i) ASSERT_FALSE(create("P" + std::to_string(i)).empty());
  // 19 creates beside the default profile fill the list, and p3 matches P3, so both refusals
  // apply; the duplicate is the one told.
  EXPECT_EQ(error(table, "tarn_create_profile", R"({"name":"p3"})"),
            "there is already a profile called 'p3'");
  EXPECT_EQ(error(table, "tarn_create_profile", R"({"name":"P20"})"),
            "20 profiles is the limit - delete one first");
  EXPECT_EQ(list().as_array().size(), 20u);
}

TEST_F(ProfileCommands, RenameRules) {
  const std::string work = create("Work");
  const std::string home = create("Home");
  // A profile does not clash with itself, so changing only the case of its name works.
  EXPECT_TRUE(ok(table, "tarn_rename_profile", args(work, "WORK")).is_null());
  EXPECT_EQ(error(table, "tarn_rename_profile", args(work, "home")),
            "there is already a profile called 'home'");
  // The duplicate test comes before the test that the id exists.
  EXPECT_EQ(error(table, "tarn_rename_profile", args("p-0000000000000000", "Home")),
            "there is already a profile called 'Home'");
  EXPECT_EQ(error(table, "tarn_rename_profile", args("p-0000000000000000", "Other")),
            "no such profile");
  EXPECT_EQ(error(table, "tarn_rename_profile", args(work, "   ")), "give the profile a name");
  EXPECT_TRUE(ok(table, "tarn_rename_profile", args("default", "Laptop")).is_null());
  const json::value listed = list();
  EXPECT_EQ(listed.at(0).at("id"), "default");
  EXPECT_EQ(listed.at(0).at("name"), "Laptop");
  EXPECT_EQ(listed.at(1).at("name"), "WORK");
  EXPECT_EQ(listed.at(2).at("id"), json::value(home));
}

TEST_F(ProfileCommands, SwitchStopsTheTunnelFirstAndAlways) {
  const std::string work = create("Work");
  ASSERT_TRUE(helper_.link().ensure_started().ok());
  app_.tunnel_wanted = true;
  // The switch fails, yet tunnel_wanted ends up false: stopping the tunnel does not depend on the
  // id being a known one.
  EXPECT_EQ(error(table, "tarn_switch_profile", args("p-0000000000000000")), "no such profile");
  EXPECT_FALSE(app_.tunnel_wanted.load());
  // Set again so that the successful switch has to clear it itself.
  app_.tunnel_wanted = true;
  EXPECT_TRUE(ok(table, "tarn_switch_profile", args(work)).is_null());
  EXPECT_FALSE(app_.tunnel_wanted.load());
  EXPECT_EQ(load_profiles(folder()).active, work);
  EXPECT_EQ(ok(table, "tarn_config_folder"), json::value((folder() / "profiles" / work).string()));
  // The active profile's folder, removed by hand, comes back empty.
  fs::remove_all(folder() / "profiles" / work);
  EXPECT_EQ(ok(table, "tarn_config_folder"), json::value((folder() / "profiles" / work).string()));
  EXPECT_TRUE(fs::is_directory(folder() / "profiles" / work));
}

TEST_F(ProfileCommands, DeleteRefusesTheDefaultTheActiveAndUnknownIds) {
  const std::string work = create("Work");
  // With Work active the default is not, so its refusal below rests on being the default and not
  // on being in use.
  ASSERT_TRUE(ok(table, "tarn_switch_profile", args(work)).is_null());
  EXPECT_EQ(error(table, "tarn_delete_profile", args("default")),
            "the default profile cannot be deleted - it is where this device started");
  EXPECT_EQ(error(table, "tarn_delete_profile", args(work)),
            "switch to another profile before deleting this one");
  EXPECT_EQ(error(table, "tarn_delete_profile", args("p-0000000000000000")), "no such profile");
  // The profiles path joined with an empty id names the folder that holds all the profile folders,
  // so this must be refused before anything is removed.
  EXPECT_EQ(error(table, "tarn_delete_profile", args("")), "no such profile");
  EXPECT_TRUE(fs::is_directory(folder() / "profiles" / work));
  EXPECT_EQ(list().as_array().size(), 2u);
}

TEST_F(ProfileCommands, DeleteRemovesTheSecretsTheConfigurationAndTheFolder) {
  TARNWICK_REQUIRE_KEYRING();
  const std::string work = create("Work");
  const fs::path dir = folder() / "profiles" / work;
  tarnwick_core::TunnelConfig config;
  config.private_key_b64 = tarnwick_core::generate_keypair().private_key_b64;
  config.device_token = "tok-work";
  config.server_url = "https://coord.test";
  config.tunnel_address = "100.64.0.2";
  ASSERT_TRUE(tarnwick_core::save_config(dir, config).ok());
  // Read now, because the keyring entries are named after it and the file goes with the folder.
  const std::string install_id = file(dir / "install_id");
  // Proves that the lookup finds the token under this name; without it, the failed lookup after
  // the delete could also mean a wrong name.
  ASSERT_EQ(tarnwick_test::secret_tool_lookup(install_id + ":device_token").first, 0);

  EXPECT_TRUE(ok(table, "tarn_delete_profile", args(work)).is_null());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_NE(tarnwick_test::secret_tool_lookup(install_id + ":private_key").first, 0);
  EXPECT_NE(tarnwick_test::secret_tool_lookup(install_id + ":device_token").first, 0);
  EXPECT_EQ(list().as_array().size(), 1u);
}

TEST_F(ProfileCommands, DeleteRemovesASymbolicLinkWithoutFollowingIt) {
  TARNWICK_REQUIRE_KEYRING();
  const std::string work = create("Work");
  const fs::path dir = folder() / "profiles" / work;
  const fs::path elsewhere = dir_.path() / "elsewhere";
  write(elsewhere / "keep.txt", "keep");
  fs::remove_all(dir);
  fs::create_directory_symlink(elsewhere, dir);
  EXPECT_TRUE(ok(table, "tarn_delete_profile", args(work)).is_null());
  // symlink_status looks at the link itself; a plain exists would follow it and miss a link left
  // dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  EXPECT_EQ(file(elsewhere / "keep.txt"), "keep");
}

TEST_F(ProfileCommands, ListReadsEachProfilesConfigurationDirectly) {
  const std::string a = create("A");
  const std::string b = create("B");
  const std::string c = create("C");
  write(folder() / "config.json",
        R"({"server_url":"https://coord.test","tunnel_address":"100.64.0.1"})");
  // An empty server_url counts as none: it is listed as null and the profile as not enrolled,
  // while its address is still shown.
  write(folder() / "profiles" / a / "config.json",
        R"({"server_url":"","tunnel_address":"100.64.0.2"})");
  write(folder() / "profiles" / b / "config.json", R"(["not", "an", "object"])");
  // The closing brace is missing, so nothing of this file is used, not even the readable address.
  write(folder() / "profiles" / c / "config.json", R"({"server_url":7,"tunnel_address":"x")");
  const json::value listed = list();
  EXPECT_EQ(listed.at(0), json::parse(R"({"id":"default","name":"Default","active":true,
      "enrolled":true,"server_url":"https://coord.test","tunnel_address":"100.64.0.1"})"));
  EXPECT_EQ(listed.at(1).at("server_url"), nullptr);
  EXPECT_EQ(listed.at(1).at("tunnel_address"), "100.64.0.2");
  EXPECT_EQ(listed.at(1).at("enrolled"), false);
  for (int i : {2, 3}) {
    EXPECT_EQ(listed.at(i).at("server_url"), nullptr);
    EXPECT_EQ(listed.at(i).at("tunnel_address"), nullptr);
  }
  // The list opens no secret store: no install_id appears.
  EXPECT_FALSE(fs::exists(folder() / "profiles" / a / "install_id"));
}

TEST_F(ProfileCommands, ProfileCommandsAtOnceLoseNoChange) {
  // Many creates and renames race on several threads; each one must be in the file.
  const std::string base = create("Base");
  // Slots 0 to 11 take the creates and slot 12 the rename. The size is fixed before the first
  // handler starts, because growing the vector would move slots that answers are still to be
  // written into.
  std::vector<std::optional<CommandResult>> results(13);
  const CommandEntry* create_entry = nullptr;
  const CommandEntry* rename_entry = nullptr;
  for (const auto& e : table) {
    if (e.name == "tarn_create_profile") create_entry = &e;
    if (e.name == "tarn_rename_profile") rename_entry = &e;
  }
  std::vector<std::string> arguments;
  // All texts are built before the first handler is given one, so the vector does not grow and
  // move them while handlers are pending.
  for (int i = 0; i < 12; ++i)
    arguments.push_back(json::serialize(json::object{{"name", "N" + std::to_string(i)}}));
  const std::string rename_args = args(base, "Renamed");
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // Only queues the work: io_ is not running yet, so the handlers start to compete once
    // run_on_threads drives it.
    boost::asio::co_spawn(
        io_, tarnwick_test::answer_into(results[i], create_entry->handler(ctx_, arguments[i])),
        boost::asio::detached);
  }
  boost::asio::co_spawn(
      io_, tarnwick_test::answer_into(results[12], rename_entry->handler(ctx_, rename_args)),
      boost::asio::detached);
  tarnwick_test::run_on_threads(io_, 4);
  for (auto& r : results) {
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ok()) << r->error();
  }
  const ProfilesFile loaded = load_profiles(folder());
  // The default, Base and the twelve new ones. A change written over an older copy of the list
  // would leave fewer, or Base under its old name.
  EXPECT_EQ(loaded.profiles.size(), 14u);
  EXPECT_EQ(loaded.profiles.at(1).name, "Renamed");
}

TEST_F(ProfileCommands, ArgumentErrorsNameTheKeyAndTheCommand) {
  EXPECT_EQ(error(table, "tarn_create_profile", "{}"),
            "invalid args `name` for command `tarn_create_profile`: command tarn_create_profile "
            "missing required key name");
  const std::string typed = error(table, "tarn_rename_profile", R"({"id":5,"name":"x"})");
  EXPECT_EQ(typed.rfind("invalid args `id` for command `tarn_rename_profile`: ", 0), 0u) << typed;
  // Null is no text either; the command body does not run.
  EXPECT_EQ(error(table, "tarn_switch_profile", R"({"id":null})")
                .rfind("invalid args `id` for command `tarn_switch_profile`: ", 0),
            0u);
  // The calls above were all refused before the list was written.
  EXPECT_FALSE(fs::exists(folder() / "profiles.json"));
}

}  // namespace
}  // namespace tarnwick_app
