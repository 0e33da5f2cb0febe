#include "peer_socket/peer_socket.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick_core::peer_socket {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr int kSocketBuffer = 8 << 20;

void enlarge_buffers(udp::socket& socket) {
  const int fd = socket.native_handle();
  // The FORCE variants pass the system limit when we may; otherwise the plain ones get what
  // the limit allows.
  for (const auto& [force, plain] :
       {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0)
      (void)::setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
  }
}

}  // namespace

Result<udp::socket> bind_peer_socket(const asio::any_io_executor& executor,
                                     const udp::endpoint& at) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(at.protocol(), ec);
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

asio::awaitable<Result<std::size_t>> send_on_peer_socket(PeerSockets& sockets,
                                                         const udp::endpoint& destination,
                                                         std::span<const std::uint8_t> datagram) {
  udp::socket* socket = &sockets.ipv4_socket;
  if (destination.address().is_v6()) {
    if (!sockets.ipv6_socket) co_return fail("{}", kNoIpv6Socket);
    socket = &*sockets.ipv6_socket;
  }
  for (;;) {
    const ssize_t n = ::sendto(socket->native_handle(), datagram.data(), datagram.size(),
                               MSG_DONTWAIT, destination.data(), destination.size());
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return fail("{}", std::error_code(errno, std::system_category()).message());
    boost::system::error_code ec;
    co_await socket->async_wait(udp::socket::wait_write,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }
}

}  // namespace tarnwick_core::peer_socket
