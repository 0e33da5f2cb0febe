// The outbound packet path: the TUN reader takes each packet the host sends into the mesh,
// picks the peer by the route table, remembers the flow when the peer's inbound traffic is
// restricted, encapsulates it under the peer's session and hands the datagram to
// send_to_peer, which every other sender of WireGuard datagrams uses too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "dataplane/crypto_workers.hpp"
#include "dataplane/peer_state.hpp"
#include "ip_headers/ip_headers.hpp"
#include "packet_device/packet_device.hpp"
#include "peer_socket/peer_socket.hpp"
#include "runtime/clock.hpp"

namespace tarnwick_core::dataplane {

enum class SendPath : std::uint8_t { direct, failed, via_relay, relay_unavailable };

// "direct", "failed", "via relay", "dropped - relay unavailable".
std::string_view send_path_text(SendPath path);

// What a WireGuard datagram this node sends is, by its type (and, for a data message, its
// length: a keepalive carries nothing): "handshake response", "cookie reply", "keepalive",
// "data packet", ...
std::string_view sent_message_name(std::span<const std::uint8_t> datagram);

// The key of the flow an outbound packet opens: TCP and UDP with their ports, ICMP and ICMPv6
// echo requests with their identifier. Nothing for anything else.
std::optional<FlowKey> outbound_flow_key(ip_headers::Packet packet);

// The key of the outbound flow an inbound packet would answer (the sides swapped): TCP and
// UDP by ports, ICMP and ICMPv6 echo replies by identifier. Nothing for anything else.
std::optional<FlowKey> reply_flow_key(ip_headers::Packet packet);

// Inserts or refreshes a flow. When the key is new and the map is full, entries 300 s or more
// old are dropped first; a map still full refuses the key (false).
bool record_flow(PeerCells& cells, const FlowKey& key, Instant now);

// Sends a WireGuard datagram to a peer: through the relay queue when the peer is on the relay,
// otherwise on the peer socket to `endpoint` (the peer's endpoint the caller read just before).
// Logs its own failures; nothing is retried.
boost::asio::awaitable<SendPath> send_to_peer(const boost::asio::ip::udp::endpoint& endpoint,
                                              peer_socket::PeerSockets& sockets, PeerTable& relay,
                                              const PeerState& peer,
                                              std::span<const std::uint8_t> datagram,
                                              const PeerKey& key);

// send_to_peer for several datagrams to one peer and endpoint, kept in order; on the peer
// socket they go out with as few system calls as the OS allows. The path of the last one.
boost::asio::awaitable<SendPath> send_batch_to_peer(
    const boost::asio::ip::udp::endpoint& endpoint, peer_socket::PeerSockets& sockets,
    PeerTable& relay, const PeerState& peer,
    std::span<const std::span<const std::uint8_t>> datagrams, const PeerKey& key);

// The TUN reader task body. It ends only when the device is gone (see PacketDevice::gone).
// The packets it gathers for one peer are sealed with `workers` (the process's when null);
// with at least one worker, a large batch is sealed and sent on the workers, in the order
// the reader handed the batches over, while the reader reads on.
boost::asio::awaitable<void> run_tun_reader(std::shared_ptr<packet_device::PacketDevice> device,
                                            std::shared_ptr<PeerTable> table,
                                            std::shared_ptr<peer_socket::PeerSockets> sockets,
                                            runtime::Clock& clock,
                                            std::shared_ptr<CryptoWorkers> workers = nullptr);

}  // namespace tarnwick_core::dataplane
