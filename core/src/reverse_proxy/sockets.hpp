// Socket work that the gateway's listeners share: binding a listener (once, or until it
// succeeds), connecting to a resource by name or address, and splicing two streams.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "reverse_proxy/state.hpp"
#include "util/result.hpp"

namespace tarnwick_core::reverse_proxy {

// Keeps a socket out of the programs the process starts (route and filter commands): a
// child holding a listener's descriptor would keep its port bound after the gateway let go.
void close_on_exec(int fd);

// A TCP listener on `address` with address reuse, or the error text.
Result<boost::asio::ip::tcp::acceptor> bind_tcp_listener(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& address);

// Binds, retrying every env.bind_retry for as long as the task runs. The first failure and
// the eventual success after one are logged with `label`.
boost::asio::awaitable<boost::asio::ip::tcp::acceptor> bind_listener_with_retry(
    std::string_view label, const boost::asio::ip::tcp::endpoint& address, const GatewayEnv& env);

// The addresses of a resource host: an address as written, or what the name resolves to.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> resolve_resource(
    std::string_view host);

// A stream to host:port, trying every address the host resolves to in turn.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_to_resource(
    std::string_view host, std::uint16_t port);

// Copies bytes both ways until both directions have ended; when one side ends its stream the
// write side towards the other is shut down. The first error of either side ends both.
boost::asio::awaitable<Result<void>> splice_streams(boost::asio::ip::tcp::socket& a,
                                                    boost::asio::ip::tcp::socket& b);

// Accepts connections until the listener is closed or the task ends, handing each (already
// kept out of child processes) to `serve`. An accept error is logged as "<error_prefix>: <why>"
// and followed by a pause, so that a listener out of descriptors does not spin.
boost::asio::awaitable<void> accept_connections(
    boost::asio::ip::tcp::acceptor& acceptor, const GatewayEnv& env, std::string_view error_prefix,
    const std::function<void(boost::asio::ip::tcp::socket, const boost::asio::ip::tcp::endpoint&)>&
        serve);

}  // namespace tarnwick_core::reverse_proxy
