/*
 * Runs a device's tunnel as a child process inside its namespace and follows it through its log
 * file. Starting writes the configuration and settings, spawns the tool and waits for its "running
 * on" line, from which the interface name is taken; stopping sends SIGTERM, collects the exit
 * status and checks the log again. File names come from the device name, so devices that share a
 * launch folder need different names.
 */
#include "support/mesh_device.hpp"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

namespace tarnwick_test {

namespace json = boost::json;
using namespace std::chrono_literals;

json::object peer_list_entry(const MeshDevice& device, const std::string& endpoint) {
  return {{"public_key_b64", device.keys.pub}, {"device_name", device.name},
          {"tunnel_ip", device.mesh_ip},       {"lan_endpoint", endpoint},
          {"port_rules", json::array{}},       {"advertised_routes", json::array{}}};
}

std::filesystem::path resolver_dir(const TunnelLaunch& launch, const MeshDevice& device) {
  return launch.dir / (device.name + "-resolver");
}

::testing::AssertionResult start_mesh_tunnel(MeshDevice& device, const TunnelLaunch& launch) {
  const auto config = launch.dir / (device.name + "-config.json");
  const auto settings = launch.dir / (device.name + "-settings.json");
  device.log = launch.dir / (device.name + ".log");
  const json::object c{{"private_key_b64", device.keys.priv}, {"listen_port", device.listen_port},
                       {"tunnel_address", device.mesh_ip},    {"tunnel_prefix", 16},
                       {"server_url", launch.server_url},     {"device_id", device.name},
                       {"device_token", device.token()}};
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // tool is spawned.
  std::ofstream(config) << json::serialize(c);
  std::ofstream(settings) << tarnwick_core::write_app_settings(launch.settings);
  // Both ip netns exec and env replace themselves with the command they are given, so the child's
  // process id becomes the tool's and the SIGTERM of stop_mesh_tunnel reaches it directly.
  std::vector<std::string> argv{"ip", "netns", "exec", device.ns, "env",
                                "SSL_CERT_FILE=" + launch.ca_file, launch.tool,
                                "--resolver-dir=" + resolver_dir(launch, device).string(),
                                config.string(), settings.string()};
  if (launch.threads != 0) argv.push_back(std::to_string(launch.threads));
  device.tunnel = std::make_unique<Child>(argv, device.log);
  const std::string running = "tarnwick-tunnel: running on ";
  if (!wait_for_text(device.log, running, 1, 60s)) {
    return ::testing::AssertionFailure() << device.name << " did not start:\n"
                                         << read_file(device.log);
  }
  const std::string text = read_file(device.log);
  // The name runs from behind the marker to the end of that line: "running on tw0" gives "tw0".
  const auto at = text.find(running) + running.size();
  device.interface_name = text.substr(at, text.find('\n', at) - at);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult stop_mesh_tunnel(MeshDevice& device) {
  // A device that was not started, or was already stopped, counts as success, so cleanup can call
  // this again.
  if (!device.tunnel || !device.tunnel->started()) return ::testing::AssertionSuccess();
  ::kill(device.tunnel->pid(), SIGTERM);
  const int status = device.tunnel->wait();
  // Dropped before the checks, so a stop that fails them is not tried a second time.
  device.tunnel.reset();
  if (status != 0 || count_in_file(device.log, "tarnwick-tunnel: stopped") != 1) {
    return ::testing::AssertionFailure() << device.name << " ended with status " << status << ":\n"
                                         << read_file(device.log);
  }
  return ::testing::AssertionSuccess();
}

// Each try sends one packet and waits up to 1 s; the first answer ends the loop with status 0.
bool ping_reachable(const std::string& ns, const std::string& address) {
  return sh(fmt::format("ip netns exec {} sh -c 'for i in $(seq 20); do ping -c 1 -W 1 {} "
                        ">/dev/null && exit 0; done; exit 1'",
                        ns, address)) == 0;
}

}  // namespace tarnwick_test
