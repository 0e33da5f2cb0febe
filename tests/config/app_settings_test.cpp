/*
 * Pins down how application settings are read from and written to JSON text. Reading starts from
 * the defaults and overrides what the text supplies, as an object by key or as an array by
 * position. Writing gives every field in a fixed order, and the last test ties key names to
 * positions in that same order.
 */
#include "config/app_settings.hpp"

#include <gtest/gtest.h>

namespace tarnwick_core {
namespace {

TEST(AppSettings, EmptyObjectGivesTheDefaults) {
  auto r = read_app_settings("{}");
  ASSERT_TRUE(r.ok()) << r.error();
  const AppSettings& s = *r;
  EXPECT_FALSE(s.desktop_notifications);
  EXPECT_FALSE(s.show_ui_at_login);
  EXPECT_TRUE(s.stay_connected_after_quitting);
  EXPECT_TRUE(s.reconnect_on_network_change);
  EXPECT_TRUE(s.accept_peer_routes);
  EXPECT_TRUE(s.advertise_own_routes);
  EXPECT_FALSE(s.block_inbound_traffic);
  EXPECT_TRUE(s.block_lan_access);
  EXPECT_FALSE(s.relay_only);
  EXPECT_FALSE(s.exit_node);
  EXPECT_FALSE(s.admin_server_url);
  EXPECT_TRUE(s.ipv6_peer_paths);
  EXPECT_EQ(s.mesh_mtu, 1420);
  // Comparing whole objects also catches a differing field that has no line of its own above.
  EXPECT_EQ(s, AppSettings{});
}

TEST(AppSettings, ReadingRules) {
  struct Case {
    const char* json;
    bool ok;
  };
  // The MTU must fit 16 bits, so 65535 reads and 65536 fails. Null suits the optional fields but
  // not a bool; unknown keys are skipped, while a repeated known key fails. An array may stop
  // early, but the last one has 14 values for 13 fields and is refused.
  const Case cases[] = {
      {R"({"mesh_mtu":9000})", true},  // clamping is the tunnel start's business
      {R"({"mesh_mtu":65535})", true},
      {R"({"mesh_mtu":65536})", false},
      {R"({"mesh_mtu":-1})", false},
      {R"({"exit_node":null})", true},
      {R"({"exit_node":""})", true},
      {R"({"relay_only":"true"})", false},
      {R"({"relay_only":null})", false},
      {R"({"admin_server_url":null,"future_setting":{"x":[1]}})", true},
      {R"({"relay_only":true,"relay_only":false})", false},
      {R"([true,true])", true},
      {R"([false,false,true,true,true,true,false,true,false,null,null,true,1420,0])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_app_settings(c.json).ok(), c.ok) << c.json;

  EXPECT_EQ(read_app_settings(R"({"mesh_mtu":9000})")->mesh_mtu, 9000);
  EXPECT_EQ(*read_app_settings(R"({"exit_node":null})"), AppSettings{});
  // An empty string stays a set value, distinct from the unset state null gives.
  EXPECT_EQ(read_app_settings(R"({"exit_node":""})")->exit_node, "");
  auto positional = read_app_settings("[true,true]");
  EXPECT_TRUE(positional->desktop_notifications && positional->show_ui_at_login);
  EXPECT_TRUE(positional->stay_connected_after_quitting);
}

TEST(AppSettings, WrittenFormRoundTripsInFieldOrder) {
  AppSettings s;
  s.exit_node = "laptop";
  s.mesh_mtu = 1280;
  std::string text = write_app_settings(s);
  // With start position 0, rfind can match only at the very beginning, making this a prefix check.
  EXPECT_EQ(text.rfind("{\n  \"desktop_notifications\": false,\n  \"show_ui_at_login\": false,", 0),
            0u)
      << text;
  // An unset optional is written as null, not left out.
  EXPECT_NE(text.find("\"exit_node\": \"laptop\",\n  \"admin_server_url\": null,"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with(",\n  \"mesh_mtu\": 1280\n}")) << text;
  auto back = read_app_settings(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
}

TEST(AppSettings, FieldLookupSkipsForeignKeys) {
  EXPECT_EQ(read_app_settings_field("desktop_notifications"), 0u);
  // Positions count from zero, so the thirteenth and last field gives 12.
  EXPECT_EQ(read_app_settings_field("mesh_mtu"), 12u);
  EXPECT_FALSE(read_app_settings_field("Mesh_mtu"));
  EXPECT_FALSE(read_app_settings_field("theme"));
}

}  // namespace
}  // namespace tarnwick_core
