// The key and configuration commands against a temporary configuration folder and the real
// keyring (scripts/with-keyring.sh).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_fixture.hpp"
#include "config/tunnel_config.hpp"
#include "device_config/key_commands.hpp"
#include "profiles/config_folder.hpp"
#include "support/keyring.hpp"

namespace tarnwick_app {
namespace {

namespace json = boost::json;
namespace tc = tarnwick_core;

// Checks the key commands by passing JSON argument text with the command table to the fixture and
// comparing the answers, down to the exact error wording. save_args wraps a configuration in the
// config argument, and saved reads the stored one back through load_saved_config, because
// wg_load_config leaves the secrets out of its answer. Tests that save ask for the keyring first.
// The steps of a test share one configuration folder, so a later save or load builds on what the
// earlier ones left.
class KeyCommands : public tarnwick_test::CommandFixture {
 protected:
  CommandTable table = key_commands();

  std::string save_args(const json::object& config) {
    return json::serialize(json::object{{"config", config}});
  }
  // A failed load is recorded as a test failure and then answered like a folder with nothing
  // saved, so callers assert has_value() before they read a field.
  std::optional<tc::TunnelConfig> saved() {
    auto loaded = load_saved_config(folder());
    EXPECT_TRUE(loaded.ok()) << loaded.error();
    return loaded ? *loaded : std::nullopt;
  }
};

TEST_F(KeyCommands, GeneratedPairsDifferAndDeriveToTheirPublicKey) {
  const json::value a = ok(table, "wg_generate_keypair");
  const json::value b = ok(table, "wg_generate_keypair");
  EXPECT_NE(a, b);
  for (const json::value& pair : {a, b}) {
    ASSERT_EQ(pair.as_object().size(), 2u);
    EXPECT_EQ(pair.as_object().begin()->key(), "private_key_b64");
    const std::string priv(pair.at("private_key_b64").as_string());
    // 32 bytes make ten groups of three and two bytes over: 40 characters, then a last group of
    // three characters and one '='.
    EXPECT_EQ(priv.size(), 44u);
    EXPECT_EQ(priv.back(), '=');
    EXPECT_EQ(
        ok(table, "wg_derive_public_key", json::serialize(json::object{{"privateKeyB64", priv}})),
        pair.at("public_key_b64"));
  }
}

TEST_F(KeyCommands, DeriveErrors) {
  const std::string priv = tc::generate_keypair().private_key_b64;
  struct Case {
    json::value key;
    std::string error;
  };
  // The first key only lacks its closing '='. The second ends in two '=', which the base64 of 32
  // bytes never does, so it fails the length check instead.
  const std::vector<Case> cases = {
      {json::value(priv.substr(0, 43)), "private key is not valid base64"},
      {json::value("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="),
       "private key must decode to 32 bytes"},
      {json::value(" " + priv), "private key is not valid base64"},  // never trimmed
      {json::value(""), tc::missing_identity_error()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error(table, "wg_derive_public_key",
                    json::serialize(json::object{{"privateKeyB64", c.key}})),
              c.error)
        << c.key;
  }
  EXPECT_EQ(error(table, "wg_derive_public_key"),
            "invalid args `privateKeyB64` for command `wg_derive_public_key`: command "
            "wg_derive_public_key missing required key privateKeyB64");
}

TEST_F(KeyCommands, LoadAnswersNullBeforeEnrolmentAndNeverTheSecrets) {
  TARNWICK_REQUIRE_KEYRING();
  EXPECT_TRUE(ok(table, "wg_load_config").is_null());
  const std::string priv = tc::generate_keypair().private_key_b64;
  EXPECT_TRUE(ok(table, "wg_save_config",
                 save_args({{"private_key_b64", priv},
                            {"tunnel_address", "100.64.0.7"},
                            {"tunnel_prefix", 24},
                            {"server_url", "https://coord.test"},
                            {"device_id", "dev-7"},
                            {"device_token", "tok-7"},
                            {"auto_connect", false}}))
                  .is_null());
  const auto text = call(table, "wg_load_config");
  ASSERT_TRUE(text.ok());
  // listen_port and stun_port were not in the saved arguments, so 51820 and 8788 are defaults
  // filled in. Comparing the raw text also pins the order of the keys, which comparing JSON
  // objects would not.
  EXPECT_EQ(*text, R"({"listen_port":51820,"tunnel_address":"100.64.0.7","tunnel_prefix":24,)"
                   R"("server_url":"https://coord.test","device_id":"dev-7","stun_port":8788,)"
                   R"("auto_connect":false})");
  EXPECT_EQ(text->find(priv), std::string::npos);
  EXPECT_EQ(text->find("tok-7"), std::string::npos);
  EXPECT_EQ(file(folder() / "config.json").find("tok-7"), std::string::npos);
}

TEST_F(KeyCommands, SavingWithoutSecretsKeepsTheStoredOnes) {
  TARNWICK_REQUIRE_KEYRING();
  const std::string priv = tc::generate_keypair().private_key_b64;
  ASSERT_TRUE(ok(table, "wg_save_config",
                 save_args({{"private_key_b64", priv},
                            {"server_url", "https://coord.test"},
                            {"device_id", "dev-1"},
                            {"device_token", "tok-1"}}))
                  .is_null());
  // Both ways of giving no secret are used, an empty text for the key and null for the token.
  // device_id is left out altogether, and that clears it.
  ASSERT_TRUE(ok(table, "wg_save_config",
                 save_args({{"private_key_b64", ""},
                            {"device_token", nullptr},
                            {"server_url", "https://coord.test"},
                            {"listen_port", 51999}}))
                  .is_null());
  const auto config = saved();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->private_key_b64, priv);
  EXPECT_EQ(config->device_token, "tok-1");
  EXPECT_EQ(config->listen_port, 51999);
  EXPECT_EQ(config->device_id, std::nullopt);  // the page's value, not a secret
}

TEST_F(KeyCommands, TheArgumentFormIsReadStrictly) {
  TARNWICK_REQUIRE_KEYRING();
  const std::string prefix = "invalid args `config` for command `wg_save_config`: ";
  struct Case {
    const char* config;
    const char* reason;  // empty: saved
  };
  // A reason of "*" checks only the prefix of the error. Unknown keys such as foo are accepted,
  // while a known key given twice is refused. The empty object must stay last, since the checks
  // after the loop read what it saved.
  const std::vector<Case> cases = {
      {R"({"listen_port":null})", "*"},
      {R"({"tunnel_prefix":300})", "*"},
      {R"({"listen_port":70000})", "*"},
      {R"({"listen_port":"51820"})", "*"},
      {R"({"stun_port":1,"stun_port":2})", "duplicate field `stun_port`"},
      {R"({"privateKeyB64":"x","foo":1,"tunnel_prefix":24})", ""},
      {R"({"tunnel_address":"","listen_port":0})", ""},
      {R"({})", ""},
  };
  for (const Case& c : cases) {
    const std::string args = std::string(R"({"config":)") + c.config + "}";
    auto result = call(table, "wg_save_config", args);
    if (std::string_view(c.reason).empty()) {
      EXPECT_TRUE(result.ok()) << c.config << ": " << result.error();
    } else {
      ASSERT_FALSE(result.ok()) << c.config;
      EXPECT_EQ(result.error().rfind(prefix, 0), 0u) << result.error();
      // Going through string_view compares the text; two const char pointers would be compared by
      // address.
      if (std::string_view(c.reason) != "*") {
        EXPECT_EQ(result.error(), prefix + c.reason);
      }
    }
  }
  // The last accepted save: every key at its default.
  const auto config = saved();
  ASSERT_TRUE(config.has_value());
  // The save before the last gave port 0, so 51820 shows that a save replaces the ordinary values
  // and does not merge into them.
  EXPECT_EQ(config->listen_port, 51820);
  EXPECT_EQ(config->stun_port, 8788);
  EXPECT_EQ(config->tunnel_prefix, 0);
  EXPECT_TRUE(config->auto_connect);
  EXPECT_EQ(error(table, "wg_save_config", "{}").rfind(prefix, 0), 0u);
}

}  // namespace
}  // namespace tarnwick_app
