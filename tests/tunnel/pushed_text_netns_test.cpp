// Texts the coordination server pushes reach the log in many lines: device and resource
// names, routes, domains, versions, addresses. A whole tunnel (tarnwick-tunnel in a namespace)
// gets every kind of push with a line break and a forged line in each text field, and the log
// must still hold one physical line per line written: every line its own, none a forgery.
//
//   namespace a (10.9.1.2) ---- namespace srv: 10.9.1.1, 10.9.0.1 (coordination)
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "config/log.hpp"
#include "support/coord_server.hpp"
#include "support/mesh_device.hpp"
#include "support/mesh_topology.hpp"
#include "support/netns.hpp"

#ifndef TARNWICK_TUNNEL
#error "TARNWICK_TUNNEL must name the tarnwick-tunnel tool"
#endif
#ifndef TARNWICK_PROBE_RESPONDER
#error "TARNWICK_PROBE_RESPONDER must name the probe responder double"
#endif

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using tarnwick_core::line_after_time;
using tarnwick_test::CoordServer;
using tarnwick_test::read_file;
using tarnwick_test::wait_for_text;

constexpr int kServerPort = 44300;
// What each pushed text carries: a line break and the start of a forged line.
constexpr const char* kForged = "\n[tarnwick] FORGED";

std::string with_break(const std::string& text) {
  return text + kForged;
}

TEST(PushedText, EveryLineOfTheLogIsOneLine) {
  TARNWICK_REQUIRE_NETNS();
  tarnwick_test::MeshTopology net;
  ASSERT_TRUE(net.build());
  tarnwick_test::MeshDevice dev;
  dev.ns = net.a;
  dev.name = "alpha";
  dev.mesh_ip = "10.77.0.1";
  dev.listen_port = 51821;
  const auto other = tarnwick_test::new_keys();

  const json::object list{
      {"type", "peer_list"},
      {"peers",
       json::array{{{"public_key_b64", dev.keys.pub},
                    {"device_name", dev.name},
                    {"tunnel_ip", dev.mesh_ip},
                    {"port_rules", json::array{}},
                    {"advertised_routes", json::array{}}},
                   {{"public_key_b64", other.pub},
                    {"device_name", with_break("beta")},
                    {"tunnel_ip", "10.77.0.2"},
                    {"lan_endpoint", with_break("192.168.9.9:1")},
                    {"port_rules", json::array{}},
                    {"advertised_routes",
                     json::array{{{"cidr", with_break("10.200.0.0/24")}, {"is_exit_node", false}}}},
                    {"resource_routes", json::array{{{"resource_id", 5},
                                                     {"resource_name", with_break("files")},
                                                     {"cidr", with_break("10.201.0.0/24")},
                                                     {"port_rules", json::array{}}}}},
                    {"resource_grants", json::array{{{"resource_id", 6},
                                                     {"cidr", with_break("10.202.0.0/24")},
                                                     {"port_rules", json::array{}}}}}}}}};
  const json::array devices{{{"name", dev.name},
                             {"token", dev.token()},
                             {"public_key_b64", dev.keys.pub},
                             {"on_hello", json::array{list}}}};
  CoordServer server(net.coord_options(json::serialize(devices), kServerPort));
  ASSERT_TRUE(net.answer_probes(TARNWICK_PROBE_RESPONDER));
  const tarnwick_test::TunnelLaunch launch = net.launch(TARNWICK_TUNNEL, kServerPort);
  ASSERT_TRUE(start_mesh_tunnel(dev, launch));
  ASSERT_TRUE(server.wait_event(dev.name, "connected", 1, 60).is_object());

  const auto push = [&](const char* kind, json::object args) {
    const auto reply =
        server.post("/control/push", {{"device", dev.name}, {"kind", kind}, {"args", args}});
    EXPECT_EQ(reply.status, 200) << kind;
  };
  push("server_info", {{"server_version", with_break("9.1.0")}});
  push("relay_info", {{"url", with_break("wss://relay.example.test/relay")}});
  push(
      "dns_config",
      {{"records", json::array{{{"name", with_break("host.corp.test")}, {"address", "10.1.0.9"}},
                               {{"name", "other.corp.test"}, {"address", with_break("10.1.0.8")}}}},
       {"nameservers", json::array{{{"servers", json::array{with_break("10.9.0.1")}},
                                    {"domains", json::array{with_break("fwd.test")}}}}}});
  push("resource_health_checks",
       {{"checks", json::array{{{"resource_id", 8}, {"address", with_break("10.1.0.7")}}}}});
  push("resource_names",
       {{"names", json::array{{{"resource_id", 9}, {"name", with_break("nohost.invalid")}}}}});
  push("posture_query", {{"process_paths", json::array{with_break("/usr/bin/agent")}}});
  push("signal", {{"from_public_key_b64", with_break("AAAA")}, {"payload", with_break("x")}});
  push("hosted_services", {{"services", json::array{{{"id", 11},
                                                     {"name", with_break("svc")},
                                                     {"slug", with_break("svc")},
                                                     {"mode", with_break("http")},
                                                     {"resource_address", with_break("10.1.0.6")},
                                                     {"target_port", 80}},
                                                    {{"id", 12},
                                                     {"name", "raw"},
                                                     {"slug", "raw"},
                                                     {"mode", "tcp"},
                                                     {"resource_address", with_break("10.1.0.5")},
                                                     {"target_port", 22}}}},
                           {"gateway_secret", with_break("secret")},
                           {"http_port", 8080},
                           {"l4_port", 8443},
                           {"listen_address", with_break("10.77.0.1")}});

  // The two texts that reached the log raw before: the listen address and a resource name.
  EXPECT_TRUE(
      wait_for_text(dev.log, "unusable listen address 10.77.0.1\\n[tarnwick] FORGED", 1, 20s))
      << read_file(dev.log);
  EXPECT_TRUE(wait_for_text(dev.log, "'nohost.invalid\\n[tarnwick] FORGED'", 1, 30s))
      << read_file(dev.log);
  EXPECT_TRUE(stop_mesh_tunnel(dev));

  // Every line the log holds is a line something wrote: it starts as the system's lines do,
  // and no forged line stands on its own.
  std::istringstream lines(read_file(dev.log));
  int carried = 0;
  for (std::string line; std::getline(lines, line);) {
    // The log's lines after their time; the tool's own messages have none.
    const std::optional<std::string_view> logged = line_after_time(line);
    EXPECT_TRUE((logged && logged->starts_with("[tarnwick] ")) ||
                line.starts_with("tarnwick-tunnel: "))
        << line;
    EXPECT_FALSE(logged && logged->starts_with("[tarnwick] FORGED")) << line;
    if (line.find("FORGED") != std::string::npos) ++carried;
  }
  EXPECT_GE(carried, 2) << read_file(dev.log);
}

}  // namespace
