/*
 * Builds the three namespaces and fills in the options with which the server doubles and the
 * tunnels agree on address, certificate and folder. build() has to succeed first, because the
 * other methods read the srv and ca it sets.
 */
#include "support/mesh_topology.hpp"

#include <utility>

#include <fmt/format.h>

namespace tarnwick_test {

::testing::AssertionResult MeshTopology::build() {
  srv = lab.add();
  a = lab.add();
  b = lab.add();
  if (srv.empty() || a.empty() || b.empty())
    return ::testing::AssertionFailure() << "cannot make the namespaces";
  if (!lab.link(srv, "s-a", "10.9.1.1/24", a, "a-s", "10.9.1.2/24") ||
      !lab.link(srv, "s-b", "10.9.2.1/24", b, "b-s", "10.9.2.2/24"))
    return ::testing::AssertionFailure() << "cannot link the namespaces";
  // The address sits on the loopback device of srv, so it belongs to neither link and both devices
  // use the same one. Each device gets a route to this single address through its own link; no
  // route to the other device's network is added here.
  if (lab.exec(srv, fmt::format("ip addr add {}/32 dev lo", kServerAddress)) != 0 ||
      lab.exec(a, fmt::format("ip route add {}/32 via 10.9.1.1", kServerAddress)) != 0 ||
      lab.exec(b, fmt::format("ip route add {}/32 via 10.9.2.1", kServerAddress)) != 0)
    return ::testing::AssertionFailure() << "cannot route to the server address";
  // The tunnels connect to the address itself, so the certificate must name it.
  ca = make_test_ca((dir.path() / "tls").string(), {kServerAddress});
  return ::testing::AssertionSuccess();
}

CoordServer::Options MeshTopology::coord_options(std::string devices_json, int port) const {
  CoordServer::Options options;
  options.devices_json = std::move(devices_json);
  options.work_dir = dir.path().string();
  options.netns = srv;
  options.host = kServerAddress;
  // The coordination double's port is the caller's choice because launch() must be given the same
  // one; relay_options() leaves the port at its default.
  options.port = port;
  options.cert_file = ca.cert_file;
  options.key_file = ca.key_file;
  return options;
}

RelayServer::Options MeshTopology::relay_options(std::string devices_json) const {
  RelayServer::Options options;
  options.devices_json = std::move(devices_json);
  options.work_dir = dir.path().string();
  options.netns = srv;
  options.host = kServerAddress;
  options.cert_file = ca.cert_file;
  options.key_file = ca.key_file;
  return options;
}

TunnelLaunch MeshTopology::launch(const std::string& tool, int port,
                                  const tarnwick_core::AppSettings& settings) const {
  // Filled in by position, in the order of TunnelLaunch's fields; threads is left out and stays 0.
  return {tool, dir.path(), fmt::format("https://{}:{}", kServerAddress, port), ca.ca_file,
          settings};
}

::testing::AssertionResult MeshTopology::answer_probes(const std::string& script) {
  probe = start_probe_responder(script, srv, kServerAddress, 8788, dir.path() / "probe.log");
  if (!probe) return ::testing::AssertionFailure() << "the probe responder did not start";
  return ::testing::AssertionSuccess();
}

}  // namespace tarnwick_test
