// A fixture for the data plane end to end: tarnwick-node processes in network namespaces
// joined by veth pairs, configured from JSON, with ping and iperf3 runs between them.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "crypto/random.hpp"
#include "crypto/x25519.hpp"
#include "support/netns.hpp"
#include "support/netns_lab.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace tarnwick_dataplane_test {

using namespace std::chrono_literals;
using tarnwick_test::Child;
using tarnwick_test::count_in_file;
using tarnwick_test::read_file;
using tarnwick_test::sh;
using tarnwick_test::wait_for_text;

using tarnwick_test::Keys;
using tarnwick_test::new_keys;

struct PeerEntry {
  PeerEntry(std::string pub_key, std::string endpoint_text, std::string ip,
            std::vector<std::string> routed_prefixes = {}, std::string extra_members = "")
      : pub(std::move(pub_key)),
        endpoint(std::move(endpoint_text)),
        tunnel_ip(std::move(ip)),
        routed(std::move(routed_prefixes)),
        extra(std::move(extra_members)) {}
  std::string pub;
  std::string endpoint;
  std::string tunnel_ip;
  std::vector<std::string> routed;
  std::string extra;  // more JSON members, each with a leading comma
};

inline std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i)
    out += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", items[i]);
  return out + "]";
}

inline std::string node_config(const Keys& keys, const std::string& tunnel_ip, int port,
                               const std::vector<PeerEntry>& peers, const std::string& extra = "") {
  std::string list;
  for (const auto& p : peers) {
    list += fmt::format(
        "{}{{\"public_key\": \"{}\", \"endpoint\": \"{}\", \"tunnel_ip\": \"{}\", "
        "\"routed_prefixes\": {}{}}}",
        list.empty() ? "" : ", ", p.pub, p.endpoint, p.tunnel_ip, quoted_list(p.routed), p.extra);
  }
  return fmt::format(
      "{{\"private_key\": \"{}\", \"listen_port\": {}, \"tunnel_ip\": \"{}\", "
      "\"tunnel_prefix\": 24, \"mtu\": 1420{}, \"peers\": [{}]}}",
      keys.priv, port, tunnel_ip, extra, list);
}

class DataPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override { TARNWICK_REQUIRE_NETNS(); }

  // Starts a node in `ns` from `config`; its log file. Fails the test when it does not come up.
  std::filesystem::path start_node(const std::string& ns, const std::string& tag,
                                   const std::string& config) {
    const auto config_path = dir_ / (tag + ".json");
    std::ofstream(config_path) << config;
    const auto log = dir_ / (tag + ".log");
    nodes_.push_back(std::make_unique<Child>(
        std::vector<std::string>{"ip", "netns", "exec", ns, TARNWICK_NODE, config_path.string()},
        log));
    EXPECT_TRUE(wait_for_text(log, "tarnwick-node: running on", 1, 10s)) << read_file(log);
    return log;
  }

  // Ping summary of `count` pings from `ns` to `dest`, given `deadline` seconds in all.
  std::string ping(const std::string& ns, const std::string& dest, int count,
                   const std::string& extra = "", int deadline = 20) {
    const auto out = dir_ / "ping.out";
    sh(fmt::format("ip netns exec {} ping -q -c {} -i 0.2 -w {} {} {} > {} 2>&1", ns, count,
                   deadline, extra, dest, out.string()));
    return read_file(out);
  }

  static std::string no_loss(int count) {
    return fmt::format("{} packets transmitted, {} received, 0% packet loss", count, count);
  }

  // An iperf3 TCP run from `client_ns` to `server_ip` in `server_ns`, 10 s unless `args` say
  // otherwise ("-n 20M -R": 20 MB from the server to the client), ended after `limit` seconds
  // when it has not finished by then (a stalled transfer never ends by itself); its output.
  std::string iperf(const std::string& client_ns, const std::string& server_ns,
                    const std::string& server_ip, const std::string& args = "-t 10",
                    int limit = 60) {
    Child server({"ip", "netns", "exec", server_ns, "iperf3", "-s", "-1", "-B", server_ip},
                 dir_ / "iperf-server.log");
    bool listening = false;
    for (int i = 0; i < 100 && !listening; ++i) {
      listening =
          sh(fmt::format("ip netns exec {} ss -Hltn sport = :5201 | grep -q 5201", server_ns)) == 0;
      if (!listening) std::this_thread::sleep_for(50ms);
    }
    if (!listening) return "iperf3 server did not listen";
    const auto out = dir_ / "iperf.out";
    const int rc = sh(fmt::format("ip netns exec {} timeout {} iperf3 -c {} {} > {} 2>&1",
                                  client_ns, limit, server_ip, args, out.string()));
    // A client that never reached the server leaves it waiting for ever.
    if (rc == 0) {
      server.wait();
    } else {
      server.stop();
    }
    return fmt::format("rc={}\n{}", rc, read_file(out));
  }

  tarnwick_test::TempDir dir_;
  tarnwick_test::NetnsLab lab_;
  std::vector<std::unique_ptr<Child>> nodes_;

  void TearDown() override {
    nodes_.clear();  // stops the nodes before the namespaces go
  }
};

}  // namespace tarnwick_dataplane_test
