// A running tunnel's tables with a recording host, packet device, hooks and direct sender,
// for the tests of the peer-list application.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "config_agent/peer_list_apply.hpp"
#include "crypto/x25519.hpp"
#include "support/coro.hpp"
#include "support/fake_host_network.hpp"
#include "util/base64.hpp"

namespace tarnwick_test {

namespace pl = tarnwick_core;

// Lets a test push a peer list through the real apply_peer_list and then read what changed and
// what was asked of the outside world. TestKey and peer_info build the list, and
// PeerListHarness::apply runs it to completion on the harness's own io_context. The tables are the
// program's own types, while device, hook and direct-send requests end up in plain vectors that
// tests compare in order. State carries over from one apply to the next, so a test usually applies
// a list, calls clear() to drop the recordings, applies a second list and checks only what that
// one caused.
class FakeDevice final : public pl::packet_device::PacketDevice {
 public:
  std::vector<std::string> calls;
  std::optional<std::string> add_failure;
  std::optional<std::string> remove_failure;

  boost::asio::awaitable<pl::Result<std::size_t>> recv(std::span<std::uint8_t>) override {
    co_return pl::fail("no packets here");
  }
  // Succeeds with an empty optional, whereas recv and send fail at once; none of the three ever
  // waits.
  pl::Result<std::optional<std::size_t>> try_recv(std::span<std::uint8_t>) override {
    return std::optional<std::size_t>{};
  }
  boost::asio::awaitable<pl::Result<std::size_t>> send(std::span<const std::uint8_t>) override {
    co_return pl::fail("no packets here");
  }
  pl::Result<std::string> name() const override { return std::string("utun7"); }
  pl::Result<void> add_ipv6_address(const boost::asio::ip::address_v6& address,
                                    unsigned prefix_length) override {
    // Recorded before the failure check, so a refused attempt still shows up in calls and a test
    // can count retries.
    calls.push_back("add " + address.to_string() + "/" + std::to_string(prefix_length));
    if (add_failure) return pl::Error{*add_failure};
    return {};
  }
  pl::Result<void> remove_ipv6_address(const boost::asio::ip::address_v6& address) override {
    calls.push_back("remove " + address.to_string());
    if (remove_failure) return pl::Error{*remove_failure};
    return {};
  }
};

class RecordingHooks final : public pl::PeerListHooks {
 public:
  std::vector<std::string> calls;
  std::vector<boost::asio::ip::udp::endpoint> remote_candidates;
  std::map<boost::asio::ip::udp::endpoint, std::string> refused;  // address -> error text

  boost::asio::awaitable<void> start_ice_agent(pl::dataplane::IceState&,
                                               const pl::dataplane::PeerKey& key) override {
    // Holds the shortened key, so tests expect "agent " followed by the first 12 characters of the
    // key's base64 text.
    calls.push_back("agent " + pl::dataplane::short_key(key));
    co_return;
  }
  pl::Result<void> add_remote_candidate(pl::dataplane::IceState&,
                                        const boost::asio::ip::udp::endpoint& address) override {
    // A refused address returns before it is recorded, so remote_candidates lists only the
    // accepted ones.
    if (auto it = refused.find(address); it != refused.end()) return pl::Error{it->second};
    remote_candidates.push_back(address);
    return {};
  }
  boost::asio::awaitable<void> refuse_paths_inside_routes() override {
    calls.push_back("refuse paths");
    co_return;
  }
  boost::asio::awaitable<void> enable_routing_nat() override {
    calls.push_back("nat on");
    co_return;
  }
  boost::asio::awaitable<void> disable_routing_nat() override {
    calls.push_back("nat off");
    co_return;
  }
  // Matches whole entries, not parts: "nat on" is counted, but "nat" alone would give 0.
  std::size_t count(const std::string& call) const {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }
};

// A device's key pair from one seed byte.
struct TestKey {
  explicit TestKey(std::uint8_t seed) {
    private_key.fill(seed);
    // Byte 0 is the same for every seed, so keys differ through the other 31 bytes. The low three
    // bits of 0x40 are already clear, as X25519 clamping would leave them.
    private_key[0] = 0x40;
    public_key = pl::crypto::x25519_public_key(private_key);
    text = pl::base64_encode(public_key);
  }
  pl::dataplane::PeerKey peer_key() const { return pl::dataplane::PeerKey{public_key}; }

  pl::crypto::X25519Key private_key{};
  pl::crypto::X25519Key public_key{};
  std::string text;
};

// Endpoints and addresses are stored as unchecked text, so a test can pass malformed ones on
// purpose. Routes, grants and the IPv6 address are left for the test to fill in.
inline pl::PeerInfo peer_info(const TestKey& key, std::string name, std::string tunnel_ip,
                              std::optional<std::string> lan,
                              std::optional<std::string> public_endpoint = std::nullopt) {
  pl::PeerInfo info;
  info.public_key_b64 = key.text;
  info.device_name = std::move(name);
  info.tunnel_ip = std::move(tunnel_ip);
  info.lan_endpoint = std::move(lan);
  info.public_endpoint = std::move(public_endpoint);
  return info;
}

// The text must be a valid CIDR, because the parse result is dereferenced without a check.
inline pl::IpNetwork net(const char* text) {
  return *pl::parse_cidr(text);
}

inline boost::asio::ip::udp::endpoint ep(const char* address, unsigned short port) {
  return {boost::asio::ip::make_address(address), port};
}

// The peers the tests list, besides this device.
inline const TestKey kA{2};
inline const TestKey kB{3};
inline const TestKey kC{4};

struct PeerListHarness {
  explicit PeerListHarness(pl::PeerListSettings settings = {}) {
    // Gives the fake host one default route, through eth0 with interface index 2.
    host->indexes = {{"eth0", 2}};
    host->default_route_output =
        R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0","flags":[]}])";
    // The member initializer of context starts with empty settings, so the test's own are put in
    // here, before any apply.
    context.settings = std::move(settings);
  }

  // Passes the same applied set each time, which is how a second list can tell which peers have
  // left.
  void apply(const std::vector<pl::PeerInfo>& peers) {
    run_to_end(ioc, pl::apply_peer_list(context, applied, own.text, peers));
  }
  std::optional<pl::dataplane::PeerState> peer(const TestKey& key) {
    return run_to_end(ioc, pl::dataplane::copy_peer(table, key.peer_key()));
  }
  // Gives null when no route covers the address, so dereference it only where a route is expected.
  const pl::dataplane::PeerKey* route(const char* address) {
    return table.route_table.value.lookup(boost::asio::ip::make_address(address));
  }
  std::vector<std::string> logs_containing(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& line : logs) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Searches the fake host's own log, which is separate from logs; the lines about added and
  // removed OS routes are found here.
  std::vector<std::string> logs_of_host(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& line : host->logs) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Empties recordings only. Tables, applied, mesh_names, remote_candidates and configured
  // failures such as add_failure stay, so a test must reset those itself.
  void clear() {
    host->clear();
    hooks.calls.clear();
    sends.clear();
    logs.clear();
    device.calls.clear();
  }

  boost::asio::io_context ioc;
  std::shared_ptr<FakeHostNetwork> host = std::make_shared<FakeHostNetwork>();
  // The name utun7 is also returned by FakeDevice::name, set in context and spelled out in the
  // expected ip commands, so change them together.
  pl::underlay::UnderlayContext underlay{
      host, "utun7", pl::underlay::underlay_socket([] { return -1; }),
      boost::asio::ip::make_address("203.0.113.10"), pl::runtime::Task{}};
  pl::dataplane::PeerTable table;
  FakeDevice device;
  pl::dataplane::RwCell<pl::dns_resolver::MeshNames> mesh_names;
  // Seed 1 keeps this device's key apart from kA, kB and kC, which use 2 to 4. It is declared
  // before context, whose initializer reads both of its keys.
  TestKey own{1};
  RecordingHooks hooks;
  std::vector<std::pair<boost::asio::ip::udp::endpoint, std::vector<std::uint8_t>>> sends;
  std::map<boost::asio::ip::udp::endpoint, std::string> send_failures;
  std::vector<std::string> logs;
  pl::AppliedPeerKeys applied;
  pl::PeerListContext context{
      .table = table,
      .underlay = underlay,
      .device = device,
      .mesh_names = mesh_names,
      .own_private = own.private_key,
      .own_public = own.public_key,
      .interface_name = "utun7",
      .mesh_prefix = pl::parse_cidr("100.64.0.1/10"),
      .settings = {},
      .send_direct = [this](const boost::asio::ip::udp::endpoint& to,
                            std::span<const std::uint8_t> datagram)
          -> boost::asio::awaitable<pl::Result<std::size_t>> {
        // A configured failure returns before recording, so sends holds only datagrams that were
        // accepted.
        if (auto it = send_failures.find(to); it != send_failures.end()) {
          co_return pl::Error{it->second};
        }
        // The bytes are copied because the span does not own them and tests compare them after the
        // apply has ended.
        sends.emplace_back(to, std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
        co_return datagram.size();
      },
      .hooks = hooks,
      .log = [this](std::string_view line) { logs.emplace_back(line); },
  };
};

}  // namespace tarnwick_test
