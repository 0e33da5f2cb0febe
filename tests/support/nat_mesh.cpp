/*
 * Puts each of two devices behind a NAT namespace of its own, with both NATs joined by the server
 * namespace, and runs the probe, relay and coordination doubles there. build() comes first, then
 * start_tunnels(), which needs the certificate and servers build() made. set_nat() and
 * block_between_nats() change which paths work between the devices, while nominated_line() and
 * relay_forwarded() help a test tell which path was used.
 */
#include "support/nat_mesh.hpp"

#include <ctime>
#include <fstream>
#include <tuple>

#include <fmt/format.h>
#include <boost/json.hpp>

namespace tarnwick_test {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kServerAddress = "10.9.0.1";
constexpr int kServerPort = 44320;

json::object peer_entry(const NatDevice& d) {
  json::array routes;
  // Advertised networks are listed as plain routes, not exit nodes.
  for (const auto& cidr : d.advertised) routes.push_back({{"cidr", cidr}, {"is_exit_node", false}});
  return {{"public_key_b64", d.keys.pub}, {"device_name", d.name},
          {"tunnel_ip", d.mesh_ip},       {"lan_endpoint", d.private_endpoint},
          {"port_rules", json::array{}},  {"advertised_routes", std::move(routes)}};
}

}  // namespace

NatMesh::NatMesh(std::string tunnel_tool, std::string probe_responder, std::filesystem::path dir)
    : tool_(std::move(tunnel_tool)),
      probe_script_(std::move(probe_responder)),
      dir_(std::move(dir)) {
  a.name = "a";
  a.mesh_ip = "10.77.0.1";
  a.listen_port = 51841;
  a.private_endpoint = "192.168.10.2:51841";
  a.nat_address = "10.9.1.2";
  a.outside_interface = "na-s";
  a.relay_token = std::string(64, 'a');
  b.name = "b";
  b.mesh_ip = "10.77.0.2";
  b.listen_port = 51842;
  b.private_endpoint = "192.168.20.2:51842";
  b.nat_address = "10.9.2.2";
  b.outside_interface = "nb-s";
  b.relay_token = std::string(64, 'b');
}

NatMesh::~NatMesh() {
  stop();
}

// Tunnels end first, while the servers they talk to still run. A failed stop is recorded without
// leaving the loop, so the second device is stopped too. Calling this before the destructor does
// is harmless, as everything stopped is already reset.
void NatMesh::stop() {
  for (NatDevice* d : {&a, &b}) {
    if (d->tunnel) {
      EXPECT_TRUE(stop_mesh_tunnel(*d));
    }
  }
  server.reset();
  relay.reset();
  probe_.reset();
}

int NatMesh::nft(const std::string& ns, const std::string& name, const std::string& ruleset) {
  const auto file = dir_ / (name + ".nft");
  // The stream closes here, so nft reads a complete file.
  std::ofstream(file) << ruleset;
  return lab.exec(ns, "nft -f " + file.string());
}

// Dropping unasked-for datagrams from outside before their connection is confirmed keeps them
// from taking the port an inside address maps to, so a mapping depends only on the inside
// address (endpoint-independent), as hole punching expects.
int NatMesh::set_nat(NatDevice& device, const std::string& action) {
  (void)lab.exec(device.nat, "nft delete table ip twnat 2>/dev/null");
  // The old table goes first because nft -f adds rules to a table that exists; on the first call
  // there is none, and that error is ignored. The action stands before the general masquerade, so
  // an action that matches only some traffic leaves the rest to it.
  return nft(device.nat, device.nat + "-nat",
             fmt::format("table ip twnat {{\n"
                         " chain post {{\n  type nat hook postrouting priority 100;\n"
                         "  oifname \"{0}\" {1}\n"
                         "  oifname \"{0}\" masquerade\n }}\n"
                         " chain in {{\n  type filter hook input priority 0;\n"
                         "  iifname \"{0}\" ct state new drop\n }}\n"
                         " chain through {{\n  type filter hook forward priority 0;\n"
                         "  iifname \"{0}\" ct state new drop\n }}\n"
                         "}}\n",
                         device.outside_interface, action));
}

int NatMesh::block_between_nats(bool on) {
  if (!on) return lab.exec(srv, "nft delete table inet twblock");
  // Traffic between the NATs is forwarded by srv and meets this chain. Traffic to the server
  // address is delivered locally and does not, so the relay stays reachable while the direct path
  // is cut. The /24 ranges also cover natA's second address, 10.9.1.3.
  return nft(srv, "block",
             "table inet twblock {\n chain between {\n  type filter hook forward priority 0;\n"
             "  ip saddr 10.9.1.0/24 ip daddr 10.9.2.0/24 drop\n"
             "  ip saddr 10.9.2.0/24 ip daddr 10.9.1.0/24 drop\n }\n}\n");
}

::testing::AssertionResult NatMesh::build() {
  srv = lab.add();
  a.ns = lab.add();
  b.ns = lab.add();
  a.nat = lab.add();
  b.nat = lab.add();
  for (const std::string* ns : {&srv, &a.ns, &b.ns, &a.nat, &b.nat}) {
    if (ns->empty()) return ::testing::AssertionFailure() << "could not make a namespace";
  }
  const bool linked =
      lab.link(srv, "s-na", "10.9.1.1/24", a.nat, "na-s", "10.9.1.2/24") &&
      lab.link(srv, "s-nb", "10.9.2.1/24", b.nat, "nb-s", "10.9.2.2/24") &&
      lab.link(a.nat, "na-a", "192.168.10.1/24", a.ns, "a-na", "192.168.10.2/24") &&
      lab.link(b.nat, "nb-b", "192.168.20.1/24", b.ns, "b-nb", "192.168.20.2/24") &&
      lab.exec(srv, fmt::format("ip addr add {}/32 dev lo && sysctl -qw net.ipv4.ip_forward=1",
                                kServerAddress)) == 0 &&
      // A second outside address on natA, for a mapping that changes.
      lab.exec(a.nat, "ip addr add 10.9.1.3/24 dev na-s") == 0;
  if (!linked) return ::testing::AssertionFailure() << "could not link the namespaces";
  // The uplink is srv's end of the outer link, the gateway the NAT's end of the inner one.
  for (const auto& [device, uplink, gateway] :
       {std::tuple{&a, "10.9.1.1", "192.168.10.1"}, std::tuple{&b, "10.9.2.1", "192.168.20.1"}}) {
    if (lab.exec(device->nat,
                 fmt::format("sysctl -qw net.ipv4.ip_forward=1 && ip route add default via {}",
                             uplink)) != 0 ||
        set_nat(*device, "masquerade") != 0 ||
        lab.exec(device->ns, fmt::format("ip route add default via {}", gateway)) != 0)
      return ::testing::AssertionFailure() << "could not set up the NAT of " << device->name;
  }

  ca_ = make_test_ca((dir_ / "tls").string(), {kServerAddress});
  probe_ = start_probe_responder(probe_script_, srv, kServerAddress, 8788, dir_ / "probe.log");
  if (!probe_) return ::testing::AssertionFailure() << "the probe responder did not start";

  json::array relay_devices;
  for (const NatDevice* d : {&a, &b}) {
    relay_devices.push_back(
        {{"name", d->name}, {"token", d->relay_token}, {"public_key_b64", d->keys.pub}});
  }
  RelayServer::Options relay_options;
  relay_options.devices_json = json::serialize(relay_devices);
  relay_options.work_dir = dir_.string();
  relay_options.netns = srv;
  relay_options.host = kServerAddress;
  relay_options.cert_file = ca_.cert_file;
  relay_options.key_file = ca_.key_file;
  // Made before the coordination server, whose grants carry the relay's URL.
  relay = std::make_unique<RelayServer>(relay_options);

  json::array devices;
  for (const NatDevice* d : {&a, &b}) {
    // The same token is registered with the relay above, so the grant matches what the relay
    // expects. It runs out an hour (3600 s) from now.
    json::object grant{{"type", "relay_info"},
                       {"url", relay->url()},
                       {"token_hex", d->relay_token},
                       {"expires_at", static_cast<std::int64_t>(std::time(nullptr)) + 3600}};
    // Without list_on_hello a device gets only the relay grant when it connects. The flag and the
    // advertised routes are read here, so a test sets them before build().
    devices.push_back(
        {{"name", d->name},
         {"token", d->token()},
         {"public_key_b64", d->keys.pub},
         {"on_hello", d->list_on_hello ? json::array{grant, list_for(*d)} : json::array{grant}}});
  }
  CoordServer::Options options;
  options.devices_json = json::serialize(devices);
  options.work_dir = dir_.string();
  options.netns = srv;
  options.host = kServerAddress;
  options.port = kServerPort;
  options.cert_file = ca_.cert_file;
  options.key_file = ca_.key_file;
  server = std::make_unique<CoordServer>(options);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult NatMesh::start_tunnels() {
  const TunnelLaunch launch{
      tool_, dir_, fmt::format("https://{}:{}", kServerAddress, kServerPort), ca_.ca_file, {}};
  // One after the other: each start waits for its tunnel to run, and the first failure is returned
  // without starting the next.
  for (NatDevice* d : {&a, &b}) {
    auto started = start_mesh_tunnel(*d, launch);
    if (!started) return started;
  }
  return ::testing::AssertionSuccess();
}

json::object NatMesh::list_for(const NatDevice& device) const {
  // Compared by address, so the argument must be a or b itself. A copy of a would be taken for b,
  // and the list would hold a twice.
  const NatDevice& other = &device == &a ? b : a;
  return {{"type", "peer_list"}, {"peers", json::array{peer_entry(device), peer_entry(other)}}};
}

std::string NatMesh::nominated_line(const NatDevice& other) const {
  return fmt::format("[tarnwick] ice: peer {}... nominated {}:", other.short_key(),
                     other.nat_address);
}

// Adds up the forwarded events of both devices, so traffic in either direction counts. The relay
// must still be there: after stop() it is gone.
int NatMesh::relay_forwarded() {
  int n = 0;
  for (const NatDevice* d : {&a, &b}) {
    const json::value events = relay->events(d->name);
    for (const auto& e : events.as_array()) n += e.at("event") == "forwarded" ? 1 : 0;
  }
  return n;
}

std::string NatMesh::logs() const {
  return fmt::format("--- a ---\n{}\n--- b ---\n{}", read_file(a.log), read_file(b.log));
}

}  // namespace tarnwick_test
