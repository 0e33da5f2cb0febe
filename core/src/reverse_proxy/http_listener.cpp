// Everything of the gateway that speaks HTTP on the wire lives in this file: the listener's
// server side and the client side towards the resource, both on Boost.Beast.
#include "reverse_proxy/http_listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include "reverse_proxy/http_request.hpp"
#include "reverse_proxy/sockets.hpp"

namespace tarnwick_core::reverse_proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ip = boost::asio::ip;
using boost::system::error_code;
using std::chrono::steady_clock;

namespace {

// The most one read asks for, as the HTTP library's own reads do.
constexpr std::size_t kReadSize = 64 * 1024;
// The most a connection keeps of its buffer for the resource's answers between requests.
constexpr std::size_t kKeptBuffer = 4096;

// The time limit of whatever a connection waits for: the visitor's next request, the
// resource's answer. One watcher per connection rather than a timer per read and write: a
// wait only names its socket and its deadline, which costs no timer work. The watcher sleeps
// at most `shortest` at a time, the shortest limit any wait sets, so no new deadline can come
// before its next wake-up and a wait never has to wake it.
// The checks run as timer callbacks on the connection's strand, the one its waits run on, and
// hold the watcher alive themselves: no task or coroutine of their own for each connection.
class StepDeadline : public std::enable_shared_from_this<StepDeadline> {
 public:
  // `executor`: the connection's.
  StepDeadline(const asio::any_io_executor& executor, std::chrono::milliseconds shortest)
      : timer_(executor), shortest_(std::max(shortest, std::chrono::milliseconds(10))) {}

  // Waits on `socket` end with a time-out once `limit` has passed, until disarmed.
  void arm(ip::tcp::socket& socket, std::chrono::milliseconds limit) {
    socket_ = &socket;
    at_ = steady_clock::now() + limit;
    expired_ = false;
  }
  void disarm() { socket_ = nullptr; }
  // Whether the armed wait ran out of time.
  bool expired() const { return expired_; }

  // Cancels the armed socket's wait at the deadline, until stopped.
  void start() { check(); }
  // After this no wait is cancelled any more: the connection and its socket may go.
  void stop() {
    stopped_ = true;
    socket_ = nullptr;
    timer_.cancel();
  }

 private:
  void check() {
    const auto now = steady_clock::now();
    if (socket_ != nullptr && now >= at_) {
      expired_ = true;
      error_code ignored;
      socket_->cancel(ignored);
      socket_ = nullptr;
    }
    const auto cap = now + shortest_;
    timer_.expires_at(socket_ != nullptr ? std::min(at_, cap) : cap);
    timer_.async_wait([self = shared_from_this()](const error_code& error) {
      if (!error && !self->stopped_) self->check();
    });
  }

  asio::steady_timer timer_;
  const std::chrono::milliseconds shortest_;
  ip::tcp::socket* socket_ = nullptr;
  steady_clock::time_point at_{};
  bool expired_ = false;
  bool stopped_ = false;
};

// How a step's time limit counts: for the whole step (a request or answer head, a write, a
// connect), or for each wait, so that a long body keeps going while it makes progress.
enum class Limit { whole, each_wait };

// Runs `attempt`, a write (or a read that keeps nothing) on the non-blocking `socket`, until
// it no longer wants the socket to get ready, and waits for that in between, within `limit`.
// Writes go straight to the socket and the runtime is only asked to wait: an operation of the
// runtime that completes at once is queued as a completion of its own, which wakes the
// runtime's other thread to run it, and a write mostly completes at once. `wait_first`: only
// for a wait on writability that cannot be met yet (a connect under way). A read must be
// tried first: readiness that came before the wait was queued has already been reported to
// the reactor and would not wake the wait.
template <class Attempt>
asio::awaitable<error_code> on_ready(ip::tcp::socket& socket, asio::socket_base::wait_type wait,
                                     StepDeadline& deadline, std::chrono::milliseconds limit,
                                     Limit counts, Attempt attempt, bool wait_first = false) {
  deadline.arm(socket, limit);
  // However this ends, the socket may go away after it.
  struct Disarm {
    StepDeadline& deadline;
    ~Disarm() { deadline.disarm(); }
  } disarm{deadline};
  for (bool try_now = !wait_first;; try_now = true) {
    if (try_now) {
      error_code ec;
      attempt(ec);
      if (ec != asio::error::would_block) co_return ec;
    }
    if (counts == Limit::each_wait) deadline.arm(socket, limit);
    auto [error] = co_await socket.async_wait(wait, kNoThrow);
    // Also when the socket got ready just as the deadline passed: the watcher has let go of
    // the socket, and a further wait would have no limit.
    if (deadline.expired()) co_return beast::error::timeout;
    if (error) co_return error;
  }
}

// What the HTTP parser reads through in read_parsed: only the bytes the runtime has put in
// the buffer already; for more it has to wait, and after the end of the stream it hears of it.
struct BufferedBytes {
  bool ended = false;
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers&, error_code& ec) {
    ec = ended ? error_code(asio::error::eof) : error_code(asio::error::would_block);
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    read_some(buffers, ec);
    throw boost::system::system_error(ec);
  }
};

// Runs `parse`, a step of an HTTP parser over `buffer` (through a BufferedBytes), until it
// needs no more bytes, and has the runtime read more into `buffer` in between, within `limit`.
// A read of the runtime costs no system call of its own while the socket has nothing: it
// tries once only when the socket may have bytes, and waits without re-arming the socket in
// the reactor, which a bare wait does each time.
template <class Parse>
asio::awaitable<error_code> read_parsed(ip::tcp::socket& socket, beast::flat_buffer& buffer,
                                        StepDeadline& deadline, std::chrono::milliseconds limit,
                                        Limit counts, Parse parse) {
  deadline.arm(socket, limit);
  struct Disarm {
    StepDeadline& deadline;
    ~Disarm() { deadline.disarm(); }
  } disarm{deadline};
  BufferedBytes stream;
  for (;;) {
    error_code ec;
    parse(stream, ec);
    if (ec != asio::error::would_block) co_return ec;
    const std::size_t room = beast::read_size(buffer, kReadSize);
    if (room == 0) co_return http::error::buffer_overflow;
    if (counts == Limit::each_wait) deadline.arm(socket, limit);
    auto [error, n] = co_await socket.async_read_some(buffer.prepare(room), kNoThrow);
    buffer.commit(n);
    if (deadline.expired()) co_return beast::error::timeout;
    if (error == asio::error::eof) {
      stream.ended = true;
    } else if (error) {
      co_return error;
    }
  }
}

// Writes all of `pieces`, one after the other, in as few system calls as the socket takes.
template <std::size_t N>
void write_pieces(ip::tcp::socket& socket, std::array<std::string_view, N>& pieces,
                  error_code& ec) {
  for (;;) {
    std::array<asio::const_buffer, N> buffers;
    std::size_t count = 0;
    for (auto piece : pieces) {
      if (!piece.empty()) buffers[count++] = asio::buffer(piece);
    }
    if (count == 0) return;
    std::size_t sent =
        socket.write_some(std::span<const asio::const_buffer>(buffers.data(), count), ec);
    if (ec) return;
    for (auto& piece : pieces) {
      const std::size_t n = std::min(sent, piece.size());
      piece.remove_prefix(n);
      sent -= n;
    }
  }
}

template <std::size_t N>
std::size_t bytes_left(const std::array<std::string_view, N>& pieces) {
  std::size_t left = 0;
  for (auto piece : pieces) left += piece.size();
  return left;
}

// Not a coroutine itself: the wait is on_ready's, whose frame keeps the pieces left to send.
template <std::size_t N>
asio::awaitable<error_code> write_all(ip::tcp::socket& socket,
                                      std::array<std::string_view, N> pieces,
                                      StepDeadline& deadline, std::chrono::milliseconds limit) {
  return on_ready(socket, asio::socket_base::wait_write, deadline, limit, Limit::whole,
                  [&socket, pieces](error_code& ec) mutable { write_pieces(socket, pieces, ec); });
}

asio::awaitable<error_code> write_all(ip::tcp::socket& socket, std::string_view data,
                                      StepDeadline& deadline, std::chrono::milliseconds limit) {
  return write_all(socket, std::array<std::string_view, 1>{data}, deadline, limit);
}

// A new non-blocking socket for `endpoint`, kept from child processes. Opened by the runtime
// rather than adopted from a descriptor made here: one it opened itself has no duplicate, so
// its close needs no separate removal from the reactor, a system call less per request.
Result<ip::tcp::socket> open_socket(const asio::any_io_executor& executor,
                                    const ip::tcp::endpoint& endpoint) {
  ip::tcp::socket socket(executor);
  error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec) return Error{ec.message()};
  close_on_exec(socket.native_handle());
  socket.non_blocking(true, ec);
  if (ec) return Error{ec.message()};
  return socket;
}

// The socket's pending error: how its connect ended.
error_code socket_error(ip::tcp::socket& socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    error = errno;
  }
  return error_code(error, boost::system::system_category());
}

// Connects a socket to the first of `endpoints` that accepts, each attempt within
// `connect_limit`, and sends `request` on it within `send_limit`. The request is written as
// soon as connect() returns: towards a near resource the handshake is done by then, and the
// wait for the socket to become writable (a reactor registration and a wake-up per request)
// is saved. Only when the socket is not ready yet does the connect get waited for.
template <std::size_t N>
asio::awaitable<Result<ip::tcp::socket>> connect_and_send(
    const std::vector<ip::tcp::endpoint>& endpoints, std::array<std::string_view, N> request,
    StepDeadline& deadline, std::chrono::milliseconds connect_limit,
    std::chrono::milliseconds send_limit) {
  const auto executor = co_await asio::this_coro::executor;
  error_code last = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    auto socket = open_socket(executor, endpoint);
    if (!socket) co_return std::move(socket).take_error();
    error_code ec;
    if (::connect(socket->native_handle(), endpoint.data(),
                  static_cast<socklen_t>(endpoint.size())) != 0) {
      ec = error_code(errno, boost::system::system_category());
    }
    const std::size_t unsent = bytes_left(request);
    if (ec == asio::error::in_progress) {
      ec = {};
      write_pieces(*socket, request, ec);
      if (ec == asio::error::would_block && bytes_left(request) == unsent) {
        // Not connected yet: wait for the connect to end.
        ec = co_await on_ready(
            *socket, asio::socket_base::wait_write, deadline, connect_limit, Limit::whole,
            [&](error_code& result) { result = socket_error(*socket); }, true);
      } else if (ec == asio::error::would_block) {
        ec = {};
      } else if (ec && bytes_left(request) != unsent) {
        co_return Error{ec.message()};
      }
    }
    // Nothing went out: this address failed.
    if (ec) {
      last = ec;
      continue;
    }
    if (bytes_left(request) > 0) {
      // The request goes out in parts: its last one must not wait for the resource's
      // acknowledgement of the ones before. Sent whole at once, it needs no such option.
      socket->set_option(ip::tcp::no_delay(true), ec);
      if (auto error = co_await write_all(*socket, request, deadline, send_limit)) {
        co_return Error{error.message()};
      }
    }
    co_return std::move(*socket);
  }
  co_return Error{last.message()};
}

template <class View>
std::string_view sv(const View& v) {
  return std::string_view(v.data(), v.size());
}

// The header names a Connection value lists, besides the hop-by-hop headers themselves.
bool listed_in_connection(std::string_view name, const std::vector<std::string_view>& listed) {
  for (auto l : listed) {
    if (iequals(l, name)) return true;
  }
  return false;
}

std::vector<std::string_view> connection_tokens(const http::fields& fields) {
  std::vector<std::string_view> tokens;
  for (const auto& field : fields) {
    if (field.name() != http::field::connection) continue;
    std::string_view value = sv(field.value());
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      std::string_view token = value.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
        token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.remove_suffix(1);
      if (!token.empty()) tokens.push_back(token);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return tokens;
}

void append_host_header(std::string& out, const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  out.append("Host: ");
  if (v6) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  if (port != 80) fmt::format_to(std::back_inserter(out), ":{}", port);
  out.append("\r\n");
}

// The head of the request as it goes to the resource, ready for the wire.
std::string upstream_head(const UpstreamRequest& request) {
  std::string out;
  std::size_t size = request.method.size() + request.target.size() + request.host.size() + 96;
  for (const auto& [name, value] : request.headers) size += name.size() + value.size() + 4;
  out.reserve(size);
  out.append(request.method).append(" ").append(request.target).append(" HTTP/1.1\r\n");
  for (const auto& [name, value] : request.headers) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  append_host_header(out, request.host, request.port);
  // The body's length whenever there is one, and for the methods that expect one.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
      request.method == "OPTIONS") {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", request.body.size());
  }
  // A new connection per request: the resource closes it after its answer, so the closed
  // connection waits out TIME_WAIT there instead of holding one of this host's ports for a
  // minute (at a few hundred requests a second they would run out).
  out.append("Connection: close\r\n\r\n");
  return out;
}

// The resource's answer to one relayed request. An error means no answer head came.
// `buffer`: the connection's, for what the resource sends, kept from one request to the next.
asio::awaitable<Result<GatewayResponse>> fetch_upstream(UpstreamRequest request,
                                                        const GatewayEnv& env,
                                                        StepDeadline& deadline,
                                                        beast::flat_buffer& buffer) {
  std::vector<ip::tcp::endpoint> endpoints;
  error_code not_literal;
  // An address, the usual resource, needs no lookup task.
  if (const ip::address literal = ip::make_address(request.host, not_literal); !not_literal) {
    endpoints.emplace_back(literal, request.port);
  } else {
    auto addresses = co_await resolve_resource(request.host);
    if (!addresses) co_return std::move(addresses).take_error();
    for (const auto& address : *addresses) endpoints.emplace_back(address, request.port);
  }
  const bool is_head = request.method == "HEAD";
  const std::string head = upstream_head(request);
  auto connected =
      co_await connect_and_send(endpoints, std::array<std::string_view, 2>{head, request.body},
                                deadline, env.connect_timeout, env.upstream_timeout);
  if (!connected) co_return std::move(connected).take_error();
  ip::tcp::socket& socket = *connected;

  buffer.clear();
  std::optional<http::response_parser<http::string_body>> parser;
  for (;;) {
    parser.emplace();
    parser->body_limit(boost::none);
    parser->skip(is_head);
    auto error = co_await read_parsed(socket, buffer, deadline, env.upstream_timeout, Limit::whole,
                                      [&](BufferedBytes& stream, error_code& ec) {
                                        http::read_header(stream, buffer, *parser, ec);
                                      });
    if (error) co_return Error{error.message()};
    const unsigned status = parser->get().result_int();
    // Interim answers (100 Continue and the like) precede the real one.
    if (status >= 100 && status < 200 && status != 101) continue;
    break;
  }
  const bool body_complete = !co_await read_parsed(
      socket, buffer, deadline, env.upstream_timeout, Limit::each_wait,
      [&](BufferedBytes& stream, error_code& ec) { http::read(stream, buffer, *parser, ec); });

  auto& in = parser->get();
  GatewayResponse response;
  response.status = in.result_int();
  response.reason = std::string(sv(in.reason()));
  response.keep_content_length = is_head || response.status == 204 || response.status == 304;
  // The body goes out whole: the resource's framing and its hop-by-hop headers do not apply.
  const auto listed = connection_tokens(in.base());
  response.headers.reserve(
      static_cast<std::size_t>(std::distance(in.base().begin(), in.base().end())));
  for (const auto& field : in.base()) {
    const std::string_view name = sv(field.name_string());
    if (field.name() == http::field::transfer_encoding || field.name() == http::field::connection ||
        listed_in_connection(name, listed)) {
      continue;
    }
    if (field.name() == http::field::content_length && !response.keep_content_length) continue;
    response.headers.emplace_back(std::string(name), std::string(sv(field.value())));
  }
  if (body_complete) response.body = std::move(in.body());
  co_return response;
}

class BeastExchange final : public RequestExchange {
 public:
  BeastExchange(ip::tcp::socket& socket, beast::flat_buffer& buffer,
                beast::flat_buffer& upstream_buffer,
                http::request_parser<http::string_body>& parser, const GatewayEnv& env,
                StepDeadline& deadline, ConnectionTable::Ticket& ticket)
      : socket_(socket),
        buffer_(buffer),
        upstream_buffer_(upstream_buffer),
        parser_(parser),
        env_(env),
        deadline_(deadline),
        ticket_(ticket) {}

  asio::awaitable<Result<std::string>> read_body() override {
    auto& request = parser_.get();
    // A request without a body, or with all of it read along with the head, needs no wait.
    if (parser_.is_done()) co_return std::move(request.body());
    if (request.version() >= 11) {
      const auto expect = request.find(http::field::expect);
      if (expect != request.end() && iequals(sv(expect->value()), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (auto error =
                co_await write_all(socket_, kContinue, deadline_, env_.http_idle_timeout)) {
          co_return Error{error.message()};
        }
      }
    }
    // Each part of the body that arrives keeps the connection from being the oldest one.
    if (auto error =
            co_await read_parsed(socket_, buffer_, deadline_, env_.http_idle_timeout,
                                 Limit::each_wait, [&](BufferedBytes& stream, error_code& ec) {
                                   ticket_.touch();
                                   http::read(stream, buffer_, parser_, ec);
                                 })) {
      co_return Error{error.message()};
    }
    // A connection pushed out while its body came is being ended.
    if (!ticket_.set_use(ConnectionTable::Use::answer)) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return std::move(request.body());
  }

  asio::awaitable<Result<GatewayResponse>> send_upstream(UpstreamRequest request) override {
    return fetch_upstream(std::move(request), env_, deadline_, upstream_buffer_);
  }

 private:
  ip::tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  beast::flat_buffer& upstream_buffer_;
  http::request_parser<http::string_body>& parser_;
  const GatewayEnv& env_;
  StepDeadline& deadline_;
  ConnectionTable::Ticket& ticket_;
};

// The head of the answer to the visitor, ready for the wire, with the framing and the
// connection's persistence of this exchange.
std::string answer_head(const GatewayResponse& from, unsigned version, bool keep_alive) {
  std::string out;
  std::size_t size = from.reason.size() + 96;
  for (const auto& [name, value] : from.headers) size += name.size() + value.size() + 4;
  out.reserve(size);
  const unsigned status = std::min(from.status, 999U);
  const std::string_view reason = from.reason.empty()
                                      ? sv(http::obsolete_reason(static_cast<http::status>(status)))
                                      : std::string_view(from.reason);
  fmt::format_to(std::back_inserter(out), "HTTP/{}.{} {:03} ", version / 10, version % 10, status);
  out.append(reason).append("\r\n");
  for (const auto& [name, value] : from.headers) {
    if (!from.keep_content_length && iequals(name, "content-length")) continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (!from.keep_content_length) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", from.body.size());
  }
  // HTTP/1.1 persists unless told otherwise, HTTP/1.0 only when told.
  if (version >= 11 && !keep_alive) out.append("Connection: close\r\n");
  if (version < 11 && keep_alive) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  return out;
}

void log_connection_error(GatewayState& state, const error_code& error) {
  state.env->write_visitor_log(
      fmt::format("[tarnwick] reverse proxy: connection error: {}", error.message()));
}

// A head the parser refused for its form rather than for a broken or quiet connection.
bool is_malformed_head(const error_code& error) {
  if (error.category() != http::make_error_code(http::error::bad_method).category()) return false;
  return error != http::error::end_of_stream && error != http::error::partial_message &&
         error != http::error::need_more && error != http::error::need_buffer;
}

// Answers 400 and closes, as a standard server does with a head it cannot frame. The
// visitor's unread bytes are read and dropped for a moment after the answer: closing with
// them unread would reset the connection and could take the answer with it. Both the time
// and the bytes are bounded.
asio::awaitable<void> refuse_bad_request(ip::tcp::socket& socket, StepDeadline& deadline,
                                         const GatewayEnv& env) {
  static constexpr std::string_view kBadRequest =
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 11\r\nConnection: close\r\n\r\nbad request";
  constexpr std::size_t kDrainBytes = 256 * 1024;
  const auto drain_time = std::min(env.http_idle_timeout, std::chrono::milliseconds(2000));
  if (co_await write_all(socket, kBadRequest, deadline, env.http_idle_timeout)) co_return;
  error_code ignored;
  socket.shutdown(ip::tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> scratch;
  std::size_t drained = 0;
  (void)co_await on_ready(socket, asio::socket_base::wait_read, deadline, drain_time, Limit::whole,
                          [&](error_code& ec) {
                            while (drained < kDrainBytes) {
                              const std::size_t n = socket.read_some(asio::buffer(scratch), ec);
                              drained += n;
                              if (ec) return;
                            }
                          });
}

// The requests of one connection, one after the other.
asio::awaitable<void> serve_requests(ip::tcp::socket& socket, const ip::tcp::endpoint& peer,
                                     GatewayState& state, CredentialCache& cache,
                                     StepDeadline& deadline, ConnectionTable::Ticket& ticket) {
  const GatewayEnv& env = *state.env;
  beast::flat_buffer buffer, upstream_buffer;
  RequestHead head;
  bool vouched = false;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    auto error = co_await read_parsed(socket, buffer, deadline, env.http_idle_timeout, Limit::whole,
                                      [&](BufferedBytes& stream, error_code& ec) {
                                        http::read_header(stream, buffer, parser, ec);
                                      });
    if (error) {
      // A visitor that closes or goes quiet between requests is not a failure.
      const bool quiet_end = error == http::error::end_of_stream ||
                             (error == beast::error::timeout && !parser.got_some());
      if (!quiet_end && error != asio::error::operation_aborted) {
        log_connection_error(state, error);
      }
      if (is_malformed_head(error)) co_await refuse_bad_request(socket, deadline, env);
      co_return;
    }
    auto& request = parser.get();
    head.method = sv(request.method_string());
    head.target = sv(request.target());
    head.headers.clear();
    for (const auto& field : request)
      head.headers.emplace_back(sv(field.name_string()), sv(field.value()));
    auto fault = framing_fault(head, request.version());
    if (!fault) fault = settle_target(head);
    if (fault) {
      env.write_visitor_log(fmt::format("[tarnwick] reverse proxy: connection error: {}", *fault));
      co_await refuse_bad_request(socket, deadline, env);
      co_return;
    }
    // Traffic of the deployment's gateway no longer counts in its address's share.
    const bool vouch =
        !vouched && carries_gateway_secret(head, state.request_view()->gateway_secret);
    vouched = vouched || vouch;
    // From the whole head to the answer's end the connection serves a request: a full table
    // does not take it away, except while its body comes (a slow body would hold a place as
    // long as an idle connection). One pushed out just now is being ended.
    if (!ticket.set_use(
            parser.is_done() ? ConnectionTable::Use::answer : ConnectionTable::Use::body, vouch)) {
      co_return;
    }

    BeastExchange exchange(socket, buffer, upstream_buffer, parser, env, deadline, ticket);
    GatewayResponse answer = co_await handle_gateway_request(head, peer, state, cache, exchange);
    // Kept for the next request only while small: a large answer must not leave an idle
    // connection holding its buffer.
    if (upstream_buffer.capacity() > kKeptBuffer) upstream_buffer = beast::flat_buffer();
    // An answer given without reading the request's body leaves it on the wire: close.
    const bool keep_alive = request.keep_alive() && parser.is_done();
    const std::string answer_start = answer_head(answer, request.version(), keep_alive);
    const bool with_body = request.method() != http::verb::head && !answer.keep_content_length;
    if (auto write_error =
            co_await write_all(socket,
                               std::array<std::string_view, 2>{
                                   answer_start, with_body ? std::string_view(answer.body) : ""},
                               deadline, env.http_idle_timeout)) {
      if (write_error != asio::error::operation_aborted) log_connection_error(state, write_error);
      co_return;
    }
    if (!keep_alive || !ticket.set_use(ConnectionTable::Use::idle)) co_return;
  }
}

}  // namespace

asio::awaitable<void> run_http_listener(ip::tcp::endpoint address, GatewayHandle state) {
  const GatewayEnv& env = *state->env;
  ip::tcp::acceptor acceptor = co_await bind_listener_with_retry("HTTP", address, env);
  auto cache = std::make_shared<CredentialCache>(env.steady_clock(), env.password_checks());
  co_await accept_connections(
      acceptor, env, "[tarnwick] reverse proxy: accept error", env.connection_table(),
      [&](ip::tcp::socket socket, const ip::tcp::endpoint& peer, ConnectionTable::Ticket ticket) {
        return serve_http_connection(std::move(socket), peer, state, cache, std::move(ticket));
      });
}

asio::awaitable<void> serve_http_connection(ip::tcp::socket socket, ip::tcp::endpoint peer,
                                            GatewayHandle state,
                                            std::shared_ptr<CredentialCache> cache,
                                            ConnectionTable::Ticket ticket) {
  const std::shared_ptr<const GatewayEnv> env = state->env;
  error_code ignored;
  socket.set_option(ip::tcp::no_delay(true), ignored);
  // Reads and writes go straight to the socket (on_ready) and must never block the thread.
  error_code non_blocking;
  socket.non_blocking(true, non_blocking);
  if (non_blocking) co_return;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto deadline = std::make_shared<StepDeadline>(
      executor, std::min({env->http_idle_timeout, env->upstream_timeout, env->connect_timeout}));
  deadline->start();
  // However the requests end, the watcher lets go of the socket before it goes.
  struct Stop {
    StepDeadline& deadline;
    ~Stop() { deadline.stop(); }
  } stop{*deadline};
  co_await serve_requests(socket, peer, *state, *cache, *deadline, ticket);
  socket.shutdown(ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace tarnwick_core::reverse_proxy
