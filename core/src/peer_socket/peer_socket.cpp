#include "peer_socket/peer_socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/socket_buffers.hpp"
#include "runtime/close_on_exec.hpp"

namespace tarnwick_core::peer_socket {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr int kSocketBuffer = 8 << 20;

void enlarge_buffers(udp::socket& socket) {
  platform::enlarge_receive_buffer(socket.native_handle(), kSocketBuffer);
  platform::enlarge_send_buffer(socket.native_handle(), kSocketBuffer);
}

}  // namespace

Result<udp::socket> bind_peer_socket(const asio::any_io_executor& executor,
                                     const udp::endpoint& at) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  runtime::open_close_on_exec(socket, at.protocol(), ec);
  if (!ec && at.address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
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

// Sends from the front of `datagrams` what the socket takes without waiting and drops it
// from `datagrams`; the bytes sent. Stops early only at a full buffer.
Result<std::size_t> send_some(PeerSockets& sockets, udp::socket& socket,
                              const udp::endpoint& destination,
                              std::span<const std::span<const std::uint8_t>>& datagrams) {
  std::size_t total = 0;
  while (!datagrams.empty()) {
    const std::size_t run = sockets.segmentation.on() ? segment_run(datagrams) : 1;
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
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) break;
    if (run > 1 &&
        (error == EIO || error == EINVAL || error == EOPNOTSUPP || error == ENOPROTOOPT)) {
      // The route cannot segment (no checksum offload, or an old kernel): one by one.
      sockets.segmentation.turn_off();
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
