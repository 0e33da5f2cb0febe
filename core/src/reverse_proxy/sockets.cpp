#include "reverse_proxy/sockets.hpp"

#include <fcntl.h>

#include <array>
#include <string>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarnwick_core::reverse_proxy {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using boost::system::error_code;

namespace {

constexpr std::size_t kSpliceBuffer = 64 * 1024;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// One direction: from `from` to `to` until `from` ends, then shut down writing on `to`.
asio::awaitable<void> copy_one_way(ip::tcp::socket& from, ip::tcp::socket& to) {
  std::array<char, kSpliceBuffer> buffer;
  for (;;) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), kNoThrow);
    if (n > 0) {
      auto [write_error, written] =
          co_await asio::async_write(to, asio::buffer(buffer.data(), n), kNoThrow);
      if (write_error) throw boost::system::system_error(write_error);
    }
    if (read_error == asio::error::eof) break;
    if (read_error) throw boost::system::system_error(read_error);
  }
  error_code ignored;
  to.shutdown(ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace

void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

Result<ip::tcp::acceptor> bind_tcp_listener(const asio::any_io_executor& executor,
                                            const ip::tcp::endpoint& address) {
  ip::tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.open(address.protocol(), ec);
  if (!ec) close_on_exec(acceptor.native_handle());
  if (!ec) acceptor.set_option(ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{ec.message()};
  return acceptor;
}

asio::awaitable<ip::tcp::acceptor> bind_listener_with_retry(std::string_view label,
                                                            const ip::tcp::endpoint& address,
                                                            const GatewayEnv& env) {
  const auto executor = co_await asio::this_coro::executor;
  bool failure_logged = false;
  for (;;) {
    auto bound = bind_tcp_listener(executor, address);
    if (bound) {
      if (failure_logged) {
        env.write_log(fmt::format("[tarnwick] reverse proxy: {} listener bound on {}", label,
                                  endpoint_text(address)));
      }
      co_return std::move(*bound);
    }
    if (!failure_logged) {
      failure_logged = true;
      env.write_log(fmt::format(
          "[tarnwick] reverse proxy: failed to bind {} listener on {}: {} - retrying every 5 s",
          label, endpoint_text(address), bound.error()));
    }
    co_await runtime::system_clock().sleep_for(env.bind_retry);
  }
}

asio::awaitable<Result<std::vector<ip::address>>> resolve_resource(std::string_view host) {
  error_code ec;
  // An address needs no lookup: the resolver's thread would be a queue for every request.
  const ip::address literal = ip::make_address(std::string(host), ec);
  if (!ec) co_return std::vector<ip::address>{literal};
  ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolve_error, results] = co_await resolver.async_resolve(
      std::string(host), "0", ip::resolver_base::numeric_service, kNoThrow);
  if (resolve_error) co_return Error{resolve_error.message()};
  std::vector<ip::address> addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
  co_return addresses;
}

asio::awaitable<Result<ip::tcp::socket>> connect_to_resource(std::string_view host,
                                                             std::uint16_t port) {
  auto addresses = co_await resolve_resource(host);
  if (!addresses) co_return std::move(addresses).take_error();
  std::vector<ip::tcp::endpoint> endpoints;
  for (const auto& address : *addresses) endpoints.emplace_back(address, port);
  ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [connect_error, ignored] = co_await asio::async_connect(socket, endpoints, kNoThrow);
  if (connect_error) co_return Error{connect_error.message()};
  close_on_exec(socket.native_handle());
  error_code ec;
  socket.set_option(ip::tcp::no_delay(true), ec);
  co_return std::move(socket);
}

asio::awaitable<Result<void>> splice_streams(ip::tcp::socket& a, ip::tcp::socket& b) {
  using namespace asio::experimental::awaitable_operators;
  try {
    auto forward = copy_one_way(a, b);
    auto backward = copy_one_way(b, a);
    co_await (std::move(forward) && std::move(backward));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return Error{e.code().message()};
  }
  co_return Result<void>{};
}

asio::awaitable<void> accept_connections(
    ip::tcp::acceptor& acceptor, const GatewayEnv& env, std::string_view error_prefix,
    const std::function<void(ip::tcp::socket, const ip::tcp::endpoint&)>& serve) {
  for (;;) {
    ip::tcp::endpoint peer;
    auto [error, socket] = co_await acceptor.async_accept(peer, kNoThrow);
    if (error) {
      if (error == asio::error::operation_aborted) co_return;
      env.write_log(fmt::format("{}: {}", error_prefix, error.message()));
      co_await runtime::system_clock().sleep_for(env.accept_error_pause);
      continue;
    }
    close_on_exec(socket.native_handle());
    serve(std::move(socket), peer);
  }
}

}  // namespace tarnwick_core::reverse_proxy
