#include "reverse_proxy/sockets.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "config/log.hpp"
#include "connect/address_race.hpp"
#include "resolver/resolver.hpp"
#include "reverse_proxy/pipe_pool.hpp"
#include "runtime/io_thread.hpp"

namespace tarnwick_core::reverse_proxy {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using boost::system::error_code;

namespace {

constexpr std::size_t kSpliceBuffer = 64 * 1024;
// What one splice asks of a pipe: all it holds.
constexpr std::size_t kPipeBytes = 256 * 1024;

// What the two directions of a splice and its idle watch share; all of them run on the
// splice's strand.
struct SpliceState {
  explicit SpliceState(const asio::any_io_executor& executor) : idle_timer(executor) {}
  asio::steady_timer idle_timer;
  std::chrono::steady_clock::time_point last_transfer = std::chrono::steady_clock::now();
  int directions_done = 0;
  ConnectionTable::Ticket* ticket = nullptr;
};

void transferred(SpliceState& splice) {
  splice.last_transfer = std::chrono::steady_clock::now();
  if (splice.ticket != nullptr) splice.ticket->touch();
}

[[noreturn]] void fail_with(int error) {
  throw boost::system::system_error(error_code(error, boost::system::system_category()));
}

// A pipe of the pool for as long as a direction moves bytes through it: given back when it
// was emptied, closed when an error or an abort left bytes in it.
struct PipeLease {
  PipePool& pool;
  std::optional<Pipe> pipe;
  bool empty = false;
  ~PipeLease() {
    if (!pipe) return;
    if (empty) {
      pool.give_back(std::move(*pipe));
    } else {
      pool.discard(std::move(*pipe));
    }
  }
};

// After this many bytes in one go a direction lets the thread's other work run.
constexpr std::size_t kBytesPerTurn = 1024 * 1024;

asio::awaitable<void> take_byte_turns(std::size_t& moved) {
  if (moved < kBytesPerTurn) co_return;
  moved = 0;
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Moves what `from` holds to `to` through the leased pipe, inside the kernel, until `from`
// has nothing more for now (true) or has ended its stream (false).
asio::awaitable<bool> splice_through(ip::tcp::socket& from, ip::tcp::socket& to, PipeLease& lease,
                                     SpliceState& splice) {
  const int in = lease.pipe->write_end();
  const int out = lease.pipe->read_end();
  std::size_t moved = 0;
  for (;;) {
    lease.empty = true;
    const ssize_t n = ::splice(from.native_handle(), nullptr, in, nullptr, kPipeBytes,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      // The pipe was empty: nothing to read.
      if (errno == EAGAIN) co_return true;
      fail_with(errno);
    }
    lease.empty = false;
    transferred(splice);
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      const ssize_t m = ::splice(out, nullptr, to.native_handle(), nullptr, left,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        left -= static_cast<std::size_t>(m);
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno == EAGAIN) {
        auto [wait_error] = co_await to.async_wait(ip::tcp::socket::wait_write, kNoThrow);
        if (wait_error) throw boost::system::system_error(wait_error);
        continue;
      }
      fail_with(m == 0 ? EPIPE : errno);
    }
    moved += static_cast<std::size_t>(n);
    co_await take_byte_turns(moved);
  }
}

// The same through a buffer of this direction's own, for when every pipe is taken. The
// buffer is only made once there are bytes to carry.
asio::awaitable<bool> copy_through(ip::tcp::socket& from, ip::tcp::socket& to,
                                   std::unique_ptr<char[]>& buffer, SpliceState& splice) {
  if (!buffer) buffer = std::make_unique<char[]>(kSpliceBuffer);
  std::size_t moved = 0;
  for (;;) {
    error_code read_error;
    const std::size_t n = from.read_some(asio::buffer(buffer.get(), kSpliceBuffer), read_error);
    if (read_error == asio::error::would_block) co_return true;
    if (read_error == asio::error::eof) co_return false;
    if (read_error) throw boost::system::system_error(read_error);
    transferred(splice);
    auto [write_error, written] =
        co_await asio::async_write(to, asio::buffer(buffer.get(), n), kNoThrow);
    if (write_error) throw boost::system::system_error(write_error);
    moved += n;
    co_await take_byte_turns(moved);
  }
}

// One direction: from `from` to `to` until `from` ends, then shut down writing on `to`. Both
// sockets are non-blocking: every read or splice returns at once, and only an empty socket
// (or a full one) is waited for.
asio::awaitable<void> copy_one_way(ip::tcp::socket& from, ip::tcp::socket& to,
                                   SpliceState& splice) {
  std::unique_ptr<char[]> buffer;
  for (bool more = true; more;) {
    auto [wait_error] = co_await from.async_wait(ip::tcp::socket::wait_read, kNoThrow);
    if (wait_error) throw boost::system::system_error(wait_error);
    PipeLease lease{relay_pipes(), relay_pipes().take()};
    if (lease.pipe) {
      more = co_await splice_through(from, to, lease, splice);
    } else {
      more = co_await copy_through(from, to, buffer, splice);
    }
  }
  error_code ignored;
  to.shutdown(ip::tcp::socket::shutdown_send, ignored);
  if (++splice.directions_done == 2) splice.idle_timer.cancel();
}

// Ends (with timed_out) once neither direction has carried a byte for `limit`; returns when
// both directions are done.
asio::awaitable<void> watch_idle(SpliceState& splice, std::chrono::milliseconds limit) {
  for (;;) {
    if (splice.directions_done == 2) co_return;
    const auto due = splice.last_transfer + limit;
    if (std::chrono::steady_clock::now() >= due) {
      throw boost::system::system_error(asio::error::timed_out);
    }
    splice.idle_timer.expires_at(due);
    auto [error] = co_await splice.idle_timer.async_wait(kNoThrow);
    if (splice.directions_done == 2) co_return;
    if (error) throw boost::system::system_error(error);
  }
}

}  // namespace

void close_on_exec(int fd) {
  // FD_CLOEXEC is the only descriptor flag there is: nothing to read and keep first.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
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

asio::awaitable<Result<std::vector<ip::address>>> resolve_resource(std::string_view host,
                                                                   const GatewayEnv& env) {
  error_code ec;
  const ip::address literal = ip::make_address(host, ec);
  if (!ec) co_return std::vector<ip::address>{literal};
  auto looking = resolver::look_up(std::string(host), env.connect_timeout);
  resolver::Answer found = co_await std::move(looking);
  if (found.ok()) co_return std::move(found.addresses);
  // Every visitor of a dead or failing name gets here: one line a minute per name says so,
  // with the time this visitor waited (a refusing name server answers at once).
  if (found.failure == resolver::Failure::kNoAnswer) {
    env.write_visitor_log(
        fmt::format("name lookup of {}", host),
        fmt::format("[tarnwick] reverse proxy: name lookup of {} timed out after {} ms",
                    outside_text(host), found.waited.count()));
  } else if (found.failure != resolver::Failure::kNoSuchName &&
             found.failure != resolver::Failure::kNoAddress) {
    env.write_visitor_log(
        fmt::format("name lookup of {}", host),
        fmt::format("[tarnwick] reverse proxy: name lookup of {} failed after {} ms: {}",
                    outside_text(host), found.waited.count(), outside_text(found.error)));
  }
  co_return Error{std::move(found.error)};
}

asio::awaitable<Result<ip::tcp::socket>> connect_to_resource(std::string_view host,
                                                             std::uint16_t port,
                                                             const GatewayEnv& env,
                                                             ConnectionTable::Ticket* ticket) {
  // The lookup keeps its own time, from its start on its thread.
  auto addresses = co_await resolve_resource(host, env);
  if (!addresses) co_return std::move(addresses).take_error();
  // Raced, so that an address whose packets are dropped costs a moment, not the limit.
  connect::RaceOptions options;
  if (ticket != nullptr) {
    options.on_sockets = [ticket](std::size_t open) {
      return ticket->set_cost(kVisitorDescriptors + open);
    };
  }
  auto racing =
      connect::race_connect(std::move(*addresses), port, env.connect_timeout, std::move(options));
  connect::RaceResult raced = co_await std::move(racing);
  if (const auto* failure = std::get_if<connect::RaceFailure>(&raced))
    co_return Error{failure->text(error_code(asio::error::timed_out).message())};
  ip::tcp::socket socket = std::move(std::get<ip::tcp::socket>(raced));
  error_code ec;
  socket.set_option(ip::tcp::no_delay(true), ec);
  co_return std::move(socket);
}

// How long a relayed visitor that ended its side with nothing sent is still given its
// connect (see visitor_left).
constexpr std::chrono::milliseconds kHalfClosedGrace{400};

asio::awaitable<void> visitor_left(ip::tcp::socket& visitor, VisitorLeaves how) {
  const int fd = visitor.native_handle();
  for (;;) {
    auto [error] = co_await visitor.async_wait(ip::tcp::socket::wait_read, kNoThrow);
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    if (error) co_return;
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) {
      if (how == VisitorLeaves::on_end_with_nothing_unread) {
        // A relayed client with nothing to say may end its side at once and still wait for
        // a resource that speaks first (a banner, a greeting): a resource that answers the
        // connect within this grace still reaches it, and one that does not frees the
        // visitor's place well within a second, as for any visitor who went.
        asio::steady_timer grace(co_await asio::this_coro::executor, kHalfClosedGrace);
        auto [waited] = co_await grace.async_wait(kNoThrow);
        if (waited) throw boost::system::system_error(waited);
      }
      co_return;
    }
    if (n > 0) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
  }
  // Bytes wait unread (the rest of a body, a next request, what a relay is to carry), and
  // readiness tells nothing more until they are read: the end behind them is looked for
  // now and then instead.
  constexpr std::chrono::milliseconds kLookEvery{250};
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    pollfd state{fd, POLLRDHUP, 0};
    if (::poll(&state, 1, 0) > 0) {
      if ((state.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) co_return;
      if ((state.revents & POLLRDHUP) != 0 && how == VisitorLeaves::on_any_end) co_return;
    }
    pause.expires_after(kLookEvery);
    auto [error] = co_await pause.async_wait(kNoThrow);
    if (error) throw boost::system::system_error(error);
  }
}

asio::awaitable<Result<void>> splice_streams(ip::tcp::socket& a, ip::tcp::socket& b,
                                             std::chrono::milliseconds idle_limit,
                                             ConnectionTable::Ticket* ticket) {
  using namespace asio::experimental::awaitable_operators;
  SpliceState splice(co_await asio::this_coro::executor);
  splice.ticket = ticket;
  for (ip::tcp::socket* socket : {&a, &b}) {
    error_code ec;
    socket->non_blocking(true, ec);
    if (ec) co_return Error{ec.message()};
  }
  try {
    auto forward = copy_one_way(a, b, splice);
    auto backward = copy_one_way(b, a, splice);
    if (idle_limit.count() > 0) {
      co_await (std::move(forward) && std::move(backward) && watch_idle(splice, idle_limit));
    } else {
      co_await (std::move(forward) && std::move(backward));
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    // Quiet for too long: an end like any other.
    if (e.code() == asio::error::timed_out) co_return Result<void>{};
    co_return Error{e.code().message()};
  }
  co_return Result<void>{};
}

// The longest the accept loop waits for a connection it pushed out to end.
constexpr std::chrono::milliseconds kPushedOutWait{1000};
// How often the accept loop looks for room that fresh connections are about to make.
constexpr std::chrono::milliseconds kRoomRetry{10};

// Visitors turned away while their refusal goes out, beyond the table: each holds its socket
// for at most kRefusalTime. Past this many a visitor turned away is closed at once.
constexpr int kMostRefusals = 64;
constexpr std::chrono::milliseconds kRefusalTime{1000};
constexpr std::size_t kRefusalDrain = 64 * 1024;
std::atomic<int> refusals_under_way{0};

// Sends `refusal` to a visitor the table has no place for, and reads and drops what it sent
// until it closes: closing with its request unread would reset the connection, which can take
// the answer with it. Bounded in time and bytes.
asio::awaitable<void> refuse_visitor(ip::tcp::socket socket, std::string_view refusal) {
  using namespace asio::experimental::awaitable_operators;
  struct Done {
    ~Done() { refusals_under_way.fetch_sub(1, std::memory_order_relaxed); }
  } done;
  (void)::send(socket.native_handle(), refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  error_code ec;
  socket.shutdown(ip::tcp::socket::shutdown_send, ec);
  socket.non_blocking(true, ec);
  asio::steady_timer limit(socket.get_executor(), kRefusalTime);
  std::array<char, 4096> scratch;
  for (std::size_t drained = 0; drained < kRefusalDrain;) {
    auto outcome = co_await (socket.async_wait(ip::tcp::socket::wait_read, kNoThrow) ||
                             limit.async_wait(kNoThrow));
    if (outcome.index() == 1 || std::get<0>(std::get<0>(outcome))) co_return;
    const std::size_t n = socket.read_some(asio::buffer(scratch), ec);
    if (ec && ec != asio::error::would_block) co_return;
    drained += n;
  }
}

asio::awaitable<void> accept_connections(ip::tcp::acceptor& acceptor, const GatewayEnv& env,
                                         std::string_view error_prefix, ConnectionTable& table,
                                         const ServeConnection& serve,
                                         const WelcomeConnection& welcome,
                                         std::string_view refusal) {
  using namespace asio::experimental::awaitable_operators;
  constexpr std::chrono::milliseconds kLongestPause{1000};
  std::chrono::milliseconds pause = env.accept_error_pause;
  const std::string error_key(error_prefix);
  for (;;) {
    ip::tcp::endpoint peer;
    auto [error, socket] =
        co_await acceptor.async_accept(env.connection_loops().next(), peer, kNoThrow);
    if (error) {
      if (error == asio::error::operation_aborted) co_return;
      env.write_visitor_log(error_key, fmt::format("{}: {}", error_prefix, error.message()));
      co_await runtime::system_clock().sleep_for(pause);
      pause = std::min(pause * 2, std::max(kLongestPause, env.accept_error_pause));
      continue;
    }
    pause = env.accept_error_pause;
    close_on_exec(socket.native_handle());
    if (welcome && !welcome(peer.address())) continue;
    runtime::Task pushed_out;
    bool soon = false;
    auto ticket = table.admit(peer.address(), kVisitorDescriptors, &pushed_out, &soon);
    // A crowd that came at once fills the table before its requests are read: this one waits
    // (and the rest in the listen queue, holding no descriptor) until they have asked and the
    // longest waiting of them can make room.
    for (auto waited = std::chrono::milliseconds(0);
         !ticket && soon && waited < 2 * kFreshConnection; waited += kRoomRetry) {
      co_await runtime::system_clock().sleep_for(kRoomRetry);
      ticket = table.admit(peer.address(), kVisitorDescriptors, &pushed_out, &soon);
    }
    if (!ticket) {
      // Every connection that could make room is answering a request: this one is turned
      // away, with an answer where the protocol has one.
      const ConnectionCaps caps = table.caps();
      env.write_visitor_log(
          error_key + " cap",
          fmt::format("[tarnwick] reverse proxy: connection limit reached ({} descriptors in "
                      "all, {} per address) - closing a new connection from {}",
                      caps.descriptors, caps.per_source, peer.address().to_string()));
      if (!refusal.empty() &&
          refusals_under_way.fetch_add(1, std::memory_order_relaxed) < kMostRefusals) {
        const auto loop = socket.get_executor();
        asio::co_spawn(loop, refuse_visitor(std::move(socket), refusal), asio::detached);
      } else if (!refusal.empty()) {
        refusals_under_way.fetch_sub(1, std::memory_order_relaxed);
      }
      continue;
    }
    ConnectionTable::TaskSlot slot = ticket->task_slot();
    const auto loop = socket.get_executor();
    slot.attach(runtime::Task::spawn(loop, serve(std::move(socket), peer, std::move(*ticket))));
    // A connection pushed out keeps its descriptors until its task has ended on its loop:
    // accepting on before then, a flood would pile them up past the open-file limit. Not for
    // longer than kPushedOutWait, though: the listener must not stop for as long as a task
    // might take to end.
    if (pushed_out) {
      asio::steady_timer limit(co_await asio::this_coro::executor, kPushedOutWait);
      co_await (pushed_out.join() || limit.async_wait(kNoThrow));
    }
  }
}

}  // namespace tarnwick_core::reverse_proxy
