/*
 * Routes TLS connections by the bytes a visitor sends in the clear. run_l4_listener binds, accepts
 * and hands each socket to serve_l4_connection with a shared handle to the gateway state. That
 * coroutine collects the hello in a buffer, looks the service up under the state's mutex, checks
 * the visitor's address and connects. The buffer is then replayed to the resource before splicing,
 * because those bytes are already gone from the visitor's socket.
 */
#include "reverse_proxy/l4_listener.hpp"

#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "config/log.hpp"
#include "reverse_proxy/client_hello.hpp"
#include "reverse_proxy/sockets.hpp"

namespace tarnwick_core::reverse_proxy {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using boost::system::error_code;

namespace {

// How reading the hello ended.
struct HelloRead {
  enum class Kind { hello, closed, failed } kind = Kind::failed;
  std::string error;
};

// Reads until the scan is done or invalid, the cap is reached, a deadline passes or the socket
// ends. On success `buffer` holds every byte taken from the socket, possibly more than the hello,
// and `scan` the last result.
asio::awaitable<HelloRead> read_client_hello(ip::tcp::socket& socket,
                                             std::vector<std::uint8_t>& buffer, HelloScan& scan,
                                             const GatewayEnv& env) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  const auto give_up_at = std::chrono::steady_clock::now() + env.hello_total_timeout;
  asio::steady_timer timer(executor);
  for (;;) {
    if (buffer.size() >= kHelloCap)
      co_return HelloRead{HelloRead::Kind::failed, "ClientHello exceeded size cap"};
    const std::size_t old_size = buffer.size();
    // Keeps the buffer within kHelloCap: with 14000 bytes held, 16384 - 14000 = 2384 is less than
    // 4096, so at most 2384 are read.
    const std::size_t want = std::min(kHelloReadSize, kHelloCap - old_size);
    buffer.resize(old_size + want);
    // Each read gets a fresh hello_read_timeout, but not past give_up_at, so a visitor sending a
    // byte at a time cannot stretch the whole wait.
    timer.expires_at(
        std::min(give_up_at, std::chrono::steady_clock::now() + env.hello_read_timeout));
    auto read = socket.async_read_some(asio::buffer(buffer.data() + old_size, want), kNoThrow);
    auto wait = timer.async_wait(kNoThrow);
    auto first = co_await (std::move(read) || std::move(wait));
    if (first.index() == 1) {
      co_return HelloRead{HelloRead::Kind::failed, "timed out waiting for ClientHello"};
    }
    auto [error, n] = std::get<0>(first);
    // Cuts off the unfilled tail, which the scan would otherwise take for received bytes.
    buffer.resize(old_size + n);
    // Pushed out of the connection table (or stopped): no failure of the visitor's.
    if (error == asio::error::eof || error == asio::error::operation_aborted) {
      co_return HelloRead{HelloRead::Kind::closed, {}};
    }
    if (error) co_return HelloRead{HelloRead::Kind::failed, error.message()};
    scan = scan_client_hello(buffer);
    if (scan.status == HelloScan::Status::invalid) {
      co_return HelloRead{HelloRead::Kind::failed, "not a valid TLS ClientHello"};
    }
    if (scan.status == HelloScan::Status::done) co_return HelloRead{HelloRead::Kind::hello, {}};
  }
}

}  // namespace

asio::awaitable<void> run_l4_listener(ip::tcp::endpoint address, GatewayHandle state) {
  const GatewayEnv& env = *state->env;
  ip::tcp::acceptor acceptor = co_await bind_listener_with_retry("TLS-passthrough", address, env);
  co_await accept_connections(
      acceptor, env, "[tarnwick] reverse proxy: L4 accept error", env.connection_table(),
      [&](ip::tcp::socket socket, const ip::tcp::endpoint& peer, ConnectionTable::Ticket ticket) {
        return serve_l4_connection(std::move(socket), peer, state, std::move(ticket));
      });
}

asio::awaitable<void> serve_l4_connection(ip::tcp::socket socket, ip::tcp::endpoint peer,
                                          GatewayHandle state, ConnectionTable::Ticket ticket) {
  // Held on its own, since `state` is let go before connecting while logging and connecting still
  // need the environment.
  const std::shared_ptr<const GatewayEnv> env = state->env;
  const auto fail = [&](std::string_view error) {
    env->write_visitor_log(fmt::format("[tarnwick] reverse proxy: L4 connection error: {}", error));
  };
  std::vector<std::uint8_t> hello;
  hello.reserve(kHelloReadSize);
  HelloScan scan;
  const HelloRead read = co_await read_client_hello(socket, hello, scan, *env);
  if (read.kind == HelloRead::Kind::closed) co_return;
  if (read.kind == HelloRead::Kind::failed) {
    fail(read.error);
    co_return;
  }
  if (!scan.server_name) co_return;
  const std::string_view name = *scan.server_name;
  // "notes.home.example" gives "notes"; without a dot, find returns npos and the whole name is the
  // slug.
  const std::string_view slug = name.substr(0, name.find('.'));

  std::optional<HostedService> service;
  {
    // The service is copied out so that the mutex is free again before the connection attempt.
    auto guard = co_await state->mutex.lock();
    if (auto it = state->tls_services.find(slug); it != state->tls_services.end()) {
      service = it->second;
    }
  }
  state.reset();  // a connection does not keep the gateway's state alive
  if (!service) co_return;
  if (check_service_access(service->ip_rules, peer.address()) == Access::refused) co_return;

  // The result has two layers: the outer one is empty when the visitor left during the attempt,
  // the inner one holds the resource's socket or the error.
  auto connected =
      co_await unless_visitor_leaves(socket, VisitorLeaves::on_end_with_nothing_unread,
                                     connect_to_resource(resource_host(service->resource_address),
                                                         service->target_port, *env, &ticket));
  if (!connected) co_return;  // nobody is left to relay for
  auto& upstream = *connected;
  if (!upstream) {
    env->write_visitor_log(fmt::format(
        "[tarnwick] reverse proxy: failed to reach resource {}:{}: {}",
        outside_text(service->resource_address), service->target_port, upstream.error()));
    fail(upstream.error());
    co_return;
  }
  auto [write_error, written] =
      co_await asio::async_write(*upstream, asio::buffer(hello), kNoThrow);
  if (write_error) {
    fail(write_error.message());
    co_return;
  }
  hello = {};
  error_code ignored;
  // Best effort: a socket that refuses the option is still relayed.
  socket.set_option(ip::tcp::no_delay(true), ignored);
  auto spliced = co_await splice_streams(socket, *upstream, {}, &ticket);
  if (!spliced) fail(spliced.error());
}

}  // namespace tarnwick_core::reverse_proxy
