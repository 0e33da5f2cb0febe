/*
 * Checks how a tunnel configuration is read and written as JSON, how its file and the install id
 * behave on disk, and how keys are derived and generated. Parsing and writing are tested on plain
 * strings, the file rules in temporary folders. Those file tests run in steps on one folder, each
 * step relying on what the one before left there. Errors that end in system-dependent text are
 * compared only by their beginning.
 */
#include "config/tunnel_config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace tarnwick_core {
namespace {

using tarnwick_test::TempDir;

void write(const std::filesystem::path& p, std::string_view text) {
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next call reads it. Binary mode keeps line ends as given.
  std::ofstream(p, std::ios::binary) << text;
}
std::string slurp(const std::filesystem::path& p) {
  return read_file(p).value();
}

// Objects may hold unknown keys but not repeated ones, and null is accepted for device_id and
// device_token but not for server_url. Numbers must fit their range: 70000 is above the highest
// port, 65535, and 256 is one more than eight bits hold. An array gives the fields by position, up
// to nine of them; a tenth is refused.
TEST(TunnelConfig, ReadingRules) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},
      {R"({"listen_port":70000})", false},
      {R"({"listen_port":1,"listen_port":2})", false},
      {R"({"server_url":null})", false},
      {R"({"device_id":null,"device_token":null})", true},
      {R"({"tunnel_prefix":256})", false},
      {R"({"tunnel_prefix":24,"my_own_key":[1,2]})", true},
      {R"({"auto_connect":"yes"})", false},
      {R"(["k",1,"10.0.0.2",24,"https://s",null,"t",9,false])", true},
      {R"(["k",1,"10.0.0.2",24,"https://s",null,"t",9,false,1])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_tunnel_config(c.json).ok(), c.ok) << c.json;

  auto defaults = read_tunnel_config("{}");
  EXPECT_EQ(*defaults, TunnelConfig{});
  EXPECT_EQ(defaults->listen_port, 51820);
  EXPECT_EQ(defaults->stun_port, 8788);
  EXPECT_TRUE(defaults->auto_connect);
  EXPECT_EQ(defaults->tunnel_prefix, 0);

  // Seven elements stop short of the STUN port, so it keeps its default, as a key left out of an
  // object does.
  auto positional = read_tunnel_config(R"(["k",1,"10.0.0.2",24,"https://s",null,"t"])");
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(positional->private_key_b64, "k");
  EXPECT_EQ(positional->device_token, "t");
  EXPECT_EQ(positional->stun_port, 8788);
}

// The key and token are set here so that a leak would show in the exact text compared. An unset
// device_id is written as null, not left out. The indented form is the default, and passing false
// gives a single line.
TEST(TunnelConfig, WrittenFormHasSevenKeysAndNoSecrets) {
  TunnelConfig c;
  c.private_key_b64 = "SECRETKEY";
  c.device_token = "SECRETTOKEN";
  c.tunnel_address = "100.64.0.7";
  c.tunnel_prefix = 10;
  c.server_url = "https://coord.example";
  EXPECT_EQ(write_tunnel_config(c),
            "{\n"
            "  \"listen_port\": 51820,\n"
            "  \"tunnel_address\": \"100.64.0.7\",\n"
            "  \"tunnel_prefix\": 10,\n"
            "  \"server_url\": \"https://coord.example\",\n"
            "  \"device_id\": null,\n"
            "  \"stun_port\": 8788,\n"
            "  \"auto_connect\": true\n"
            "}");
  c.device_id = "d1";
  EXPECT_EQ(
      write_tunnel_config(c, false),
      R"({"listen_port":51820,"tunnel_address":"100.64.0.7","tunnel_prefix":10,)"
      R"("server_url":"https://coord.example","device_id":"d1","stun_port":8788,"auto_connect":true})");
}

// A missing file and a damaged one both give success with no configuration, while a file that
// cannot be read gives an error. Only the damaged file is moved away.
TEST(TunnelConfig, ReadConfigFileTellsMissingFromUnreadable) {
  TempDir dir;
  auto missing = read_config_file(dir.path());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // A folder of that name cannot be read as a file: that is an error, not "not enrolled".
  std::filesystem::create_directory(config_file_path(dir.path()));
  auto unreadable = read_config_file(dir.path());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().rfind("failed to read config: ", 0), 0u) << unreadable.error();
  // Frees the name, so that the next step can write a regular file there.
  std::filesystem::remove(config_file_path(dir.path()));

  const char* bad = R"({"listen_port":70000})";
  write(config_file_path(dir.path()), bad);
  auto ignored = read_config_file(dir.path());
  ASSERT_TRUE(ignored.ok());
  EXPECT_FALSE(ignored->has_value());
  // Kept aside whole, so that enrolling afresh cannot write over it.
  EXPECT_FALSE(std::filesystem::exists(config_file_path(dir.path())));
  // Counts the files set aside: exactly one must exist, with the damaged text unchanged.
  int kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (!e.path().filename().string().starts_with("config.json.damaged-")) continue;
    ++kept;
    EXPECT_EQ(slurp(e.path()), bad);
  }
  EXPECT_EQ(kept, 1);

  // The name is free again after the move, so a new configuration can be saved and read there. The
  // unknown key "x" does not make it damaged.
  write(config_file_path(dir.path()), R"({"tunnel_address":"100.64.0.2","x":1})");
  auto ok = read_config_file(dir.path());
  ASSERT_TRUE(ok.ok() && ok->has_value());
  EXPECT_EQ((*ok)->tunnel_address, "100.64.0.2");
}

TEST(InstallId, TrimmedReplacedWhenEmptyKeptOnReadErrors) {
  TempDir dir;
  // Neither folder exists yet, so the call must create both before it writes the id.
  auto created = read_or_create_install_id(dir / "profile" / "nested");
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(created->size(), 24u);
  EXPECT_EQ(slurp(dir / "profile" / "nested" / "install_id"), *created);  // no newline
  EXPECT_EQ(*read_or_create_install_id(dir / "profile" / "nested"), *created);

  // Surrounding blanks and the newline are trimmed from an existing id, which is otherwise kept as
  // it is.
  write(dir / "install_id", "  AAAAAAAAAAAAAAAAAAAAAA==\n");
  EXPECT_EQ(*read_or_create_install_id(dir.path()), "AAAAAAAAAAAAAAAAAAAAAA==");

  // Only whitespace trims to nothing and counts as no id, so a new one is made and written over
  // it.
  write(dir / "install_id", " \n\t");
  auto fresh = read_or_create_install_id(dir.path());
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->size(), 24u);
  EXPECT_EQ(slurp(dir / "install_id"), *fresh);

  // Any other read error is reported and replaces nothing: a new id would orphan the
  // profile's keystore entries.
  TempDir other;
  // A folder under the file's name makes the read fail for a reason other than a missing file.
  std::filesystem::create_directory(other / "install_id");
  auto err = read_or_create_install_id(other.path());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().rfind("failed to read " + (other / "install_id").string() + ": ", 0), 0u)
      << err.error();
  EXPECT_TRUE(std::filesystem::is_directory(other / "install_id"));
}

TEST(InstallId, FolderThatCannotBeCreated) {
  TempDir dir;
  write(dir / "file", "x");
  // The parent is a regular file, so no folder can be made below it.
  auto r = read_or_create_install_id(dir / "file" / "sub");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("failed to create config dir: ", 0), 0u) << r.error();
}

TEST(Keys, DeriveAndGenerate) {
  // RFC 7748 section 6.1, Alice.
  auto alice = derive_public_key("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=");
  ASSERT_TRUE(alice.ok()) << alice.error();
  EXPECT_EQ(*alice, "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");

  struct Case {
    const char* key;
    std::string error;
  };
  // The third key is the valid one above without its final "=", so padding is required. The fourth
  // is valid base64, but two "=" mean a length of one more than a multiple of three, which 32 is
  // not.
  const Case cases[] = {
      {"", missing_identity_error()},
      {"not base64!", "private key is not valid base64"},
      {"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo", "private key is not valid base64"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "private key must decode to 32 bytes"},
  };
  for (const Case& c : cases) {
    auto r = derive_public_key(c.key);
    ASSERT_FALSE(r.ok()) << c.key;
    EXPECT_EQ(r.error(), c.error);
  }

  // 32 bytes take eleven groups of four base64 characters, hence 44. Deriving from the private
  // half must give the public half, which ties generation to derivation.
  KeyPair a = generate_keypair(), b = generate_keypair();
  EXPECT_NE(a.private_key_b64, b.private_key_b64);
  EXPECT_EQ(a.private_key_b64.size(), 44u);
  EXPECT_EQ(*derive_public_key(a.private_key_b64), a.public_key_b64);
  EXPECT_EQ(write_key_pair(a), R"({"private_key_b64":")" + a.private_key_b64 +
                                   R"(","public_key_b64":")" + a.public_key_b64 + "\"}");
}

}  // namespace
}  // namespace tarnwick_core
