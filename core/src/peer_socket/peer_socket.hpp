// The UDP sockets every direct datagram to and from a peer goes through: one IPv4 socket on
// the listen port and, when IPv6 peer paths are on and the socket could be opened, one IPv6
// socket on the same port.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "util/result.hpp"

namespace tarnwick_core::peer_socket {

// Whether the sockets may still hand the OS runs of datagrams as one segmentation-offload
// send; cleared for good by the first route that refuses it.
class SegmentationSwitch {
 public:
  SegmentationSwitch() = default;
  SegmentationSwitch(SegmentationSwitch&& other) noexcept : on_(other.on_.load()) {}
  SegmentationSwitch& operator=(SegmentationSwitch&&) = delete;
  bool on() const { return on_.load(std::memory_order_relaxed); }
  void turn_off() { on_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> on_{true};
};

// Destinations whose route refused a segmented send as too big (a link, or a path MTU the
// kernel learned, smaller than the datagrams): runs of datagrams that large go to them one by
// one, which the kernel fragments, until a while has passed and segmentation is tried again.
// Smaller runs to them, and every run to other destinations, stay segmented.
//
// It remembers up to kNarrowPathCapacity destinations in memory of a fixed size, made at the
// first refusal. A destination stays remembered after its hold ends, with the size of its
// path last logged, so that its line is written once per destination and per change of that
// size. A new destination takes the place of the one longest out of its hold only when a
// whole group of the table (kNarrowPathWays destinations whose keyed hashes meet) is taken:
// destinations do not push each other out batch after batch. A healthy path pays one atomic
// load per run; while some destinations are held, a run to another one reads a group's tags
// and takes no lock.
inline constexpr std::size_t kNarrowPathWays = 16;
inline constexpr std::size_t kNarrowPathCapacity = 256 * kNarrowPathWays;

class NarrowPaths {
 public:
  NarrowPaths();
  ~NarrowPaths();
  NarrowPaths(NarrowPaths&& other) noexcept;
  NarrowPaths& operator=(NarrowPaths&&) = delete;

  // Whether a run of `segment`-byte datagrams to `destination` must go one by one now.
  bool refuses(const boost::asio::ip::udp::endpoint& destination, std::size_t segment) const;
  // Records that the route refused a run of `segment`-byte datagrams; `path_mtu` is what the
  // route carries when the kernel says. When that is worth a line (the destination is new, or
  // the size of its path changed since its last line; at most one a minute per destination):
  // the lines held back since the last one. None otherwise.
  std::optional<std::uint64_t> record(const boost::asio::ip::udp::endpoint& destination,
                                      std::size_t segment, std::optional<std::size_t> path_mtu);
  // The segmented sends routes have refused as too big so far.
  std::uint64_t refusals() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct PeerSockets {
  boost::asio::ip::udp::socket ipv4_socket;
  std::optional<boost::asio::ip::udp::socket> ipv6_socket;
  SegmentationSwitch segmentation{};
  NarrowPaths narrow_paths{};
};

// The line logged once for a destination whose path carries fewer bytes than the tunnel's
// datagrams (`datagram`: IP and UDP headers included): what the path carries when the route
// says (`path_mtu`), that the datagrams go in fragments, and the Tunnel MTU that would avoid it.
std::string narrow_path_line(const boost::asio::ip::udp::endpoint& destination,
                             std::optional<std::size_t> path_mtu, std::size_t datagram);

// The text of the error for an IPv6 destination when there is no IPv6 socket.
inline constexpr const char* kNoIpv6Socket = "this machine has no IPv6 peer socket";

// Binds 0.0.0.0:port and, when `with_ipv6`, [::]:port (IPv6 only; a failure there leaves the
// IPv6 socket out). Both sockets are non-blocking with large kernel buffers, since a burst of
// datagrams must not be dropped while the receiver is busy. IPv4 datagrams leave without the
// don't-fragment bit: a router before a smaller link fragments them instead of dropping them
// with an ICMP message that a firewall on the way may drop too.
Result<std::shared_ptr<PeerSockets>> open_peer_sockets(const boost::asio::any_io_executor& executor,
                                                       std::uint16_t port, bool with_ipv6);

// One socket bound to `at` (an IPv6 one is IPv6 only), non-blocking, with the large buffers.
// The error is the system's text.
Result<boost::asio::ip::udp::socket> bind_peer_socket(const boost::asio::any_io_executor& executor,
                                                      const boost::asio::ip::udp::endpoint& at);

// Sends one datagram on the socket of the destination's family; waits only when the socket's
// buffer is full. The bytes the OS accepted, or the error text.
boost::asio::awaitable<Result<std::size_t>> send_on_peer_socket(
    PeerSockets& sockets, const boost::asio::ip::udp::endpoint& destination,
    std::span<const std::uint8_t> datagram);

// Sends several datagrams to one destination in order, with as few system calls as the OS
// allows: each run of equal-sized datagrams (the last of a run may be shorter) goes out as
// one segmentation-offload send, or one by one where that is refused; a run too big for the
// destination's route goes one by one for the kernel to fragment (logged once per
// destination, see narrow_path_line). Waits only when the socket's buffer is full. The bytes
// the OS accepted, or the first error text.
boost::asio::awaitable<Result<std::size_t>> send_batch_on_peer_socket(
    PeerSockets& sockets, const boost::asio::ip::udp::endpoint& destination,
    std::span<const std::span<const std::uint8_t>> datagrams);

// send_batch_on_peer_socket for a thread that runs no task (a crypto worker): a full socket
// buffer is waited for up to `patience` each time, then the rest is given up with an error.
Result<std::size_t> send_batch_from_thread(PeerSockets& sockets,
                                           const boost::asio::ip::udp::endpoint& destination,
                                           std::span<const std::span<const std::uint8_t>> datagrams,
                                           std::chrono::milliseconds patience);

// Lets the OS hand a run of equal-sized datagrams from one sender to this socket as one read
// (receive coalescing). Whoever reads the socket must then split each read with
// ReadSegments; a socket with this on must not be read by anything else. False when the OS
// refuses: every read is one datagram then.
bool enable_receive_coalescing(boost::asio::ip::udp::socket& socket);

// The room in a read's control data for the segment size of a coalesced read.
inline constexpr std::size_t kCoalescingControlSize = CMSG_SPACE(sizeof(int));

// The segment size the control data of a read gives; 0 when the read is one datagram.
std::size_t coalesced_segment_size(const msghdr& header);

// The datagrams of one read: `segment_size` bytes each but the last, which may be shorter.
// With a segment size of 0, or one not smaller than the read, the whole read is one datagram
// (an empty read too). The views point into the read; nothing is copied.
class ReadSegments {
 public:
  ReadSegments(std::span<const std::uint8_t> read, std::size_t segment_size)
      : rest_(read), segment_(segment_size == 0 ? read.size() : segment_size) {}

  bool done() const { return done_; }
  std::span<const std::uint8_t> next() {
    const std::size_t size = std::min(segment_, rest_.size());
    const auto datagram = rest_.first(size);
    rest_ = rest_.subspan(size);
    done_ = rest_.empty();
    return datagram;
  }

 private:
  std::span<const std::uint8_t> rest_;
  std::size_t segment_;
  bool done_ = false;
};

}  // namespace tarnwick_core::peer_socket
