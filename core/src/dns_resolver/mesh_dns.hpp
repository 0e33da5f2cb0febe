// The mesh DNS resolver: a small DNS server on UDP port 53 of the tunnel's own IPv4 address.
// It answers device names under ".mesh" and the pushed records itself, forwards names under
// the domains with pushed upstream servers, and refuses everything else. One task receives
// and answers; forwarded queries go through the Forwarder's shared upstream sockets, at most
// kMaxForwards of them at once (a query beyond that is dropped, and its stub asks again).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "config_agent/dispatch.hpp"
#include "dataplane/peer_state.hpp"
#include "dns_resolver/decision.hpp"
#include "dns_resolver/dns_message.hpp"
#include "dns_resolver/forwarder.hpp"
#include "dns_resolver/mesh_names.hpp"
#include "runtime/clock.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core::dns_resolver {

inline constexpr std::uint16_t kDnsPort = 53;
inline constexpr std::size_t kReceiveBufferSize = 4096;
inline constexpr auto kBindRetryFor = std::chrono::seconds(20);
inline constexpr auto kBindRetryEvery = std::chrono::milliseconds(250);

struct MeshDnsInputs {
  boost::asio::ip::address_v4 address;  // the tunnel's own address
  std::shared_ptr<dataplane::RwCell<MeshNames>> names;
  std::shared_ptr<dataplane::RwCell<DnsState>> dns;
  runtime::Clock* clock = nullptr;            // the system clock when null
  std::function<void(std::string_view)> log;  // the process log when empty
  // Called once the socket is bound and the first query can be answered: the moment the
  // system may be pointed at the resolver.
  std::function<void()> on_listening;
  // Where the mesh's queries come from: peers' tunnel addresses (within `mesh_prefix`) as
  // they arrive on the tunnel device, and the host itself, whose queries the kernel delivers
  // on the loopback device. Anyone else who routes to the tunnel address (a neighbour on the
  // LAN) is dropped, so the resolver neither tells strangers the mesh's names nor forwards
  // their queries. No device: queries of the host itself only.
  std::string tunnel_device;
  std::optional<IpNetwork> mesh_prefix;
  // Moved only by tests, which cannot own port 53 of loopback.
  std::uint16_t port = kDnsPort;
  std::uint16_t upstream_port = kDnsPort;
};

// Binds (retrying while the address is not yet on the interface), then serves until the
// task is stopped. Ends by itself only when binding fails.
boost::asio::awaitable<void> run_mesh_dns(MeshDnsInputs inputs);

// Whether a datagram that came in on the device numbered `ingress` (IP_PKTINFO) from
// `source` is the mesh's: the loopback device, or the tunnel device with a source in the mesh.
struct MeshSources {
  int loopback_index = 0;
  int tunnel_index = 0;  // 0: no tunnel device
  std::optional<IpNetwork> mesh_prefix;

  bool admits(int ingress, const boost::asio::ip::address_v4& source) const;
};

// The query path without the socket, as the receive loop runs it: parse, decide, build.
struct QueryOutcome {
  enum class Kind {
    reply,         // send `reply` back (FORMERR for more than one question, unread)
    forward,       // hand the query to `decision.servers`
    no_question,   // dropped without a reply or a line
    response,      // a reply sent to us: dropped without a reply or a line
    malformed,     // dropped; `error` says why
    build_failed,  // dropped; `error` says why
  };
  Kind kind = Kind::reply;
  std::string_view error;
  Decision decision;
  std::span<const std::uint8_t> reply;
};
struct QueryScratch {
  Query query;
  std::string key;
  ReplyBuffer reply{};
};
QueryOutcome answer_query(std::span<const std::uint8_t> datagram, const MeshNames& names,
                          const DnsState& dns, QueryScratch& scratch);

}  // namespace tarnwick_core::dns_resolver
