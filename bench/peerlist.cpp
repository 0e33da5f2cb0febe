// Applies a peer list of 1,000 peers three times: all new, the same list again, and with 10
// peers' advertised subnets changed. Prints the time of each and how many host route
// commands each ran; the host only counts them. An unchanged list must run none.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "config_agent/peer_list_apply.hpp"
#include "crypto/random.hpp"
#include "crypto/x25519.hpp"
#include "util/base64.hpp"

namespace {

namespace asio = boost::asio;
using namespace tarnwick_core;

class CountingHost final : public underlay::HostNetwork {
 public:
  std::size_t commands = 0;
  asio::awaitable<Result<void>> run(std::string, std::vector<std::string>) override {
    ++commands;
    co_return Result<void>{};
  }
  asio::awaitable<Result<std::string>> output(std::string, std::vector<std::string>) override {
    ++commands;
    co_return std::string("[]");
  }
  asio::awaitable<Result<std::string>> run_with_input(std::string, std::vector<std::string>,
                                                      std::string) override {
    ++commands;
    co_return std::string();
  }
  asio::awaitable<Result<std::string>> ip_forwarding() override { co_return std::string("0"); }
  asio::awaitable<Result<void>> set_ip_forwarding(bool) override { co_return Result<void>{}; }
  Result<unsigned> interface_index(std::string_view) override { return 2u; }
  Result<void> bind_to_device(const underlay::UnderlaySocket&, std::string_view) override {
    return {};
  }
  asio::awaitable<std::optional<asio::ip::address_v4>> lookup_ipv4(std::string) override {
    co_return std::nullopt;
  }
  void log(std::string_view) override {}
};

class NullDevice final : public packet_device::PacketDevice {
 public:
  asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t>) override {
    co_return fail("none");
  }
  Result<std::optional<std::size_t>> try_recv(std::span<std::uint8_t>) override {
    return std::optional<std::size_t>{};
  }
  asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t>) override {
    co_return fail("none");
  }
  Result<std::string> name() const override { return std::string("utun9"); }
  Result<void> add_ipv6_address(const asio::ip::address_v6&, unsigned) override { return {}; }
  Result<void> remove_ipv6_address(const asio::ip::address_v6&) override { return {}; }
};

crypto::X25519Key random_key() {
  crypto::X25519Key key{};
  crypto::random_bytes(key);
  return key;
}

std::string subnet(std::size_t i, unsigned generation) {
  return fmt::format("10.{}.{}.0/24", generation * 8 + i / 250, i % 250);
}

}  // namespace

int main() {
  constexpr std::size_t kPeers = 1000;
  constexpr std::size_t kChanged = 10;

  asio::io_context ioc;
  auto host = std::make_shared<CountingHost>();
  underlay::UnderlayContext underlay(host, "utun9", underlay::underlay_socket([] { return -1; }),
                                     std::nullopt, runtime::Task{});
  dataplane::PeerTable table;
  NullDevice device;
  dataplane::RwCell<dns_resolver::MeshNames> mesh_names;
  const crypto::X25519Key own_private = random_key();
  const std::string own_text = base64_encode(crypto::x25519_public_key(own_private));
  PeerListHooks hooks;
  std::size_t datagrams = 0;
  PeerListContext context{
      .table = table,
      .underlay = underlay,
      .device = device,
      .mesh_names = mesh_names,
      .own_private = own_private,
      .interface_name = "utun9",
      .mesh_prefix = parse_cidr("100.64.0.1/10"),
      .settings = {},
      .send_direct = [&datagrams](const asio::ip::udp::endpoint&,
                                  std::span<const std::uint8_t> datagram)
          -> asio::awaitable<Result<std::size_t>> {
        ++datagrams;
        co_return datagram.size();
      },
      .hooks = hooks,
      .log = [](std::string_view) {},
  };

  std::vector<PeerInfo> peers;
  for (std::size_t i = 0; i < kPeers; ++i) {
    PeerInfo info;
    info.public_key_b64 = base64_encode(crypto::x25519_public_key(random_key()));
    info.device_name = fmt::format("device-{}", i);
    info.tunnel_ip = fmt::format("100.64.{}.{}", 1 + i / 250, 2 + i % 250);
    info.lan_endpoint = fmt::format("192.0.2.{}:{}", 1 + i % 250, 50000 + i);
    info.public_endpoint = fmt::format("198.51.100.{}:{}", 1 + i % 250, 40000 + i);
    info.advertised_routes.push_back({subnet(i, 0), false});
    info.port_rules.push_back({"tcp", 22, 22});
    peers.push_back(std::move(info));
  }
  PeerInfo own;
  own.public_key_b64 = own_text;
  own.device_name = "this-device";
  own.tunnel_ip = "100.64.0.1";
  peers.push_back(own);

  AppliedPeerKeys applied;
  auto run = [&](const char* label, const std::vector<PeerInfo>& list) {
    host->commands = 0;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(ioc, apply_peer_list(context, applied, own_text, list), asio::detached);
    ioc.restart();
    ioc.run();
    const auto took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    std::printf("%-28s %10.2f ms %8zu route commands\n", label, took.count(), host->commands);
    return std::pair{took.count(), host->commands};
  };

  std::printf("peer list of %zu peers (each with one advertised subnet)\n", kPeers);
  const auto fresh = run("new", peers);
  const auto same = run("same list again", peers);
  for (std::size_t i = 0; i < kChanged; ++i) {
    peers[i * (kPeers / kChanged)].advertised_routes[0].cidr = subnet(i * (kPeers / kChanged), 1);
  }
  const auto changed = run("10 peers changed", peers);
  std::printf("handshake initiations sent: %zu (one per new peer)\n", datagrams / 2);
  std::printf("new / unchanged time: %.1fx; changed / unchanged time: %.2fx\n",
              fresh.first / same.first, changed.first / same.first);
  std::printf("changed list route commands: %zu (one removal and one addition per change)\n",
              changed.second);
  std::printf("unchanged list route commands: %zu\n", same.second);
  return same.second == 0 ? 0 : 1;
}
