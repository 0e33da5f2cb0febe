// The device configuration against the real keyring (run through scripts/with-keyring.sh).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fstream>

#include "config/tunnel_config.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace tarnwick_core {
namespace {

using tarnwick_test::TempDir;

TunnelConfig enrolled() {
  TunnelConfig c;
  c.private_key_b64 = generate_keypair().private_key_b64;
  c.device_token = "tok-" + c.private_key_b64.substr(0, 8);
  c.tunnel_address = "100.64.0.9";
  c.tunnel_prefix = 10;
  c.server_url = "https://coord.test";
  c.device_id = "dev-9";
  return c;
}

TEST(ConfigKeystore, SaveThenLoadRoundTripsBothSecrets) {
  TARNWICK_REQUIRE_KEYRING();
  TempDir dir;
  TunnelConfig c = enrolled();
  ASSERT_TRUE(save_config(dir.path(), c).ok());

  auto loaded = load_config(dir.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, c);

  // config.json holds exactly the seven keys of the written form, pretty, no secrets.
  std::string text = read_file(config_file_path(dir.path())).value();
  EXPECT_EQ(text, write_tunnel_config(c));
  EXPECT_EQ(boost::json::parse(text).as_object().size(), 7u);
  EXPECT_EQ(text.find(c.private_key_b64), std::string::npos);
  EXPECT_EQ(text.find(*c.device_token), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  // The keystore entry is a plain Secret Service item that other tools find.
  std::string id = read_file(dir / "install_id").value();
  EXPECT_EQ(tarnwick_test::secret_tool_lookup(id + ":private_key"),
            std::make_pair(0, c.private_key_b64));
  EXPECT_EQ(tarnwick_test::secret_tool_lookup(id + ":device_token"),
            std::make_pair(0, *c.device_token));
  // No temporary file of the atomic write is left behind.
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2u);
}

TEST(ConfigKeystore, SavingWithoutSecretsKeepsTheStoredOnes) {
  TARNWICK_REQUIRE_KEYRING();
  TempDir dir;
  TunnelConfig c = enrolled();
  ASSERT_TRUE(save_config(dir.path(), c).ok());
  TunnelConfig public_part = c;
  public_part.private_key_b64.clear();
  public_part.device_token.reset();
  public_part.listen_port = 41000;
  ASSERT_TRUE(save_config(dir.path(), public_part).ok());

  auto loaded = load_config(dir.path());
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->private_key_b64, c.private_key_b64);
  EXPECT_EQ((*loaded)->device_token, c.device_token);
  EXPECT_EQ((*loaded)->listen_port, 41000);
}

TEST(ConfigKeystore, SecretsLeftInConfigJsonAreMovedOnLoad) {
  TARNWICK_REQUIRE_KEYRING();
  TempDir dir;
  TunnelConfig c = enrolled();
  std::ofstream(config_file_path(dir.path()))
      << R"({"private_key_b64":")" << c.private_key_b64 << R"(","listen_port":51820,)"
      << R"("tunnel_address":"100.64.0.9","tunnel_prefix":10,"server_url":"https://coord.test",)"
      << R"("device_id":"dev-9","device_token":")" << *c.device_token
      << R"(","stun_port":8788,"auto_connect":true})";

  auto first = load_config(dir.path());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(**first, c);
  std::string text = read_file(config_file_path(dir.path())).value();
  EXPECT_EQ(text, write_tunnel_config(c));

  auto second = load_config(dir.path());
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ(**second, c);
}

TEST(ConfigKeystore, EmptyObjectLoadsDefaultsAndMissingFileLoadsNone) {
  TARNWICK_REQUIRE_KEYRING();
  TempDir dir;
  auto none = load_config(dir.path());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  std::ofstream(config_file_path(dir.path())) << "{}";
  auto defaults = load_config(dir.path());
  ASSERT_TRUE(defaults.ok() && defaults->has_value()) << (defaults ? "" : defaults.error());
  EXPECT_EQ(**defaults, TunnelConfig{});
}

}  // namespace
}  // namespace tarnwick_core
