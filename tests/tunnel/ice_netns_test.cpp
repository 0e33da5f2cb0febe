// ICE end to end: two whole tunnels (tarnwick-tunnel), each behind a NAT namespace of its own
// (nftables, endpoint-independent mapping), with the coordination double, the relay double and
// the NAT probe responder in a namespace between the two NATs. The server lists each device
// only at its private address, which the other cannot reach: the direct path can only come
// from ICE, through the addresses the NAT probe found and the checks of both sides.
//
//   a 192.168.10.2 -- natA (10.9.1.2, .3) --.                 .-- natB (10.9.2.2) -- b 192.168.20.2
//                                            srv (10.9.0.1) --'
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "config/app_settings.hpp"
#include "support/coord_server.hpp"
#include "support/mesh_device.hpp"
#include "support/netns.hpp"
#include "support/netns_lab.hpp"
#include "support/relay_server.hpp"
#include "support/temp_dir.hpp"

#ifndef TARNWICK_TUNNEL
#error "TARNWICK_TUNNEL must name the tarnwick-tunnel tool"
#endif
#ifndef TARNWICK_PROBE_RESPONDER
#error "TARNWICK_PROBE_RESPONDER must name the probe responder double"
#endif

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using tarnwick_test::Child;
using tarnwick_test::CoordServer;
using tarnwick_test::count_in_file;
using tarnwick_test::read_file;
using tarnwick_test::RelayServer;
using tarnwick_test::wait_for_text;

constexpr const char* kServerAddress = "10.9.0.1";
constexpr int kServerPort = 44320;

struct Device : tarnwick_test::MeshDevice {
  std::string nat;
  std::string private_endpoint;
  std::string nat_address;  // the NAT's outside address the other side sees
  std::string relay_token;
  std::vector<std::string> advertised;
  std::string short_key() const { return keys.pub.substr(0, 12); }
};

json::object peer_entry(const Device& d) {
  json::array routes;
  for (const auto& cidr : d.advertised) routes.push_back({{"cidr", cidr}, {"is_exit_node", false}});
  return {{"public_key_b64", d.keys.pub}, {"device_name", d.name},
          {"tunnel_ip", d.mesh_ip},       {"lan_endpoint", d.private_endpoint},
          {"port_rules", json::array{}},  {"advertised_routes", std::move(routes)}};
}

class IceNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_NETNS();
    srv_ = lab_.add();
    a_.ns = lab_.add();
    b_.ns = lab_.add();
    a_.nat = lab_.add();
    b_.nat = lab_.add();
    for (const std::string* ns : {&srv_, &a_.ns, &b_.ns, &a_.nat, &b_.nat})
      ASSERT_FALSE(ns->empty());
    ASSERT_TRUE(lab_.link(srv_, "s-na", "10.9.1.1/24", a_.nat, "na-s", "10.9.1.2/24"));
    ASSERT_TRUE(lab_.link(srv_, "s-nb", "10.9.2.1/24", b_.nat, "nb-s", "10.9.2.2/24"));
    ASSERT_TRUE(lab_.link(a_.nat, "na-a", "192.168.10.1/24", a_.ns, "a-na", "192.168.10.2/24"));
    ASSERT_TRUE(lab_.link(b_.nat, "nb-b", "192.168.20.1/24", b_.ns, "b-nb", "192.168.20.2/24"));
    ASSERT_EQ(lab_.exec(srv_, fmt::format("ip addr add {}/32 dev lo && sysctl -qw "
                                          "net.ipv4.ip_forward=1",
                                          kServerAddress)),
              0);
    // A second outside address on natA, for a mapping that changes.
    ASSERT_EQ(lab_.exec(a_.nat, "ip addr add 10.9.1.3/24 dev na-s"), 0);
    for (const auto& [nat, inside, gateway, outside] :
         {std::tuple{a_.nat, a_.ns, "192.168.10.1", "na-s"},
          std::tuple{b_.nat, b_.ns, "192.168.20.1", "nb-s"}}) {
      const std::string uplink = nat == a_.nat ? "10.9.1.1" : "10.9.2.1";
      ASSERT_EQ(lab_.exec(nat, fmt::format("sysctl -qw net.ipv4.ip_forward=1 && ip route add "
                                           "default via {}",
                                           uplink)),
                0);
      ASSERT_EQ(set_nat(nat, outside, "masquerade"), 0);
      ASSERT_EQ(lab_.exec(inside, fmt::format("ip route add default via {}", gateway)), 0);
    }

    a_.name = "a";
    a_.mesh_ip = "10.77.0.1";
    a_.listen_port = 51841;
    a_.private_endpoint = "192.168.10.2:51841";
    a_.nat_address = "10.9.1.2";
    a_.relay_token = std::string(64, 'a');
    b_.name = "b";
    b_.mesh_ip = "10.77.0.2";
    b_.listen_port = 51842;
    b_.private_endpoint = "192.168.20.2:51842";
    b_.nat_address = "10.9.2.2";
    b_.relay_token = std::string(64, 'b');

    ca_ = tarnwick_test::make_test_ca((dir_.path() / "tls").string(), {kServerAddress});
    probe_ = std::make_unique<Child>(
        std::vector<std::string>{"ip", "netns", "exec", srv_, "/usr/bin/python3",
                                 TARNWICK_PROBE_RESPONDER, "--address", kServerAddress, "--port",
                                 "8788"},
        dir_.path() / "probe.log");
    ASSERT_TRUE(wait_for_text(dir_.path() / "probe.log", "\"port\"", 1, 20s));
    start_relay();
    start_server();
    launch_ = {TARNWICK_TUNNEL,
               dir_.path(),
               fmt::format("https://{}:{}", kServerAddress, kServerPort),
               ca_.ca_file,
               {}};
    for (Device* d : {&a_, &b_}) ASSERT_TRUE(start_mesh_tunnel(*d, launch_));
  }

  void TearDown() override {
    for (Device* d : {&a_, &b_}) EXPECT_TRUE(stop_mesh_tunnel(*d));
    server_.reset();
    relay_.reset();
    probe_.reset();
  }

  // Loads an nftables ruleset from a file (the namespace helper quotes with single quotes).
  int nft(const std::string& ns, const std::string& name, const std::string& ruleset) {
    const auto file = dir_.path() / (name + ".nft");
    std::ofstream(file) << ruleset;
    return lab_.exec(ns, "nft -f " + file.string());
  }

  // The NAT: masquerade (or snat to a fixed outside address) on the way out, and nothing in
  // from outside that no one inside asked for. Dropping those before their connection is
  // confirmed keeps them from taking the port an inside address maps to, so a mapping depends
  // only on the inside address (endpoint-independent), as hole punching expects.
  int set_nat(const std::string& nat, const std::string& outside, const std::string& action) {
    (void)lab_.exec(nat, "nft delete table ip twnat 2>/dev/null");
    return nft(nat, nat + "-nat",
               fmt::format("table ip twnat {{\n"
                           " chain post {{\n  type nat hook postrouting priority 100;\n"
                           "  oifname \"{0}\" {1}\n }}\n"
                           " chain in {{\n  type filter hook input priority 0;\n"
                           "  iifname \"{0}\" ct state new drop\n }}\n"
                           " chain through {{\n  type filter hook forward priority 0;\n"
                           "  iifname \"{0}\" ct state new drop\n }}\n"
                           "}}\n",
                           outside, action));
  }

  void start_relay() {
    json::array devices;
    for (const Device* d : {&a_, &b_})
      devices.push_back(
          {{"name", d->name}, {"token", d->relay_token}, {"public_key_b64", d->keys.pub}});
    RelayServer::Options options;
    options.devices_json = json::serialize(devices);
    options.work_dir = dir_.path().string();
    options.netns = srv_;
    options.host = kServerAddress;
    options.cert_file = ca_.cert_file;
    options.key_file = ca_.key_file;
    relay_ = std::make_unique<RelayServer>(options);
  }

  json::object grant(const Device& d) const {
    return {{"type", "relay_info"},
            {"url", relay_->url()},
            {"token_hex", d.relay_token},
            {"expires_at", static_cast<std::int64_t>(std::time(nullptr)) + 3600}};
  }

  json::object list_for(const Device& d) const {
    const Device& other = &d == &a_ ? b_ : a_;
    return {{"type", "peer_list"}, {"peers", json::array{peer_entry(d), peer_entry(other)}}};
  }

  void start_server() {
    json::array devices;
    for (const Device* d : {&a_, &b_}) {
      devices.push_back({{"name", d->name},
                         {"token", d->token()},
                         {"public_key_b64", d->keys.pub},
                         {"on_hello", json::array{grant(*d), list_for(*d)}}});
    }
    CoordServer::Options options;
    options.devices_json = json::serialize(devices);
    options.work_dir = dir_.path().string();
    options.netns = srv_;
    options.host = kServerAddress;
    options.port = kServerPort;
    options.cert_file = ca_.cert_file;
    options.key_file = ca_.key_file;
    server_ = std::make_unique<CoordServer>(options);
  }

  // The line a device logs when its agent's nomination of the other's NAT address lands.
  std::string nominated_line(const Device& other) const {
    return fmt::format("[tarnwick] ice: peer {}... nominated {}:", other.short_key(),
                       other.nat_address);
  }

  int forwarded() {
    int n = 0;
    for (const Device* d : {&a_, &b_}) {
      const json::value events = relay_->events(d->name);
      for (const auto& e : events.as_array()) n += e.at("event") == "forwarded" ? 1 : 0;
    }
    return n;
  }

  int block_between_nats(bool on) {
    if (!on) return lab_.exec(srv_, "nft delete table inet twblock");
    return nft(srv_, "block",
               "table inet twblock {\n chain between {\n  type filter hook forward priority 0;\n"
               "  ip saddr 10.9.1.0/24 ip daddr 10.9.2.0/24 drop\n"
               "  ip saddr 10.9.2.0/24 ip daddr 10.9.1.0/24 drop\n }\n}\n");
  }

  std::string logs() const {
    return fmt::format("--- a ---\n{}\n--- b ---\n{}", read_file(a_.log), read_file(b_.log));
  }

  tarnwick_test::NetnsLab lab_;
  tarnwick_test::TempDir dir_;
  std::string srv_;
  Device a_, b_;
  tarnwick_test::TestCa ca_;
  tarnwick_test::TunnelLaunch launch_;
  std::unique_ptr<Child> probe_;
  std::unique_ptr<RelayServer> relay_;
  std::unique_ptr<CoordServer> server_;
};

TEST_F(IceNetns, BothNatsAreCrossedDirectlyAndTheRelayCarriesNothing) {
  // The listed addresses lead nowhere.
  EXPECT_NE(lab_.exec(a_.ns, "ping -c 1 -W 1 192.168.20.2 >/dev/null 2>&1"), 0);
  ASSERT_TRUE(wait_for_text(a_.log, nominated_line(b_), 1, 30s)) << logs();
  ASSERT_TRUE(wait_for_text(b_.log, nominated_line(a_), 1, 30s)) << logs();
  ASSERT_TRUE(tarnwick_test::ping_reachable(a_.ns, b_.mesh_ip)) << logs();
  ASSERT_TRUE(tarnwick_test::ping_reachable(b_.ns, a_.mesh_ip)) << logs();
  const int relayed = forwarded();
  Child server({"ip", "netns", "exec", b_.ns, "iperf3", "-s", "-1", "-B", b_.mesh_ip},
               dir_.path() / "iperf-server.log");
  bool listening = false;
  for (int i = 0; i < 100 && !listening; ++i) {
    listening = lab_.exec(b_.ns, "ss -Hltn sport = :5201 | grep -q 5201") == 0;
    if (!listening) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(listening);
  EXPECT_EQ(lab_.exec(a_.ns, fmt::format("iperf3 -c {} -t 10 > {} 2>&1", b_.mesh_ip,
                                         (dir_.path() / "iperf.log").string())),
            0)
      << read_file(dir_.path() / "iperf.log");
  EXPECT_EQ(forwarded(), relayed);
  for (const Device* d : {&a_, &b_})
    EXPECT_EQ(count_in_file(d->log, "falling back to the relay"), 0);
}

TEST_F(IceNetns, BlockedBetweenTheNatsBothFallBackToTheRelayAndReturn) {
  ASSERT_TRUE(wait_for_text(a_.log, nominated_line(b_), 1, 30s)) << logs();
  ASSERT_TRUE(tarnwick_test::ping_reachable(a_.ns, b_.mesh_ip)) << logs();
  ASSERT_EQ(block_between_nats(true), 0);
  for (const Device* d : {&a_, &b_})
    ASSERT_TRUE(wait_for_text(d->log, "s - falling back to the relay", 1, 60s)) << logs();
  EXPECT_TRUE(tarnwick_test::ping_reachable(a_.ns, b_.mesh_ip)) << logs();
  EXPECT_TRUE(tarnwick_test::ping_reachable(b_.ns, a_.mesh_ip)) << logs();
  ASSERT_EQ(block_between_nats(false), 0);
  for (const Device* d : {&a_, &b_}) {
    EXPECT_TRUE(wait_for_text(d->log, "has a direct path again - leaving the relay", 1, 60s))
        << logs();
  }
  EXPECT_TRUE(tarnwick_test::ping_reachable(a_.ns, b_.mesh_ip)) << logs();
  const int relayed = forwarded();
  EXPECT_TRUE(tarnwick_test::ping_reachable(a_.ns, b_.mesh_ip)) << logs();
  EXPECT_EQ(forwarded(), relayed);
}

TEST_F(IceNetns, AChangedNatMappingIsFoundAgainWithoutARestart) {
  ASSERT_TRUE(wait_for_text(a_.log, nominated_line(b_), 1, 30s)) << logs();
  ASSERT_TRUE(tarnwick_test::ping_reachable(a_.ns, b_.mesh_ip)) << logs();
  // natA comes back with another outside address and forgets every mapping.
  ASSERT_EQ(set_nat(a_.nat, "na-s", "snat to 10.9.1.3"), 0);
  ASSERT_EQ(lab_.exec(a_.nat, "conntrack -F >/dev/null 2>&1"), 0);
  EXPECT_TRUE(wait_for_text(
      b_.log, fmt::format("[tarnwick] ice: peer {}... nominated 10.9.1.3:", a_.short_key()), 1,
      120s))
      << logs();
  EXPECT_TRUE(tarnwick_test::ping_reachable(a_.ns, b_.mesh_ip)) << logs();
  for (const Device* d : {&a_, &b_})
    EXPECT_EQ(count_in_file(d->log, "tarnwick-tunnel: running on "), 1);
}

TEST_F(IceNetns, ARouteThatCoversTheNominatedAddressRefusesThePath) {
  ASSERT_TRUE(wait_for_text(a_.log, nominated_line(b_), 1, 30s)) << logs();
  // b now advertises the network its NAT's outside address lies in.
  b_.advertised = {"10.9.2.0/24"};
  server_->push_text(a_.name, json::serialize(list_for(a_)));
  EXPECT_TRUE(wait_for_text(
      a_.log, fmt::format("[tarnwick] ice: peer {}... path 10.9.2.2:", b_.short_key()), 1, 30s))
      << logs();
  EXPECT_TRUE(wait_for_text(
      a_.log, "is now inside a route this device accepted - refused, ICE keeps looking", 1, 5s));
  // ICE keeps looking, and while nothing else works the peer goes to the relay.
  EXPECT_TRUE(wait_for_text(a_.log, "s - falling back to the relay", 1, 60s)) << logs();
  EXPECT_EQ(count_in_file(a_.log, nominated_line(b_)), 1);
}

}  // namespace
