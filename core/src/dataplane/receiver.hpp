// The receive task: every datagram that reaches this device from a peer, from the peer sockets
// and from the relay inbox. A datagram is a NAT probe reply (handed to the re-probe), a STUN
// message of the ICE checks (handed to the peer's ICE agent) or a WireGuard message: the
// peer's session decapsulates it, the peer's endpoint follows it when it roams, handshakes are
// answered and every decapsulated packet goes through the inbound policy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "dataplane/crypto_workers.hpp"
#include "dataplane/peer_state.hpp"
#include "ice/stun.hpp"
#include "packet_device/packet_device.hpp"
#include "peer_socket/peer_socket.hpp"
#include "runtime/clock.hpp"
#include "util/ip_network.hpp"
#include "wireguard/session.hpp"

namespace tarnwick_core::dataplane {

// What the receive task reads of a WireGuard message before the session sees it.
struct WireMessage {
  std::uint32_t type = 0;  // 1 to 4
  std::string_view name;   // "HandshakeInit", "HandshakeResponse", ...
  std::optional<std::uint32_t> receiver_index;
};

// By the published layout: type 1 of 148 bytes, 2 of 92, 3 of 64, 4 of at least 32. None for
// anything else (reported as the engine's invalid-packet kind).
std::optional<WireMessage> recognise_message(std::span<const std::uint8_t> datagram);

// An RFC 5389 message: header length a multiple of 4 equal to the size less 20, the magic
// cookie, the Binding method (the only one the ICE checks use) and well-formed attributes.
bool is_stun_message(std::span<const std::uint8_t> datagram);

// Whether the session's answer to a message proves that the peer sent it: a data message that
// decrypted, or a handshake that completed. Only then may the peer's endpoint follow the
// source. A cookie reply proves nothing: anyone who knows the peer's public key earns one.
bool proves_peer(std::uint32_t message_type, const wireguard::SessionResult& result);

// "the relay" for a relayed datagram, "1.2.3.4:5" for one from a socket.
std::string source_text(const std::optional<boost::asio::ip::udp::endpoint>& source);

// The peer whose ICE agent takes a STUN message (find_stun_owner: the agent the table's STUN
// index names, asked under its own lock); none when no agent does.
boost::asio::awaitable<std::optional<PeerState>> stun_owner(PeerTable& table,
                                                            const ice::StunMessage& message,
                                                            std::span<const std::uint8_t> datagram);

struct ReceiverInputs {
  std::shared_ptr<PeerTable> table;
  std::shared_ptr<peer_socket::PeerSockets> sockets;
  std::shared_ptr<packet_device::PacketDevice> device;
  runtime::Clock* clock = nullptr;
  // The tunnel address with the configured prefix length; a length of 0 means unknown.
  std::optional<IpNetwork> mesh_prefix;
  // The first IPv4 and IPv6 host candidates, for STUN answers.
  std::optional<boost::asio::ip::udp::endpoint> local_host_v4;
  std::optional<boost::asio::ip::udp::endpoint> local_host_v6;
  // The inbound policy's settings, as they were when the tunnel started.
  bool block_inbound_traffic = false;
  bool block_lan_access = false;
  boost::asio::ip::address_v4 tunnel_ip;
  std::vector<IpNetwork> lan_subnets;
  // Open the transport data of a batch; the process's workers when null. With at least one
  // worker, the task hands large batches over and receives on, and delivers them in the
  // order they arrived once opened.
  std::shared_ptr<CryptoWorkers> workers;
};

// The task body; never returns by itself.
boost::asio::awaitable<void> run_udp_receiver(ReceiverInputs inputs);

}  // namespace tarnwick_core::dataplane
