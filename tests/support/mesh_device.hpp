// A device of a namespace test mesh: a whole tunnel (the tarnwick-tunnel tool) run in its own
// network namespace with a device token, its output in a log file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "config/app_settings.hpp"
#include "support/netns_lab.hpp"

namespace tarnwick_test {

struct MeshDevice {
  std::string name;
  std::string ns;
  std::string mesh_ip;
  std::uint16_t listen_port = 0;
  Keys keys = new_keys();
  std::filesystem::path log;
  std::unique_ptr<Child> tunnel;
  std::string interface_name;  // once it runs

  std::string token() const { return "tok-" + name; }
};

// The device's entry in a peer list as the server writes it, reached at `endpoint`, with no
// port rules and no advertised routes.
boost::json::object peer_list_entry(const MeshDevice& device, const std::string& endpoint);

// How a test starts its devices' tunnels.
struct TunnelLaunch {
  std::string tool;           // the tarnwick-tunnel binary
  std::filesystem::path dir;  // configuration, settings, log and resolver files go here
  std::string server_url;
  std::string ca_file;  // trusted through SSL_CERT_FILE
  tarnwick_core::AppSettings settings;
  // The runtime's threads; 0: the tool's own default.
  unsigned threads = 0;
};

// The device's resolver files, kept in the test's folder rather than the host's /etc.
std::filesystem::path resolver_dir(const TunnelLaunch& launch, const MeshDevice& device);

// Writes the device's configuration (/16 mesh) and settings, starts the tool and waits until
// it runs; fills `log` and `interface_name`.
::testing::AssertionResult start_mesh_tunnel(MeshDevice& device, const TunnelLaunch& launch);

// A stop request: the tool must end with status 0 after its "stopped" line.
::testing::AssertionResult stop_mesh_tunnel(MeshDevice& device);

// A ping from namespace `ns` answered within about 20 s.
bool ping_reachable(const std::string& ns, const std::string& address);

}  // namespace tarnwick_test
