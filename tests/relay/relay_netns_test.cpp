// The relay end to end: two whole tunnels (tarnwick-tunnel) with the relay-only setting, each in
// a network namespace of its own with no path to the other, and the coordination and relay
// doubles in a third namespace serving TLS with a test CA. On hello the coordination double
// grants each device the relay and lists the other as its peer; every datagram between the two
// then goes through the relay.
//
//   namespace a ---- 10.9.1.0/24 ---- namespace srv (10.9.0.1) ---- 10.9.2.0/24 ---- namespace b
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "config/app_settings.hpp"
#include "support/coord_server.hpp"
#include "support/mesh_device.hpp"
#include "support/mesh_topology.hpp"
#include "support/netns.hpp"
#include "support/relay_server.hpp"

#ifndef TARNWICK_TUNNEL
#error "TARNWICK_TUNNEL must name the tarnwick-tunnel tool"
#endif

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick_test::CoordServer;
using tarnwick_test::read_file;
using tarnwick_test::RelayServer;
using tarnwick_test::sh;
using tarnwick_test::wait_for_text;

constexpr int kServerPort = 44310;

// A device with its own address towards srv (the other device cannot reach it) and the
// relay token of its grant.
struct Device : tarnwick_test::MeshDevice {
  std::string uplink_endpoint;
  std::string relay_token;  // hex
};

json::object peer_entry(const Device& d) {
  return {{"public_key_b64", d.keys.pub}, {"device_name", d.name},
          {"tunnel_ip", d.mesh_ip},       {"lan_endpoint", d.uplink_endpoint},
          {"port_rules", json::array{}},  {"advertised_routes", json::array{}}};
}

class RelayNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_NETNS();
    ASSERT_TRUE(net_.build());
    a_.ns = net_.a;
    b_.ns = net_.b;

    a_.name = "a";
    a_.mesh_ip = "10.77.0.1";
    a_.listen_port = 51831;
    a_.uplink_endpoint = "10.9.1.2:51831";
    a_.relay_token = std::string(64, 'a');
    b_.name = "b";
    b_.mesh_ip = "10.77.0.2";
    b_.listen_port = 51832;
    b_.uplink_endpoint = "10.9.2.2:51832";
    b_.relay_token = std::string(64, 'b');
    start_relay();
    start_server();
    tarnwick_core::AppSettings relay_only;
    relay_only.relay_only = true;
    launch_ = net_.launch(TARNWICK_TUNNEL, kServerPort, relay_only);
    for (Device* d : {&a_, &b_}) ASSERT_TRUE(start_mesh_tunnel(*d, launch_));
    for (const Device* d : {&a_, &b_}) {
      ASSERT_TRUE(wait_for_text(d->log, connected_line(), 1, 60s)) << logs();
    }
  }

  void TearDown() override {
    for (Device* d : {&a_, &b_}) EXPECT_TRUE(stop_mesh_tunnel(*d));
    server_.reset();
    relay_.reset();
  }

  void start_relay() {
    json::array devices;
    for (const Device* d : {&a_, &b_}) {
      devices.push_back(
          {{"name", d->name}, {"token", d->relay_token}, {"public_key_b64", d->keys.pub}});
    }
    relay_ = std::make_unique<RelayServer>(net_.relay_options(json::serialize(devices)));
    ASSERT_TRUE(relay_->url().starts_with("wss://"));
  }

  // Each device gets its relay grant, then the list with the other device as its peer.
  void start_server() {
    const auto expires_at = static_cast<std::int64_t>(std::time(nullptr)) + 3600;
    json::array devices;
    for (const Device* d : {&a_, &b_}) {
      const Device& other = d == &a_ ? b_ : a_;
      json::object grant{{"type", "relay_info"},
                         {"url", relay_->url()},
                         {"token_hex", d->relay_token},
                         {"expires_at", expires_at}};
      json::array peers{peer_entry(*d), peer_entry(other)};
      json::object list{{"type", "peer_list"}, {"peers", std::move(peers)}};
      devices.push_back({{"name", d->name},
                         {"token", d->token()},
                         {"public_key_b64", d->keys.pub},
                         {"on_hello", json::array{grant, list}}});
    }
    server_ =
        std::make_unique<CoordServer>(net_.coord_options(json::serialize(devices), kServerPort));
  }

  std::string connected_line() const {
    return fmt::format("[tarnwick] relay: connected to {}", relay_->url());
  }

  // A ping from `from` answered within about 20 s.
  bool reachable(const Device& from, const Device& to) {
    return tarnwick_test::ping_reachable(from.ns, to.mesh_ip);
  }

  // Datagrams the relay carried from `from` to the other device.
  int forwarded(const Device& from) {
    int n = 0;
    const json::value events = relay_->events(from.name);
    for (const auto& e : events.as_array()) n += e.at("event") == "forwarded" ? 1 : 0;
    return n;
  }

  std::string logs() const {
    return fmt::format("--- a ---\n{}\n--- b ---\n{}", read_file(a_.log), read_file(b_.log));
  }

  tarnwick_test::MeshTopology net_;
  Device a_, b_;
  tarnwick_test::TunnelLaunch launch_;
  std::unique_ptr<RelayServer> relay_;
  std::unique_ptr<CoordServer> server_;
};

TEST_F(RelayNetns, PeersWithoutADirectPathPingThroughTheRelay) {
  // Nothing routes between the two namespaces.
  EXPECT_NE(sh(fmt::format("ip netns exec {} ping -c 1 -W 1 10.9.2.2 >/dev/null 2>&1", a_.ns)), 0);
  ASSERT_TRUE(reachable(a_, b_)) << logs();
  ASSERT_TRUE(reachable(b_, a_)) << logs();
  EXPECT_GT(forwarded(a_), 0);
  EXPECT_GT(forwarded(b_), 0);
  for (const Device* d : {&a_, &b_}) {
    EXPECT_EQ(tarnwick_test::count_in_file(d->log, connected_line()), 1) << read_file(d->log);
    EXPECT_EQ(tarnwick_test::count_in_file(d->log, d->relay_token), 0) << read_file(d->log);
  }
}

TEST_F(RelayNetns, ARelayCloseIsFollowedByANewConnectionThatCarriesTraffic) {
  ASSERT_TRUE(reachable(a_, b_)) << logs();
  relay_->close("a");
  ASSERT_TRUE(
      wait_for_text(a_.log, "[tarnwick] relay: connection closed cleanly, reconnecting", 1, 20s))
      << read_file(a_.log);
  ASSERT_TRUE(wait_for_text(a_.log, connected_line(), 2, 20s)) << read_file(a_.log);
  const int before = forwarded(b_);
  EXPECT_TRUE(reachable(a_, b_)) << logs();
  EXPECT_TRUE(reachable(b_, a_)) << logs();
  EXPECT_GT(forwarded(b_), before);
}

}  // namespace
