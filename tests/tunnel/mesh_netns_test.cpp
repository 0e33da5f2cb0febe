// The mesh end to end: two whole tunnels (tarnwick-tunnel, each in a network namespace of its
// own) with device tokens, and the coordination double in a third namespace serving TLS with a
// test CA. The double hands each device its peer list on hello; the tests then change the lists,
// revoke a device, and kill and restart the server, and look at what the hosts do: pings and a
// TCP transfer over the mesh addresses, OS routes for advertised networks, reconnects.
//
//   namespace a (192.168.77.1) ---- LAN ---- namespace b (192.168.77.2)
//          \ 10.9.1.0/24                            / 10.9.2.0/24
//           '------ namespace srv: 10.9.0.1 --------'

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "config/app_settings.hpp"
#include "support/coord_server.hpp"
#include "support/mesh_device.hpp"
#include "support/mesh_topology.hpp"
#include "support/netns.hpp"

#ifndef TARNWICK_TUNNEL
#error "TARNWICK_TUNNEL must name the tarnwick-tunnel tool"
#endif
#ifndef TARNWICK_DNS_UPSTREAM
#error "TARNWICK_DNS_UPSTREAM must name the upstream DNS double"
#endif
#ifndef TARNWICK_PROBE_RESPONDER
#error "TARNWICK_PROBE_RESPONDER must name the probe responder double"
#endif

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick_test::Child;
using tarnwick_test::CoordServer;
using tarnwick_test::read_file;
using tarnwick_test::sh;
using tarnwick_test::wait_for_text;

constexpr int kServerPort = 44300;
constexpr const char* kAdvertised = "10.200.0.0/24";

// A device with the address the other one reaches it at on their LAN.
struct Device : tarnwick_test::MeshDevice {
  std::string lan_endpoint;
};

// One peer entry as the server writes it; `routes` are the networks the peer advertises.
json::object peer_entry(const Device& d, const std::vector<std::string>& routes = {}) {
  json::array advertised;
  for (const auto& cidr : routes) advertised.push_back({{"cidr", cidr}, {"is_exit_node", false}});
  return {{"public_key_b64", d.keys.pub}, {"device_name", d.name},
          {"tunnel_ip", d.mesh_ip},       {"lan_endpoint", d.lan_endpoint},
          {"port_rules", json::array{}},  {"advertised_routes", std::move(advertised)}};
}

json::object peer_list(std::vector<json::object> peers) {
  json::array list;
  for (auto& p : peers) list.push_back(std::move(p));
  return {{"type", "peer_list"}, {"peers", std::move(list)}};
}

class MeshNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_NETNS();
    ASSERT_TRUE(net_.build());
    a_.ns = net_.a;
    b_.ns = net_.b;
    ASSERT_TRUE(lab_.link(a_.ns, "a-lan", "192.168.77.1/24", b_.ns, "b-lan", "192.168.77.2/24"));
    // b's uplink: c, its default gateway, which knows no way back to the mesh.
    c_ = lab_.add();
    ASSERT_FALSE(c_.empty());
    ASSERT_TRUE(lab_.link(b_.ns, "b-c", "10.60.0.1/24", c_, "c-b", "10.60.0.2/24"));
    ASSERT_EQ(lab_.exec(b_.ns, "ip route add default via 10.60.0.2"), 0);
    // The network b advertises: an address of its own behind it, made before the tunnel
    // starts so the network watcher has nothing to react to.
    ASSERT_EQ(lab_.exec(b_.ns,
                        "ip link add adv0 type veth peer name adv1 && ip addr add 10.200.0.1/24 "
                        "dev adv0 && ip link set adv0 up && ip link set adv1 up"),
              0);

    a_.name = "a";
    a_.mesh_ip = "10.77.0.1";
    a_.listen_port = 51821;
    a_.lan_endpoint = "192.168.77.1:51821";
    b_.name = "b";
    b_.mesh_ip = "10.77.0.2";
    b_.listen_port = 51822;
    b_.lan_endpoint = "192.168.77.2:51822";
    on_hello_["a"] = peer_list({peer_entry(a_), peer_entry(b_)});
    on_hello_["b"] = peer_list({peer_entry(b_), peer_entry(a_)});
    start_server();
    ASSERT_TRUE(net_.answer_probes(TARNWICK_PROBE_RESPONDER));
    launch_ = net_.launch(TARNWICK_TUNNEL, kServerPort);
    for (Device* d : {&a_, &b_}) ASSERT_TRUE(start_mesh_tunnel(*d, launch_));
    ASSERT_TRUE(server_->wait_event("a", "connected", 1, 60).is_object());
    ASSERT_TRUE(server_->wait_event("b", "connected", 1, 60).is_object());
    ASSERT_TRUE(reachable(a_, b_)) << logs();
    ASSERT_TRUE(reachable(b_, a_)) << logs();
  }

  void TearDown() override {
    // A stop request ends each tunnel cleanly (and, in the sanitizer build, without a report).
    for (Device* d : {&a_, &b_}) EXPECT_TRUE(stop_mesh_tunnel(*d));
    server_.reset();
  }

  // Both devices, each with the list that makes the other its peer, sent on every hello.
  json::value devices_json() const {
    json::array devices;
    for (const Device* d : {&a_, &b_}) {
      devices.push_back({{"name", d->name},
                         {"token", d->token()},
                         {"public_key_b64", d->keys.pub},
                         {"on_hello", json::array{on_hello_.at(d->name)}}});
    }
    return devices;
  }

  void start_server() {
    server_ = std::make_unique<CoordServer>(
        net_.coord_options(json::serialize(devices_json()), kServerPort));
  }

  // Makes `list` the device's list: pushed now and handed out on its next hellos.
  void set_list(const Device& d, const json::object& list) {
    on_hello_[d.name] = list;
    ASSERT_EQ(server_->post("/control/on_hello", {{"device", d.name}, {"pushes", {list}}}).status,
              200);
    ASSERT_EQ(server_->post("/control/push", {{"device", d.name}, {"json", list}}).status, 200);
  }

  // An iperf3 TCP run from `client` to `server`'s mesh address with `args`, ended after 40 s
  // when it has not finished (a stalled transfer never ends by itself): "rc=N" and its output.
  std::string iperf(const Device& client, const Device& server, const std::string& args) {
    const fs::path server_log = dir_.path() / "iperf-server.log";
    Child listener({"ip", "netns", "exec", server.ns, "iperf3", "-s", "-1", "-B", server.mesh_ip},
                   server_log);
    bool listening = false;
    for (int i = 0; i < 100 && !listening; ++i) {
      listening =
          sh(fmt::format("ip netns exec {} ss -Hltn sport = :5201 | grep -q 5201", server.ns)) == 0;
      if (!listening) std::this_thread::sleep_for(50ms);
    }
    if (!listening) return "iperf3 server did not listen: " + read_file(server_log);
    const fs::path out = dir_.path() / "iperf.out";
    const int rc = sh(fmt::format("ip netns exec {} timeout 40 iperf3 -c {} {} > {} 2>&1",
                                  client.ns, server.mesh_ip, args, out.string()));
    if (rc == 0 && listener.wait() != 0) return "iperf3 server failed: " + read_file(server_log);
    return fmt::format("rc={}\n{}", rc, read_file(out));
  }

  bool reachable(const Device& from, const std::string& address) {
    return tarnwick_test::ping_reachable(from.ns, address);
  }
  bool reachable(const Device& from, const Device& to) { return reachable(from, to.mesh_ip); }
  // None of three pings answered.
  bool unreachable(const Device& from, const std::string& address) {
    return sh(fmt::format("ip netns exec {} ping -c 3 -i 0.3 -W 1 {} >/dev/null 2>&1", from.ns,
                          address)) != 0;
  }

  // The OS route for `cidr` in the device's namespace, as `ip route` prints it ("" for none).
  std::string os_route(const Device& d, const std::string& cidr) {
    const fs::path out = dir_.path() / "route.out";
    sh(fmt::format("ip -n {} route show {} > {} 2>&1", d.ns, cidr, out.string()));
    return read_file(out);
  }
  bool wait_route(const Device& d, const std::string& cidr, bool present) {
    for (int i = 0; i < 200; ++i) {
      const std::string route = os_route(d, cidr);
      const bool via_tunnel = route.find("dev " + d.interface_name) != std::string::npos;
      if (via_tunnel == present && (present || route.empty())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string ip_forward(const Device& d) {
    const fs::path out = dir_.path() / "forward.out";
    sh(fmt::format("ip netns exec {} cat /proc/sys/net/ipv4/ip_forward > {}", d.ns, out.string()));
    return read_file(out);
  }

  // The device's own table, named after its tunnel device.
  bool has_nat_table(const Device& d) {
    return sh(fmt::format("ip netns exec {} nft list table ip tarnwick_{} >/dev/null 2>&1", d.ns,
                          d.interface_name)) == 0;
  }

  std::string logs() const {
    return fmt::format("--- a ---\n{}\n--- b ---\n{}", read_file(a_.log), read_file(b_.log));
  }

  tarnwick_test::MeshTopology net_;
  tarnwick_test::NetnsLab& lab_ = net_.lab;
  tarnwick_test::TempDir& dir_ = net_.dir;
  std::string c_;
  Device a_, b_;
  tarnwick_test::TunnelLaunch launch_;
  std::map<std::string, json::object> on_hello_;
  std::unique_ptr<CoordServer> server_;
};

TEST_F(MeshNetns, PushedPeersCarryPingAndTcp) {
  const std::string out = iperf(a_, b_, "-t 10");
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out << logs();
  EXPECT_NE(out.find("receiver"), std::string::npos) << out;
}

// Links of 1400 bytes, as some clouds and tunnelled lines give: a full datagram of the tunnel
// (1480 bytes) no longer fits one, and the tunnel must still carry a transfer both ways.
TEST_F(MeshNetns, LinksOf1400BytesCarryTcpBothWays) {
  for (const auto& [ns, links] : {std::pair{a_.ns, "a-lan a-s"}, std::pair{b_.ns, "b-lan b-s"},
                                  std::pair{net_.srv, "s-a s-b"}}) {
    ASSERT_EQ(lab_.exec(ns, fmt::format("for l in {}; do ip link set $l mtu 1400; done", links)),
              0);
  }
  const std::string forward = iperf(a_, b_, "-n 50M");
  EXPECT_NE(forward.find("rc=0"), std::string::npos) << forward << logs();
  const std::string reverse = iperf(a_, b_, "-n 50M -R");
  EXPECT_NE(reverse.find("rc=0"), std::string::npos) << reverse << logs();
  for (const Device* d : {&a_, &b_}) {
    EXPECT_EQ(tarnwick_test::count_in_file(d->log, "[tarnwick] failed to send to"), 0) << logs();
    EXPECT_GE(tarnwick_test::count_in_file(d->log, "carries 1400 bytes"), 1) << logs();
  }
}

TEST_F(MeshNetns, PostureQueryIsAnsweredWithTheProgramsThatRun) {
  // Every connection starts with a report; a query is answered at once.
  const json::value first = server_->wait_frame("a", "posture_report");
  EXPECT_EQ(json::parse(first.at("text").as_string()).at("running"), json::array{});
  const std::string tool = fs::canonical(TARNWICK_TUNNEL).string();
  const json::array asked{"/nonexistent/program", tool};
  ASSERT_EQ(
      server_
          ->post("/control/push",
                 {{"device", "a"}, {"kind", "posture_query"}, {"args", {{"process_paths", asked}}}})
          .status,
      200);
  const json::value answer = server_->wait_frame("a", "posture_report", 2);
  const json::value report = json::parse(answer.at("text").as_string());
  EXPECT_EQ(report.at("os"), "linux");
  EXPECT_EQ(report.at("running"), (json::array{tool}));
}

TEST_F(MeshNetns, PushedDnsConfigurationRoutesItsDomainsToTheTunnel) {
  const fs::path dir = tarnwick_test::resolver_dir(launch_, a_);
  const std::string own =
      "# managed by Tarnwick - removed when the tunnel stops\nnameserver " + a_.mesh_ip + "\n";
  // The files are synced by a task of their own, which may still be at work when the server
  // has seen the connect.
  for (int i = 0; i < 200 && read_file(dir / "mesh").empty(); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read_file(dir / "mesh"), own);
  // A file of the same name that is not ours stays as it is.
  std::ofstream(dir / "corp.example") << "nameserver 192.0.2.53\n";
  const json::object dns{
      {"records", json::array{{{"name", "NAS.Home."}, {"address", "10.77.0.2"}}}},
      {"nameservers", json::array{{{"servers", json::array{"10.77.0.2"}},
                                   {"domains", json::array{"Lab.Example", "corp.example"}}}}}};
  ASSERT_EQ(server_->post("/control/push", {{"device", "a"}, {"kind", "dns_config"}, {"args", dns}})
                .status,
            200);
  ASSERT_TRUE(wait_for_text(
      a_.log,
      fmt::format("[tarnwick] {}: mesh, lab.example, nas.home -> {}", dir.string(), a_.mesh_ip), 1,
      10s))
      << read_file(a_.log);
  EXPECT_EQ(read_file(dir / "lab.example"), own);
  EXPECT_EQ(read_file(dir / "nas.home"), own);
  EXPECT_EQ(read_file(dir / "corp.example"), "nameserver 192.0.2.53\n");
  EXPECT_NE(read_file(a_.log).find("corp.example exists and is not Tarnwick's - leaving it; "
                                   "corp.example is not routed to the mesh"),
            std::string::npos);

  // The stop removes our files and only ours.
  EXPECT_TRUE(stop_mesh_tunnel(a_));
  EXPECT_FALSE(fs::exists(dir / "mesh"));
  EXPECT_FALSE(fs::exists(dir / "lab.example"));
  EXPECT_FALSE(fs::exists(dir / "nas.home"));
  EXPECT_TRUE(fs::exists(dir / "corp.example"));
}

// The resolver on a's tunnel address answers the mesh only. b asks through the tunnel and is
// answered, a forwarded name included; the server's namespace, a neighbour on a's network that
// routes to the tunnel address, gets no answer, nothing is forwarded for it, and its flood
// costs a line a minute.
TEST_F(MeshNetns, TheResolverAnswersPeersAndNotANeighbourOutsideTheMesh) {
  const fs::path upstream_log = dir_.path() / "upstream.log";
  Child upstream({"ip", "netns", "exec", net_.srv, "/usr/bin/python3", TARNWICK_DNS_UPSTREAM,
                  tarnwick_test::MeshTopology::kServerAddress},
                 upstream_log);
  ASSERT_TRUE(wait_for_text(upstream_log, "listening", 1, 20s));
  const json::object dns{
      {"nameservers",
       json::array{{{"servers", json::array{tarnwick_test::MeshTopology::kServerAddress}},
                    {"domains", json::array{"fwd.test"}}}}}};
  ASSERT_EQ(server_->post("/control/push", {{"device", "a"}, {"kind", "dns_config"}, {"args", dns}})
                .status,
            200);
  // The pushed domain has reached the resolver once its file is written.
  ASSERT_TRUE(wait_for_text(a_.log, "fwd.test", 1, 10s)) << read_file(a_.log);
  const auto dig = [&](const std::string& ns, const std::string& name) {
    const fs::path out = dir_.path() / "dig.out";
    sh(fmt::format("ip netns exec {} dig @{} +tries=1 +time=2 +noedns {} A > {} 2>&1", ns,
                   a_.mesh_ip, name, out.string()));
    return read_file(out);
  };

  const std::string peer_mesh = dig(b_.ns, "b.mesh");
  EXPECT_NE(peer_mesh.find("status: NOERROR"), std::string::npos) << peer_mesh;
  EXPECT_NE(peer_mesh.find("10.77.0.2"), std::string::npos) << peer_mesh;
  const std::string peer_forward = dig(b_.ns, "good.fwd.test");
  EXPECT_NE(peer_forward.find("192.0.2.7"), std::string::npos) << peer_forward;
  EXPECT_EQ(tarnwick_test::count_in_file(upstream_log, "good "), 1);

  ASSERT_EQ(lab_.exec(net_.srv, fmt::format("ip route add {}/32 via 10.9.1.2", a_.mesh_ip)), 0);
  for (const char* name : {"a.mesh", "good.fwd.test"}) {
    const std::string out = dig(net_.srv, name);
    EXPECT_NE(out.find("timed out"), std::string::npos) << name << "\n" << out;
  }
  // A flood from the neighbour: still no answers, one line.
  sh(
      fmt::format("ip netns exec {} sh -c 'for i in $(seq 30); do dig @{} +tries=1 +time=1 "
                  "+noedns good.fwd.test A & done; wait' >/dev/null 2>&1",
                  net_.srv, a_.mesh_ip));
  EXPECT_EQ(tarnwick_test::count_in_file(upstream_log, "good "), 1) << read_file(upstream_log);
  EXPECT_EQ(tarnwick_test::count_in_file(a_.log,
                                         "[tarnwick] dns_resolver: ignoring queries from "
                                         "10.9.1.1:"),
            1)
      << read_file(a_.log);
  // The peer is still answered.
  EXPECT_NE(dig(b_.ns, "a.mesh").find("status: NOERROR"), std::string::npos);
}

TEST_F(MeshNetns, AdvertisedRouteFollowsTheListAndARemovedPeerIsUnreachable) {
  // b advertises a network of its own; a (accepting peer routes by default) routes it into
  // the tunnel, and b, seeing the route in its own entry, takes that traffic as its own.
  const auto advertise = [&] {
    set_list(a_, peer_list({peer_entry(a_), peer_entry(b_, {kAdvertised})}));
    set_list(b_, peer_list({peer_entry(b_, {kAdvertised}), peer_entry(a_)}));
  };
  advertise();
  ASSERT_TRUE(wait_route(a_, kAdvertised, true)) << os_route(a_, kAdvertised) << logs();
  EXPECT_TRUE(reachable(a_, "10.200.0.1")) << logs();

  // Withdrawn while b stays a peer: the route goes, b's mesh address still answers.
  set_list(a_, peer_list({peer_entry(a_), peer_entry(b_)}));
  EXPECT_TRUE(wait_route(a_, kAdvertised, false)) << os_route(a_, kAdvertised) << logs();
  EXPECT_TRUE(reachable(a_, b_)) << logs();

  // Advertised again, then b leaves a's list: its route goes with it and it is unreachable.
  advertise();
  ASSERT_TRUE(wait_route(a_, kAdvertised, true)) << logs();
  set_list(a_, peer_list({peer_entry(a_)}));
  EXPECT_TRUE(wait_route(a_, kAdvertised, false)) << os_route(a_, kAdvertised) << logs();
  EXPECT_TRUE(unreachable(a_, b_.mesh_ip)) << logs();
  EXPECT_TRUE(unreachable(a_, "10.200.0.1")) << logs();

  // Listed again: reachable again.
  set_list(a_, peer_list({peer_entry(a_), peer_entry(b_)}));
  EXPECT_TRUE(reachable(a_, b_)) << logs();
}

TEST_F(MeshNetns, RoutingPeerTranslatesMeshTrafficToItsUplink) {
  // b routes its uplink network for the mesh. Answers from c only come back because b
  // forwards a's packets with its own uplink address as their source.
  const std::string uplink_net = "10.60.0.0/24";
  const std::string enabled = fmt::format(
      "[tarnwick] enabled IPv4 forwarding (net.ipv4.ip_forward) + nftables NAT for {} via real "
      "uplink b-c (we flipped ip_forward: true)",
      b_.interface_name);
  const std::string disabled =
      fmt::format("[tarnwick] disabled IPv4 forwarding (net.ipv4.ip_forward) + nftables NAT for {}",
                  b_.interface_name);
  const auto route_uplink = [&] {
    set_list(a_, peer_list({peer_entry(a_), peer_entry(b_, {uplink_net})}));
    set_list(b_, peer_list({peer_entry(b_, {uplink_net}), peer_entry(a_)}));
  };
  route_uplink();
  ASSERT_TRUE(wait_for_text(b_.log, enabled, 1, 20s)) << read_file(b_.log);
  EXPECT_EQ(ip_forward(b_), "1\n");
  ASSERT_TRUE(wait_route(a_, uplink_net, true)) << logs();
  EXPECT_TRUE(reachable(a_, "10.60.0.2")) << logs();

  EXPECT_TRUE(has_nat_table(b_));

  // Withdrawn: translation off and forwarding back off, as b found it; the table goes too.
  set_list(b_, peer_list({peer_entry(b_), peer_entry(a_)}));
  ASSERT_TRUE(wait_for_text(b_.log, disabled, 1, 20s)) << read_file(b_.log);
  EXPECT_EQ(ip_forward(b_), "0\n");
  EXPECT_FALSE(has_nat_table(b_));
  EXPECT_TRUE(unreachable(a_, "10.60.0.2")) << logs();

  // Routing again, then the tunnel stops: the stop undoes it too.
  route_uplink();
  ASSERT_TRUE(wait_for_text(b_.log, enabled, 2, 20s)) << read_file(b_.log);
  EXPECT_TRUE(reachable(a_, "10.60.0.2")) << logs();
  EXPECT_TRUE(stop_mesh_tunnel(b_));
  EXPECT_EQ(tarnwick_test::count_in_file(b_.log, disabled), 2) << read_file(b_.log);
  EXPECT_EQ(ip_forward(b_), "0\n");
  EXPECT_FALSE(has_nat_table(b_));
}

TEST_F(MeshNetns, RevokedDeviceDropsEveryPeerAndDoesNotReconnect) {
  ASSERT_EQ(
      server_
          ->post("/control/push", {{"device", "b"}, {"kind", "revoked"}, {"args", json::object{}}})
          .status,
      200);
  ASSERT_TRUE(wait_for_text(b_.log, "this device has been REVOKED by the mesh admin", 1, 10s))
      << read_file(b_.log);
  EXPECT_TRUE(unreachable(b_, a_.mesh_ip)) << logs();
  // The first retry would come after a second; give it several.
  std::this_thread::sleep_for(5s);
  int attempts = 0;
  const json::value b_events = server_->events("b");
  for (const auto& event : b_events.as_array()) {
    if (event.at("event") == "attempt") ++attempts;
  }
  EXPECT_EQ(attempts, 1) << json::serialize(b_events);
  // a's channel is untouched.
  const json::value a_events = server_->events("a");
  for (const auto& event : a_events.as_array()) {
    EXPECT_NE(event.at("event"), "disconnected") << json::serialize(event);
  }
}

TEST_F(MeshNetns, ClientsReconnectAfterTheServerIsKilledAndTheMeshWorksAgain) {
  server_->kill();
  // Nothing answers for a few seconds: each device fails, waits and fails again.
  for (const Device* d : {&a_, &b_}) {
    EXPECT_TRUE(wait_for_text(d->log, "[tarnwick] config agent disconnected: ", 2, 20s))
        << read_file(d->log);
  }
  start_server();
  for (const Device* d : {&a_, &b_}) {
    EXPECT_TRUE(server_->wait_frame(d->name, "hello", 1, 60).is_object()) << read_file(d->log);
  }
  EXPECT_TRUE(reachable(a_, b_)) << logs();
  EXPECT_TRUE(reachable(b_, a_)) << logs();
  // The tunnel itself never restarted.
  for (const Device* d : {&a_, &b_}) {
    EXPECT_EQ(tarnwick_test::count_in_file(d->log, "tarnwick-tunnel: running on "), 1);
  }
}

}  // namespace
