#include "peer_socket/peer_socket.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/log.hpp"
#include "dataplane/log_limiter.hpp"
#include "platform/socket_buffers.hpp"
#include "runtime/close_on_exec.hpp"
#include "util/ip_network.hpp"
#include "util/keyed_hash.hpp"

namespace tarnwick_core::peer_socket {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr int kSocketBuffer = 8 << 20;

void enlarge_buffers(udp::socket& socket) {
  platform::enlarge_receive_buffer(socket.native_handle(), kSocketBuffer);
  platform::enlarge_send_buffer(socket.native_handle(), kSocketBuffer);
}

// The IP and UDP headers in front of a datagram's bytes, and the WireGuard transport header
// and tag in front of and behind a tunnel packet's.
constexpr std::size_t kIpv4UdpHeaders = 20 + 8;
constexpr std::size_t kIpv6UdpHeaders = 40 + 8;
constexpr std::size_t kTransportOverhead = 16 + 16;
// The smallest Tunnel MTU the settings allow.
constexpr std::size_t kSmallestTunnelMtu = 1280;

std::size_t ip_udp_headers(const udp::endpoint& destination) {
  return destination.address().is_v6() ? kIpv6UdpHeaders : kIpv4UdpHeaders;
}

}  // namespace

struct NarrowPaths::State {
  // How long a refusal holds before a segmented send is tried again: a path MTU the kernel
  // learned expires, and a link may be given back its size.
  static constexpr auto kHold = std::chrono::seconds(30);
  static constexpr std::size_t kGroups = kNarrowPathCapacity / kNarrowPathWays;

  struct Entry {
    udp::endpoint destination;
    std::int64_t until = 0;     // steady clock ticks; 0 for a free entry
    std::size_t segment = 0;    // runs of datagrams this large or larger go one by one
    std::size_t path_size = 0;  // in the destination's last line; 0 when the route did not say
  };
  // Made at the first refusal. A tag is set while its entry holds: a run looks for its own
  // among its group's tags without a lock, and takes the lock only when it finds it.
  struct Table {
    std::array<std::atomic<std::uint32_t>, kNarrowPathCapacity> tags{};
    std::array<Entry, kNarrowPathCapacity> entries{};  // under mutex
  };

  // Peers choose their ports: with a fixed hash, a few could fill one group on purpose.
  const HashKey key = random_hash_key();
  std::atomic<Table*> table{nullptr};
  std::unique_ptr<Table> owned;  // under mutex
  mutable std::mutex mutex;
  std::atomic<std::uint64_t> refusals{0};
  // The per-destination limit of the other lines that traffic can cause.
  dataplane::LogLimiter<udp::endpoint> lines;

  std::uint64_t hash(const udp::endpoint& destination) const {
    std::array<std::uint8_t, 16 + 4 + 2> bytes{};
    std::size_t size = 0;
    const auto put = [&](const auto& part) {
      std::memcpy(bytes.data() + size, part.data(), part.size());
      size += part.size();
    };
    if (destination.address().is_v6()) {
      const auto v6 = destination.address().to_v6();
      put(v6.to_bytes());
      const auto scope = static_cast<std::uint32_t>(v6.scope_id());
      put(std::span(reinterpret_cast<const std::uint8_t*>(&scope), sizeof scope));
    } else {
      put(destination.address().to_v4().to_bytes());
    }
    const std::uint16_t port = destination.port();
    put(std::span(reinterpret_cast<const std::uint8_t*>(&port), sizeof port));
    return keyed_hash(key, std::span(bytes).first(size));
  }
  static std::uint32_t tag(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash >> 32) | 1u;  // never 0, a free tag
  }
  static std::size_t group(std::uint64_t hash) { return (hash % kGroups) * kNarrowPathWays; }
  static std::int64_t now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
};

NarrowPaths::NarrowPaths() : state_(std::make_unique<State>()) {}
NarrowPaths::~NarrowPaths() = default;
NarrowPaths::NarrowPaths(NarrowPaths&& other) noexcept = default;

bool NarrowPaths::refuses(const udp::endpoint& destination, std::size_t segment) const {
  State::Table* table = state_->table.load(std::memory_order_acquire);
  if (table == nullptr) return false;
  const std::uint64_t hash = state_->hash(destination);
  const std::uint32_t tag = State::tag(hash);
  const std::size_t first = State::group(hash);
  bool tagged = false;
  for (std::size_t i = first; i < first + kNarrowPathWays; ++i)
    tagged |= table->tags[i].load(std::memory_order_relaxed) == tag;
  if (!tagged) return false;
  std::lock_guard lock(state_->mutex);
  for (std::size_t i = first; i < first + kNarrowPathWays; ++i) {
    const State::Entry& entry = table->entries[i];
    if (entry.until == 0 || entry.destination != destination) continue;
    if (State::now() < entry.until) return segment >= entry.segment;
    // The hold is over: runs to it skip the lock again until its route refuses once more.
    table->tags[i].store(0, std::memory_order_relaxed);
    return false;
  }
  return false;
}

std::optional<std::uint64_t> NarrowPaths::record(const udp::endpoint& destination,
                                                 std::size_t segment,
                                                 std::optional<std::size_t> path_mtu) {
  state_->refusals.fetch_add(1, std::memory_order_relaxed);
  const std::size_t size = path_mtu.value_or(0);
  bool worth_a_line = false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->owned) {
      state_->owned = std::make_unique<State::Table>();
      state_->table.store(state_->owned.get(), std::memory_order_release);
    }
    State::Table& table = *state_->owned;
    const std::uint64_t hash = state_->hash(destination);
    const std::size_t first = State::group(hash);
    const std::int64_t now = State::now();
    // Its own entry, else a free one or the one longest out of its hold.
    std::size_t at = first;
    bool known = false;
    for (std::size_t i = first; i < first + kNarrowPathWays && !known; ++i) {
      const State::Entry& entry = table.entries[i];
      known = entry.until != 0 && entry.destination == destination;
      if (known || entry.until < table.entries[at].until) at = i;
    }
    State::Entry& entry = table.entries[at];
    if (!known) {
      entry = State::Entry{destination, 0, segment, size};
      worth_a_line = true;
    } else {
      worth_a_line = entry.path_size != size;
      entry.path_size = size;
      entry.segment = now < entry.until ? std::min(entry.segment, segment) : segment;
    }
    entry.until = now + std::chrono::steady_clock::duration(State::kHold).count();
    table.tags[at].store(State::tag(hash), std::memory_order_relaxed);
  }
  if (!worth_a_line) return std::nullopt;
  const auto verdict = state_->lines.should_log(destination, std::chrono::steady_clock::now());
  if (!verdict.log) return std::nullopt;
  return verdict.suppressed;
}

std::uint64_t NarrowPaths::refusals() const {
  return state_->refusals.load(std::memory_order_relaxed);
}

std::string narrow_path_line(const udp::endpoint& destination, std::optional<std::size_t> path_mtu,
                             std::size_t datagram) {
  const std::string to = socket_address_text(destination);
  if (!path_mtu) {
    return fmt::format(
        "[tarnwick] mtu: the path to {} carries less than the tunnel's {}-byte datagrams: they "
        "are sent in fragments - a smaller Tunnel MTU avoids that",
        to, datagram);
  }
  const std::size_t overhead = ip_udp_headers(destination) + kTransportOverhead;
  const std::size_t fits = *path_mtu > overhead ? *path_mtu - overhead : 0;
  const std::string remedy = fits >= kSmallestTunnelMtu
                                 ? fmt::format("a Tunnel MTU of {} or less avoids that", fits)
                                 : fmt::format("even the smallest Tunnel MTU ({}) needs {} bytes",
                                               kSmallestTunnelMtu, kSmallestTunnelMtu + overhead);
  return fmt::format(
      "[tarnwick] mtu: the path to {} carries {} bytes, the tunnel's datagrams are {}: they are "
      "sent in fragments - {}",
      to, *path_mtu, datagram, remedy);
}

Result<udp::socket> bind_peer_socket(const asio::any_io_executor& executor,
                                     const udp::endpoint& at) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  runtime::open_close_on_exec(socket, at.protocol(), ec);
  if (!ec && at.address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec && at.address().is_v4()) {
    // As WireGuard in the kernel sends: no don't-fragment bit, so a smaller link on the way
    // fragments the datagrams rather than drop them (where its ICMP message is filtered, the
    // sender would never learn why). The kernel still fragments to a path MTU it knows.
    const int dont = IP_PMTUDISC_DONT;
    if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof dont) != 0)
      ec.assign(errno, boost::system::system_category());
  }
  if (!ec) socket.bind(at, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return fail("{}", ec.message());
  enlarge_buffers(socket);
  return socket;
}

Result<std::shared_ptr<PeerSockets>> open_peer_sockets(const asio::any_io_executor& executor,
                                                       std::uint16_t port, bool with_ipv6) {
  auto v4 = bind_peer_socket(executor, udp::endpoint(asio::ip::address_v4::any(), port));
  if (!v4) return std::move(v4).take_error();
  auto sockets = std::make_shared<PeerSockets>(PeerSockets{std::move(*v4), std::nullopt});
  if (with_ipv6) {
    if (auto v6 = bind_peer_socket(executor, udp::endpoint(asio::ip::address_v6::any(), port)))
      sockets->ipv6_socket.emplace(std::move(*v6));
  }
  return sockets;
}

bool enable_receive_coalescing(udp::socket& socket) {
  const int on = 1;
  return ::setsockopt(socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

std::size_t coalesced_segment_size(const msghdr& header) {
  for (const cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
    if (c->cmsg_len < CMSG_LEN(sizeof(int))) return 0;
    int size = 0;
    std::memcpy(&size, CMSG_DATA(c), sizeof size);
    return size > 0 ? static_cast<std::size_t>(size) : 0;
  }
  return 0;
}

namespace {

// The most datagrams and bytes one segmentation-offload send may carry.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;

// One sendmsg of `datagrams` (all of the size of the first but the last, which may be
// shorter) as UDP segments of that size: the bytes sent, or -1 with errno set.
ssize_t send_segmented(int fd, const udp::endpoint& destination,
                       std::span<const std::span<const std::uint8_t>> datagrams) {
  std::array<iovec, kMaxSegments> parts{};
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    parts[i] = iovec{const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
  }
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(destination.data());
  message.msg_namelen = static_cast<socklen_t>(destination.size());
  message.msg_iov = parts.data();
  message.msg_iovlen = datagrams.size();
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto segment = static_cast<std::uint16_t>(datagrams.front().size());
  std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
  return ::sendmsg(fd, &message, MSG_DONTWAIT);
}

// How many datagrams from the front of `datagrams` one segmented send can take.
std::size_t segment_run(std::span<const std::span<const std::uint8_t>> datagrams) {
  const std::size_t size = datagrams.front().size();
  std::size_t count = 1, bytes = size;
  while (count < datagrams.size() && count < kMaxSegments) {
    const std::size_t next = datagrams[count].size();
    if (next > size || bytes + next > kMaxSegmentedBytes) break;
    bytes += next;
    ++count;
    if (next < size) break;  // only the last segment may be shorter
  }
  return count;
}

// The socket for `destination`'s family; none when this machine has no IPv6 socket.
udp::socket* socket_for(PeerSockets& sockets, const udp::endpoint& destination) {
  if (!destination.address().is_v6()) return &sockets.ipv4_socket;
  return sockets.ipv6_socket ? &*sockets.ipv6_socket : nullptr;
}

// What the route to `destination` carries, as the kernel knows it (the link's MTU or a path
// MTU it learned): asked of a connected socket made for the question, bound to the same
// interface as `socket` when that is bound. None when the kernel does not say.
std::optional<std::size_t> route_mtu(udp::socket& socket, const udp::endpoint& destination) {
  const bool v6 = destination.address().is_v6();
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::array<char, IFNAMSIZ> device{};
  socklen_t device_size = device.size();
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device.data(),
                   &device_size) == 0 &&
      device_size > 0 && device[0] != '\0')
    (void)::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.data(), device_size);
  int mtu = 0;
  socklen_t size = sizeof mtu;
  const bool known =
      ::connect(fd, destination.data(), destination.size()) == 0 &&
      ::getsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu, &size) == 0;
  ::close(fd);
  if (!known || mtu <= 0) return std::nullopt;
  return static_cast<std::size_t>(mtu);
}

// Errors of a segmented send that may mean a segment is larger than the route carries (older
// kernels say EINVAL, newer ones EMSGSIZE), or that the route cannot segment at all.
bool segmented_send_refused(int error) {
  return error == EMSGSIZE || error == EIO || error == EINVAL || error == EOPNOTSUPP ||
         error == ENOPROTOOPT;
}

// A segmented send of datagrams of `segment` bytes to `destination` was refused with `error`:
// true when that is because they are too big for the route (recorded, and logged the first
// time for the destination), false when the route cannot segment.
bool refused_as_too_big(PeerSockets& sockets, udp::socket& socket, const udp::endpoint& destination,
                        std::size_t segment, int error) {
  const std::size_t datagram = segment + ip_udp_headers(destination);
  const auto mtu = route_mtu(socket, destination);
  if (error != EMSGSIZE && !(mtu && *mtu < datagram)) return false;
  if (const auto held_back = sockets.narrow_paths.record(destination, segment, mtu))
    log_line(narrow_path_line(destination, mtu, datagram) +
             dataplane::suppressed_suffix(*held_back));
  return true;
}

// Sends from the front of `datagrams` what the socket takes without waiting and drops it
// from `datagrams`; the bytes sent. Stops early only at a full buffer.
Result<std::size_t> send_some(PeerSockets& sockets, udp::socket& socket,
                              const udp::endpoint& destination,
                              std::span<const std::span<const std::uint8_t>>& datagrams) {
  std::size_t total = 0;
  // Datagrams at the front that go one by one: their route refused them as one send.
  std::size_t singles = 0;
  while (!datagrams.empty()) {
    std::size_t run = 1;
    if (singles == 0 && sockets.segmentation.on()) {
      run = segment_run(datagrams);
      if (run > 1 && sockets.narrow_paths.refuses(destination, datagrams.front().size())) {
        singles = run;
        run = 1;
      }
    }
    ssize_t n = 0;
    if (run == 1) {
      const auto& datagram = datagrams.front();
      n = ::sendto(socket.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                   destination.data(), destination.size());
    } else {
      n = send_segmented(socket.native_handle(), destination, datagrams.first(run));
    }
    if (n >= 0) {
      total += static_cast<std::size_t>(n);
      datagrams = datagrams.subspan(run);
      if (singles > 0) --singles;
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) break;
    if (run > 1 && segmented_send_refused(error)) {
      if (refused_as_too_big(sockets, socket, destination, datagrams.front().size(), error)) {
        // One by one, the kernel fragmenting each to what the route carries.
        singles = run;
      } else {
        // The route cannot segment (no checksum offload, or an old kernel): one by one.
        sockets.segmentation.turn_off();
      }
      continue;
    }
    return fail("{}", std::error_code(error, std::system_category()).message());
  }
  return total;
}

}  // namespace

asio::awaitable<Result<std::size_t>> send_batch_on_peer_socket(
    PeerSockets& sockets, const udp::endpoint& destination,
    std::span<const std::span<const std::uint8_t>> datagrams) {
  udp::socket* socket = socket_for(sockets, destination);
  if (socket == nullptr) co_return fail("{}", kNoIpv6Socket);
  std::size_t total = 0;
  for (;;) {
    auto sent = send_some(sockets, *socket, destination, datagrams);
    if (!sent) co_return std::move(sent).take_error();
    total += *sent;
    if (datagrams.empty()) co_return total;
    boost::system::error_code ec;
    co_await socket->async_wait(udp::socket::wait_write,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }
}

Result<std::size_t> send_batch_from_thread(PeerSockets& sockets, const udp::endpoint& destination,
                                           std::span<const std::span<const std::uint8_t>> datagrams,
                                           std::chrono::milliseconds patience) {
  udp::socket* socket = socket_for(sockets, destination);
  if (socket == nullptr) return fail("{}", kNoIpv6Socket);
  std::size_t total = 0;
  for (;;) {
    auto sent = send_some(sockets, *socket, destination, datagrams);
    if (!sent) return std::move(sent).take_error();
    total += *sent;
    if (datagrams.empty()) return total;
    pollfd writable{socket->native_handle(), POLLOUT, 0};
    const int ready = ::poll(&writable, 1, static_cast<int>(patience.count()));
    if (ready < 0 && errno != EINTR)
      return fail("{}", std::error_code(errno, std::system_category()).message());
    if (ready == 0) return fail("{}", std::error_code(EAGAIN, std::system_category()).message());
  }
}

asio::awaitable<Result<std::size_t>> send_on_peer_socket(PeerSockets& sockets,
                                                         const udp::endpoint& destination,
                                                         std::span<const std::uint8_t> datagram) {
  const std::array<std::span<const std::uint8_t>, 1> one{datagram};
  co_return co_await send_batch_on_peer_socket(sockets, destination, one);
}

}  // namespace tarnwick_core::peer_socket
