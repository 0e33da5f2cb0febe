// Socket work that the gateway's listeners share: binding a listener (once, or until it
// succeeds), connecting to a resource by name or address, and splicing two streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "reverse_proxy/connection_table.hpp"
#include "reverse_proxy/state.hpp"
#include "util/result.hpp"

namespace tarnwick_core::reverse_proxy {

// The gateway's completion token: a failed wait or transfer comes back as a value to act on.
inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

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

// The addresses of a resource host: an address as written, or what the name resolves to, by
// the program's resolver within env.connect_timeout. Errors are the resolver's texts ("no name
// server answered in time", "the name does not exist", "the name has no address of that
// kind", or the name server's failure).
boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> resolve_resource(
    std::string_view host, const GatewayEnv& env);

// A stream to host:port: the host's lookup as above, then the addresses it resolves to raced
// (connect/address_race.hpp), all of them within env.connect_timeout: a resource that never
// answers the connect must not hold the visitor for the system's minutes, nor a dead address
// family the live one. A task ended meanwhile ends here with
// operation_aborted, as from splice_streams, instead of a failure to report. `ticket`, when
// given, counts the sockets towards the resource while they are open (the winner's stays
// counted).
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_to_resource(
    std::string_view host, std::uint16_t port, const GatewayEnv& env,
    ConnectionTable::Ticket* ticket = nullptr);

// What shows that a visitor has left while the gateway waits on its behalf.
enum class VisitorLeaves {
  // Any end of its stream, a reset included: an HTTP visitor that ended its side after its
  // request has gone, as browsers and proxies do not half-close.
  on_any_end,
  // A reset, or the end of its stream with nothing of it unread: a relayed stream may end its
  // sending side after what it sent and still wait for the answer. One that ended it before
  // sending anything is given a short grace first, for a resource that speaks first.
  on_end_with_nothing_unread,
};

// Returns once the visitor on `visitor` has left (see VisitorLeaves); ends with
// operation_aborted when cancelled. It only looks at the socket: nothing of it is read.
boost::asio::awaitable<void> visitor_left(boost::asio::ip::tcp::socket& visitor, VisitorLeaves how);

// Runs `work` (a lookup or connect on the visitor's behalf) until it ends or the visitor
// leaves, whichever comes first. None when the visitor left: `work` has been ended then, its
// lookup left (one that other callers still wait for goes on), its connect cancelled, so that
// a stranger who asks and leaves holds nothing for the rest of the time-out. Nothing else may
// read the visitor's socket meanwhile.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_visitor_leaves(
    boost::asio::ip::tcp::socket& visitor, VisitorLeaves how, boost::asio::awaitable<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(work) || visitor_left(visitor, how));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

// Copies bytes both ways until both directions have ended; when one side ends its stream the
// write side towards the other is shut down. The first error of either side ends both. With
// an `idle_limit`, both directions quiet for that long end it too (not an error). `ticket`,
// when given, hears of every transfer. Bytes move inside the kernel through a pipe of the
// relay pool (pipe_pool.hpp) held only while they do; with every pipe taken, through a buffer
// of the direction's own, made only once it has bytes to carry: a connection that never sends
// costs neither.
boost::asio::awaitable<Result<void>> splice_streams(boost::asio::ip::tcp::socket& a,
                                                    boost::asio::ip::tcp::socket& b,
                                                    std::chrono::milliseconds idle_limit = {},
                                                    ConnectionTable::Ticket* ticket = nullptr);

// Accepts connections until the listener is closed or the task ends. Each one (already kept
// out of child processes) that `welcome` lets in (all, when it is empty) gets a place in
// `table` for its own socket, and is handed with its ticket to `serve`, which returns the
// connection's body. One that finds no place is sent `refusal` (when given) and closed once
// its visitor has closed too, within a second; a bounded number at a time, else closed at
// once. A connection turned away by `welcome` never takes a place: it could
// otherwise push out one that is allowed. An accept error (such as running out of descriptors) is
// followed by a pause that doubles while errors go on, up to a second, and logged as
// "<error_prefix>: <why>" once a minute with the count of the others. Each socket belongs to
// one of env.connection_loops() in turn, and its connection runs there as a task of its own.
using ServeConnection = std::function<boost::asio::awaitable<void>(
    boost::asio::ip::tcp::socket, const boost::asio::ip::tcp::endpoint&, ConnectionTable::Ticket)>;
using WelcomeConnection = std::function<bool(const boost::asio::ip::address&)>;
boost::asio::awaitable<void> accept_connections(
    boost::asio::ip::tcp::acceptor& acceptor, const GatewayEnv& env, std::string_view error_prefix,
    ConnectionTable& table, const ServeConnection& serve, const WelcomeConnection& welcome = {},
    std::string_view refusal = {});

}  // namespace tarnwick_core::reverse_proxy
