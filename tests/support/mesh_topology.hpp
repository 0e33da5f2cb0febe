// The namespaces of a two-device mesh test: a server namespace holding the doubles' address,
// and one namespace per device, each linked to the server namespace only.
//
//   a (10.9.1.2) ---- 10.9.1.0/24 ---- srv (10.9.0.1) ---- 10.9.2.0/24 ---- b (10.9.2.2)
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/app_settings.hpp"
#include "support/coord_server.hpp"
#include "support/mesh_device.hpp"
#include "support/netns_lab.hpp"
#include "support/relay_server.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick_test {

struct MeshTopology {
  static constexpr const char* kServerAddress = "10.9.0.1";

  NetnsLab lab;
  TempDir dir;
  std::string srv, a, b;
  TestCa ca;  // a certificate for kServerAddress

  // Makes the three namespaces, their links and routes, and the TLS files.
  ::testing::AssertionResult build();

  // A double of either kind in srv, on kServerAddress, serving TLS with `ca`.
  CoordServer::Options coord_options(std::string devices_json, int port) const;
  RelayServer::Options relay_options(std::string devices_json) const;

  // How the devices' tunnels start against a coordination double on `port`.
  TunnelLaunch launch(const std::string& tool, int port,
                      const tarnwick_core::AppSettings& settings = {}) const;

  // The server's NAT probe service in srv on kServerAddress, as the double `script`
  // (doubles/probe_responder.py): answered at once, a tunnel's start goes on instead of
  // waiting out the probe's three attempts (6 s).
  ::testing::AssertionResult answer_probes(const std::string& script);
  std::unique_ptr<Child> probe;  // stopped before the namespaces go
};

}  // namespace tarnwick_test
