// Two whole tunnels (tarnwick-tunnel), each behind a NAT namespace of its own (nftables,
// endpoint-independent mapping, nothing in that no one inside asked for), with the
// coordination double, the relay double and the NAT probe responder in a namespace between the
// two NATs. The server lists each device only at its private address, which the other cannot
// reach: a direct path can only come from ICE.
//
//   a 192.168.10.2 -- natA (10.9.1.2, .3) --.                 .-- natB (10.9.2.2) -- b 192.168.20.2
//                                            srv (10.9.0.1) --'
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "support/coord_server.hpp"
#include "support/mesh_device.hpp"
#include "support/netns_lab.hpp"
#include "support/relay_server.hpp"

namespace tarnwick_test {

struct NatDevice : MeshDevice {
  std::string nat;
  std::string outside_interface;
  std::string private_endpoint;
  std::string nat_address;  // the NAT's outside address the other side sees
  std::string relay_token;
  std::vector<std::string> advertised;
  // Whether the server sends the peer list as soon as the device says hello; without it the
  // test pushes it.
  bool list_on_hello = true;
  std::string short_key() const { return keys.pub.substr(0, 12); }
};

class NatMesh {
 public:
  // `tunnel_tool`: the tarnwick-tunnel binary; `probe_responder`: the probe double's script.
  NatMesh(std::string tunnel_tool, std::string probe_responder, std::filesystem::path dir);
  ~NatMesh();
  NatMesh(const NatMesh&) = delete;
  NatMesh& operator=(const NatMesh&) = delete;

  // Namespaces, NATs, doubles; then both tunnels.
  ::testing::AssertionResult build();
  ::testing::AssertionResult start_tunnels();
  void stop();

  // The NAT's first rule on the way out (e.g. "masquerade", "meta l4proto udp snat to A");
  // whatever it leaves is masqueraded.
  int set_nat(NatDevice& device, const std::string& action);
  // Drops every datagram between the two NATs (or lets them through again).
  int block_between_nats(bool on);
  // Datagrams the relay carried, from both devices.
  int relay_forwarded();
  // The peer list the server sends `device` (both devices, with their advertised routes).
  boost::json::object list_for(const NatDevice& device) const;
  // "[tarnwick] ice: peer {other}... nominated {other's NAT address}:" as a prefix.
  std::string nominated_line(const NatDevice& other) const;
  std::string logs() const;

  NetnsLab lab;
  std::string srv;
  NatDevice a, b;
  std::unique_ptr<CoordServer> server;
  std::unique_ptr<RelayServer> relay;

 private:
  int nft(const std::string& ns, const std::string& name, const std::string& ruleset);

  std::string tool_, probe_script_;
  std::filesystem::path dir_;
  TestCa ca_;
  std::unique_ptr<Child> probe_;
};

}  // namespace tarnwick_test
