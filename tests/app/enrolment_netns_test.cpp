// Join and connect end to end: two fresh profiles, each in a network namespace of its own,
// enrol through wg_enroll with a setup key against the coordination double (TLS, in a third
// namespace), start their tunnels through wg_start_tunnel with nothing but what the page
// holds after enrolment, and ping each other over the mesh. The double makes the enrolled
// devices one mesh, each reached at the address its control connection came from.
//
//   namespace a (10.9.1.2) --- srv (10.9.0.1, forwarding) --- namespace b (10.9.2.2)
#include <stdlib.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "app/command_fixture.hpp"
#include "enrolment/enrolment_commands.hpp"
#include "support/coord_server.hpp"
#include "support/keyring.hpp"
#include "support/local_helper.hpp"
#include "support/mesh_device.hpp"
#include "support/mesh_topology.hpp"
#include "support/netns.hpp"
#include "support/netns_lab.hpp"
#include "support/ns_io.hpp"
#include "support/temp_dir.hpp"
#include "tunnel_commands/tunnel_commands.hpp"

namespace tarnwick_app {
namespace {

namespace json = boost::json;

constexpr int kServerPort = 44302;

// One desktop program: its namespace's threads, state and configuration folder.
struct Program {
  Program(const std::string& ns, const std::filesystem::path& folder,
          const std::filesystem::path& resolver_dir)
      : io(ns),
        helper(io.io().get_executor(), service_env(io, resolver_dir)),
        ctx{helper.link(), io.roles(), folder, shell} {}
  ~Program() { (void)call(tunnel, "wg_stop_tunnel"); }

  CommandResult call(CommandTable table, std::string_view name, std::string args = "{}") {
    for (const auto& e : table) {
      if (e.name != name) continue;
      std::optional<CommandResult> out;
      io.run(tarnwick_test::answer_into(out, e.handler(ctx, args)));
      return out ? std::move(*out) : tarnwick_core::fail("no answer");
    }
    return tarnwick_core::fail("no command {}", name);
  }

  // The helper's tunnel runs in the namespace, its resolver files in the test's folder.
  static tarnwick_core::tunnel_link::ServiceEnv service_env(
      tarnwick_test::NsIo& io, const std::filesystem::path& resolver_dir) {
    auto env = tarnwick_test::LocalHelper::quiet_env();
    env.tunnel.resolver_dir = resolver_dir;
    env.tunnel.pools = &io.roles();
    return env;
  }

  tarnwick_test::NsIo io;
  tarnwick_test::LocalHelper helper;
  tarnwick_test::RecordingShell shell;
  CommandContext ctx;
  CommandTable tunnel = tunnel_commands();
};

TEST(EnrolmentNetns, FreshProfilesEnrolConnectAndPingEachOther) {
  TARNWICK_REQUIRE_NETNS();
  TARNWICK_REQUIRE_KEYRING();
  tarnwick_test::MeshTopology topo;
  ASSERT_TRUE(topo.build());
  auto& lab = topo.lab;
  const auto& dir = topo.dir;
  const std::string srv = topo.srv, a_ns = topo.a, b_ns = topo.b;
  // The devices reach each other through srv at the addresses their connections come from.
  ASSERT_EQ(lab.exec(srv, "sysctl -qw net.ipv4.ip_forward=1"), 0);
  ASSERT_EQ(lab.exec(a_ns, "ip route add 10.9.2.0/24 via 10.9.1.1"), 0);
  ASSERT_EQ(lab.exec(b_ns, "ip route add 10.9.1.0/24 via 10.9.2.1"), 0);

  auto options = topo.coord_options("[]", kServerPort);
  options.setup_keys = {"sk-join"};
  tarnwick_test::CoordServer server(options);
  ::setenv("SSL_CERT_FILE", topo.ca.ca_file.c_str(), 1);
  const std::string server_url = topo.launch("", kServerPort).server_url;

  Program a(a_ns, dir.path() / "a-config", dir.path() / "a-resolver");
  Program b(b_ns, dir.path() / "b-config", dir.path() / "b-resolver");
  json::object enrolled[2];
  Program* programs[] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    auto result =
        programs[i]->call(enrolment_commands(), "wg_enroll",
                          json::serialize(json::object{{"serverUrl", server_url},
                                                       {"setupKey", "sk-join"},
                                                       {"deviceName", i == 0 ? "alpha" : "beta"}}));
    ASSERT_TRUE(result.ok()) << result.error();
    enrolled[i] = json::parse(*result).as_object();
    EXPECT_FALSE(enrolled[i].contains("device_token"));
    EXPECT_FALSE(enrolled[i].contains("private_key_b64"));
  }
  EXPECT_EQ(enrolled[0].at("tunnel_address"), "10.77.0.1");
  EXPECT_EQ(enrolled[1].at("tunnel_address"), "10.77.0.2");

  // The page starts with the configuration enrolment answered: no key, no token.
  for (int i = 0; i < 2; ++i) {
    auto started = programs[i]->call(programs[i]->tunnel, "wg_start_tunnel",
                                     json::serialize(json::object{{"config", enrolled[i]}}));
    ASSERT_TRUE(started.ok()) << started.error();
  }
  ASSERT_TRUE(server.wait_event("alpha", "connected", 1, 60).is_object());
  ASSERT_TRUE(server.wait_event("beta", "connected", 1, 60).is_object());
  EXPECT_TRUE(tarnwick_test::ping_reachable(a_ns, "10.77.0.2"));
  EXPECT_TRUE(tarnwick_test::ping_reachable(b_ns, "10.77.0.1"));
  // The control connection carried the token enrolment gave.
  const json::value conns = server.messages("alpha").at("connections");
  EXPECT_TRUE(conns.at(0).at("authorization").as_string().starts_with("Bearer tok-"));
}

}  // namespace
}  // namespace tarnwick_app
