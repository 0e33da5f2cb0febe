// Everything of the gateway that speaks HTTP on the wire lives in this file: the listener's
// server side and the client side towards the resource, both on Boost.Beast.
#include "reverse_proxy/http_listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include "connect/address_race.hpp"
#include "reverse_proxy/http_framing.hpp"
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

// The most a connection keeps of its buffers between requests.
constexpr std::size_t kKeptBuffer = 4096;

// The time limit of whatever a connection waits for: the visitor's next request, the
// resource's answer. One watcher per connection rather than a timer per read and write: a
// wait only names its socket and its deadline, which costs no timer work. The watcher sleeps
// at most `shortest` at a time, the shortest limit any wait sets, so no new deadline can come
// before its next wake-up and a wait never has to wake it. The one exception, a body's wait
// cut short by its pace, may thus end up to `shortest` late, which a pace can afford.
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

// Disarms `deadline` however the wait it guards ends: the socket may go away after it.
struct Disarm {
  StepDeadline& deadline;
  ~Disarm() { deadline.disarm(); }
};

// How a step's time limit counts: for the whole step (a request or answer head, a connect), or
// for each wait, so that a long body or a slow reader keeps going while it makes progress.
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
  const Disarm disarm{deadline};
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

// Runs `parse`, a step of an HTTP parser over `buffer` (through a BufferedBytes), until it
// needs no more bytes, and has the runtime read more into `buffer` in between, all within
// `limit`: a head has to come whole in time. A read of the runtime costs no system call of
// its own while the socket has nothing: it tries once only when the socket may have bytes,
// and waits without re-arming the socket in the reactor, which a bare wait does each time.
template <class Parse>
asio::awaitable<error_code> read_parsed(ip::tcp::socket& socket, beast::flat_buffer& buffer,
                                        StepDeadline& deadline, std::chrono::milliseconds limit,
                                        Parse parse) {
  deadline.arm(socket, limit);
  const Disarm disarm{deadline};
  BufferedBytes stream;
  for (;;) {
    error_code ec;
    parse(stream, ec);
    if (ec != asio::error::would_block) co_return ec;
    const std::size_t room = beast::read_size(buffer, kReadSize);
    if (room == 0) co_return http::error::buffer_overflow;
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

// Each wait for the socket within `limit`: a reader that takes some of a large answer now and
// then gets all of it, one that takes nothing for `limit` is given up on.
// Not a coroutine itself: the wait is on_ready's, whose frame keeps the pieces left to send.
template <std::size_t N>
asio::awaitable<error_code> write_all(ip::tcp::socket& socket,
                                      std::array<std::string_view, N> pieces,
                                      StepDeadline& deadline, std::chrono::milliseconds limit) {
  return on_ready(socket, asio::socket_base::wait_write, deadline, limit, Limit::each_wait,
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

// Told how many sockets towards the resource are open (see connect::RaceOptions::on_sockets).
using SocketCount = std::function<bool(std::size_t open)>;

// Tells `count` that no socket is open any more, unless the one it counts is kept.
struct ToldClosed {
  const SocketCount& count;
  bool kept = false;
  ~ToldClosed() {
    if (!kept && count) (void)count(0);
  }
};

// A name with several addresses: they race for the connection (an address whose packets are
// dropped costs a moment, not the limit), and `request` is sent on the winner.
template <std::size_t N>
asio::awaitable<Result<ip::tcp::socket>> race_and_send(
    const std::vector<ip::tcp::endpoint>& endpoints, std::array<std::string_view, N> request,
    StepDeadline& deadline, std::chrono::milliseconds connect_limit,
    std::chrono::milliseconds send_limit, const SocketCount& count) {
  std::vector<ip::address> addresses;
  for (const auto& endpoint : endpoints) addresses.push_back(endpoint.address());
  connect::RaceOptions options;
  options.on_sockets = count;
  auto racing = connect::race_connect(std::move(addresses), endpoints.front().port(), connect_limit,
                                      std::move(options));
  connect::RaceResult raced = co_await std::move(racing);
  if (const auto* failure = std::get_if<connect::RaceFailure>(&raced))
    co_return Error{failure->text(error_code(asio::error::timed_out).message())};
  ToldClosed told{count};
  ip::tcp::socket socket = std::move(std::get<ip::tcp::socket>(raced));
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) co_return Error{ec.message()};
  socket.set_option(ip::tcp::no_delay(true), ec);
  if (auto error = co_await write_all(socket, request, deadline, send_limit)) {
    co_return Error{error.message()};
  }
  told.kept = true;
  co_return std::move(socket);
}

// Connects a socket to `endpoints` (raced when there are several), within `connect_limit`,
// and sends `request` on it within `send_limit`, its socket counted by `count`. The request
// is written as
// soon as connect() returns: towards a near resource the handshake is done by then, and the
// wait for the socket to become writable (a reactor registration and a wake-up per request)
// is saved. Only when the socket is not ready yet does the connect get waited for.
template <std::size_t N>
asio::awaitable<Result<ip::tcp::socket>> connect_and_send(
    const std::vector<ip::tcp::endpoint>& endpoints, std::array<std::string_view, N> request,
    StepDeadline& deadline, std::chrono::milliseconds connect_limit,
    std::chrono::milliseconds send_limit, const SocketCount& count) {
  if (endpoints.size() > 1) {
    co_return co_await race_and_send(endpoints, request, deadline, connect_limit, send_limit,
                                     count);
  }
  const auto executor = co_await asio::this_coro::executor;
  error_code last = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    if (count && !count(1)) co_return Error{std::string(connect::kNoRoomText)};
    ToldClosed told{count};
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
    told.kept = true;
    co_return std::move(*socket);
  }
  co_return Error{last.message()};
}

template <class View>
std::string_view sv(const View& v) {
  return std::string_view(v.data(), v.size());
}

// The names the Connection fields among `fields` list.
std::vector<std::string_view> connection_names(const http::fields& fields) {
  std::vector<std::string_view> names;
  for (const auto& field : fields) {
    if (field.name() == http::field::connection) add_connection_names(sv(field.value()), names);
  }
  return names;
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

// The head of the request as it goes to the resource, ready for the wire: a body held whole
// goes with its exact length, a larger one with the visitor's length, or `chunked` when the
// visitor gave none.
std::string upstream_head(const UpstreamRequest& request, bool chunked) {
  std::string out;
  std::size_t size = request.method.size() + request.target.size() + request.host.size() + 96;
  for (const auto& [name, value] : request.headers) size += name.size() + value.size() + 4;
  out.reserve(size);
  out.append(request.method).append(" ").append(request.target).append(" HTTP/1.1\r\n");
  for (const auto& [name, value] : request.headers) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  append_host_header(out, request.host, request.port);
  const RequestBody& body = request.body;
  if (chunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  } else if (!body.complete) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", *body.length);
  } else if (!body.bytes.empty() || request.method == "POST" || request.method == "PUT" ||
             request.method == "OPTIONS") {
    // The body's length whenever there is one, and for the methods that expect one.
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", body.bytes.size());
  }
  // A new connection per request: the resource closes it after its answer, so the closed
  // connection waits out TIME_WAIT there instead of holding one of this host's ports for a
  // minute (at a few hundred requests a second they would run out).
  out.append("Connection: close\r\n\r\n");
  return out;
}

// The line that starts a chunk of `size` bytes, written into `out`; none when the body is not
// `chunked`. Computed before the write it goes with, never in a conditional within the
// co_await's expression: there g++ evaluates both arms, and would format a line for every
// body that goes out whole.
std::string_view chunk_size_line(std::array<char, 24>& out, std::size_t size, bool chunked) {
  if (!chunked) return {};
  const auto end = fmt::format_to_n(out.data(), out.size(), "{:x}\r\n", size).out;
  return {out.data(), static_cast<std::size_t>(end - out.data())};
}

// What ends a chunk when the body is `chunked`.
std::string_view chunk_end(bool chunked) {
  return chunked ? "\r\n" : "";
}

constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Writes `bytes` of a body on `socket`, as one chunk when `chunked`, each wait within `limit`.
asio::awaitable<error_code> write_body_part(ip::tcp::socket& socket, std::string_view bytes,
                                            bool chunked, StepDeadline& deadline,
                                            std::chrono::milliseconds limit) {
  std::array<char, 24> line;
  const std::string_view size_line = chunk_size_line(line, bytes.size(), chunked);
  co_return co_await write_all(
      socket, std::array<std::string_view, 3>{size_line, bytes, chunk_end(chunked)}, deadline,
      limit);
}

// The pace a visitor's request body must keep: `rate` bytes a second on average once `grace`
// has passed, over the time spent waiting for the visitor only; while a resource reads slowly
// the visitor is held back, and that delay is not the visitor's. 0: no pace.
class BodyPace {
 public:
  BodyPace(std::uint64_t rate, std::chrono::milliseconds grace) : rate_(rate), grace_(grace) {}

  // What the next wait for the visitor may take before the body falls behind.
  std::chrono::nanoseconds allowance() const {
    if (rate_ == 0) return std::chrono::nanoseconds::max();
    // Whole seconds first: a large body's bytes times a billion would overflow.
    const std::uint64_t seconds = std::min<std::uint64_t>(received_ / rate_, 1'000'000);
    const auto earned = std::chrono::seconds(seconds) +
                        std::chrono::nanoseconds((received_ % rate_) * 1'000'000'000 / rate_);
    return grace_ + earned - waited_;
  }
  void received(std::size_t bytes) { received_ += bytes; }
  void waited(std::chrono::nanoseconds time) { waited_ += time; }
  void fall_behind() { behind_ = true; }
  bool behind() const { return behind_; }
  std::uint64_t rate() const { return rate_; }

 private:
  const std::uint64_t rate_;
  const std::chrono::nanoseconds grace_;
  std::uint64_t received_ = 0;
  std::chrono::nanoseconds waited_{};
  bool behind_ = false;
};

// Parses body bytes of `parser`'s message from `buffer` into `into`, reading more from
// `socket` whenever none are buffered, each wait within `limit` and, with a `pace`, within
// what the pace allows. `stored`: how many it put there, fewer than fit only when the body has
// ended or when some came and more would need a wait. A body that runs to the end of the
// stream ends there; any other is cut short by it.
template <class Parser>
asio::awaitable<error_code> read_body_part(ip::tcp::socket& socket, beast::flat_buffer& buffer,
                                           Parser& parser, std::span<char> into,
                                           std::size_t& stored, StepDeadline& deadline,
                                           std::chrono::milliseconds limit, BodyPace* pace) {
  auto& body = parser.get().body();
  body.data = into.data();
  body.size = into.size();
  stored = 0;
  const Disarm disarm{deadline};
  for (;;) {
    if (auto ec = parse_buffered_body(buffer, parser)) co_return ec;
    const std::size_t now_stored = into.size() - body.size;
    if (pace != nullptr) pace->received(now_stored - stored);
    stored = now_stored;
    if (parser.is_done() || body.size == 0 || stored > 0) co_return error_code{};

    std::chrono::nanoseconds wait = limit;
    bool paced = false;
    if (pace != nullptr) {
      const auto allowed = pace->allowance();
      if (allowed <= std::chrono::nanoseconds::zero()) {
        pace->fall_behind();
        co_return beast::error::timeout;
      }
      if (allowed < wait) {
        wait = allowed;
        paced = true;
      }
    }
    // As much as the body has room for, up to a whole read's worth: the buffer is emptied after
    // each read, and what it has room for at the moment would keep a large body to small reads.
    const std::size_t room = body_read_size(buffer, body.size);
    if (room == 0) co_return http::error::buffer_overflow;
    deadline.arm(socket, std::chrono::ceil<std::chrono::milliseconds>(wait));
    const auto started = steady_clock::now();
    auto [error, n] = co_await socket.async_read_some(buffer.prepare(room), kNoThrow);
    buffer.commit(n);
    if (pace != nullptr) pace->waited(steady_clock::now() - started);
    if (deadline.expired()) {
      if (paced) pace->fall_behind();
      co_return beast::error::timeout;
    }
    if (error == asio::error::eof) {
      error_code ec;
      parser.put_eof(ec);
      if (ec) co_return ec;
    } else if (error) {
      co_return error;
    }
  }
}

// Reads the start of a body into `bytes` with `read_part`: all of it when it ends within
// kHeldBody bytes. `length`: the body's, when known; `buffered`: bytes of it that may have
// come already. Whether the body ended.
template <class Parser, class ReadPart>
asio::awaitable<Result<bool>> hold_body_start(std::string& bytes, Parser& parser,
                                              std::optional<std::uint64_t> length,
                                              std::size_t buffered, ReadPart read_part) {
  std::size_t held = length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, kHeldBody))
                            : std::clamp<std::size_t>(buffered, 4096, kHeldBody);
  std::size_t filled = 0;
  for (;;) {
    bytes.resize(held);
    auto part = co_await read_part(std::span<char>(bytes.data() + filled, held - filled));
    if (!part) co_return std::move(part).take_error();
    filled += *part;
    if (parser.is_done()) break;
    if (filled < held) continue;
    if (held == kHeldBody) break;
    held = std::min(held * 2, kHeldBody);
  }
  bytes.resize(filled);
  co_return parser.is_done();
}

std::optional<std::uint64_t> std_optional(const boost::optional<std::uint64_t>& value) {
  return value ? std::optional<std::uint64_t>(*value) : std::nullopt;
}

class BeastExchange final : public RequestExchange {
 public:
  BeastExchange(ip::tcp::socket& socket, beast::flat_buffer& buffer,
                beast::flat_buffer& upstream_buffer, VisitorParser& parser, const GatewayEnv& env,
                StepDeadline& deadline, ConnectionTable::Ticket& ticket)
      : socket_(socket),
        buffer_(buffer),
        upstream_buffer_(upstream_buffer),
        parser_(parser),
        env_(env),
        deadline_(deadline),
        ticket_(ticket),
        pace_(env.min_body_rate, env.body_rate_grace) {}

  asio::awaitable<Result<RequestBody>> read_body() override {
    RequestBody body;
    body.length = std_optional(parser_.content_length());
    // A request without a body needs no wait.
    if (parser_.is_done()) co_return body;
    auto& request = parser_.get();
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
    auto complete =
        co_await hold_body_start(body.bytes, parser_, body.length, buffer_.size(),
                                 [this](std::span<char> into) { return read_visitor_part(into); });
    if (!complete) co_return std::move(complete).take_error();
    body.complete = *complete;
    if (body.complete) body_read();
    co_return body;
  }

  ~BeastExchange() override {
    if (upstream_) (void)ticket_.set_cost(kVisitorDescriptors);
  }

  asio::awaitable<UpstreamAnswer> send_upstream(UpstreamRequest request) override {
    UpstreamAnswer answer;
    RequestBody& body = request.body;
    // A request held whole waits on the resource as such, and a full table may cut the wait
    // short; one whose body still comes stays what it was.
    const bool waits = body.complete;
    if (waits && !ticket_.set_use(ConnectionTable::Use::waiting)) visitor_gone();
    const auto stop_waiting = [&] {
      if (waits && !ticket_.set_use(ConnectionTable::Use::answer)) answer.error = kCutShort;
      return answer.error.empty();
    };
    std::vector<ip::tcp::endpoint> endpoints;
    error_code not_literal;
    // An address, the usual resource, needs no lookup task.
    if (const ip::address literal = ip::make_address(request.host, not_literal); !not_literal) {
      endpoints.emplace_back(literal, request.port);
    } else {
      auto looked_up = co_await wait_on_resource(resolve_resource(request.host, env_));
      if (!looked_up) {
        answer.error = kCutShort;
        co_return answer;
      }
      auto& addresses = *looked_up;
      if (!addresses) {
        answer.error = addresses.error();
        stop_waiting();
        co_return answer;
      }
      for (const auto& address : *addresses) endpoints.emplace_back(address, request.port);
    }
    const bool is_head = request.method == "HEAD";
    const bool chunked = !body.complete && !body.length;
    std::array<char, 24> line;
    const std::string head = upstream_head(request, chunked);
    const std::string_view size_line = chunk_size_line(line, body.bytes.size(), chunked);
    // Each socket towards the resource counts in the table while it is open.
    const SocketCount count = [this](std::size_t open) {
      return ticket_.set_cost(kVisitorDescriptors + open);
    };
    auto reached = co_await wait_on_resource(connect_and_send(
        endpoints, std::array<std::string_view, 4>{head, size_line, body.bytes, chunk_end(chunked)},
        deadline_, env_.connect_timeout, env_.upstream_timeout, count));
    if (!reached) {
      answer.error = kCutShort;
      co_return answer;
    }
    auto& connected = *reached;
    if (!connected) {
      answer.error = connected.error();
      stop_waiting();
      co_return answer;
    }
    upstream_.emplace(std::move(*connected));
    if (!stop_waiting()) {
      drop_upstream();
      co_return answer;
    }
    if (!body.complete) {
      co_await send_rest_of_body(body.bytes, chunked, answer);
      if (!answer.error.empty()) co_return answer;
    }
    body = {};

    upstream_buffer_.clear();
    for (;;) {
      resource_parser_.emplace();
      resource_parser_->body_limit(boost::none);
      resource_parser_->skip(is_head);
      auto error = co_await read_parsed(
          *upstream_, upstream_buffer_, deadline_, env_.upstream_timeout,
          [&](BufferedBytes& stream, error_code& ec) {
            ec = parse_buffered_head(stream, upstream_buffer_, *resource_parser_);
          });
      if (error) {
        answer.error = error.message();
        co_return answer;
      }
      const unsigned status = resource_parser_->get().result_int();
      // Interim answers (100 Continue and the like) precede the real one.
      if (status >= 100 && status < 200 && status != 101) continue;
      break;
    }
    auto& in = resource_parser_->get();
    GatewayResponse& response = answer.response.emplace();
    response.status = in.result_int();
    response.reason = std::string(sv(in.reason()));
    response.keep_content_length = is_head || response.status == 204 || response.status == 304;
    // The body goes out with a framing of its own: the resource's framing and its hop-by-hop
    // headers do not apply.
    const auto listed = connection_names(in.base());
    response.headers.reserve(
        static_cast<std::size_t>(std::distance(in.base().begin(), in.base().end())));
    for (const auto& field : in.base()) {
      const std::string_view name = sv(field.name_string());
      if (field.name() == http::field::transfer_encoding ||
          field.name() == http::field::connection || is_listed(name, listed)) {
        continue;
      }
      if (field.name() == http::field::content_length && !response.keep_content_length) continue;
      response.headers.emplace_back(std::string(name), std::string(sv(field.value())));
    }
    if (!resource_parser_->is_done()) {
      const auto length = std_optional(resource_parser_->content_length());
      if (length && *length <= kHeldBody && *length <= upstream_buffer_.size()) {
        // A small body that came with the head, as most do, is taken without a wait.
        response.body.resize(static_cast<std::size_t>(*length));
        auto& into = resource_parser_->get().body();
        into.data = response.body.data();
        into.size = response.body.size();
        if (parse_buffered_body(upstream_buffer_, *resource_parser_) ||
            !resource_parser_->is_done()) {
          response.body.clear();  // as a body held whole that broke off
        }
      } else {
        auto complete = co_await hold_body_start(
            response.body, *resource_parser_, length, upstream_buffer_.size(),
            [this](std::span<char> into) { return read_answer_part(into); });
        if (!complete && answer_fault_) {
          // An answer that cannot be framed is no answer: nothing of it goes to the visitor.
          answer.response.reset();
          answer.error = complete.error();
          resource_parser_.reset();
          drop_upstream();
          co_return answer;
        }
        if (!complete) {
          // A body held whole that broke off goes out empty.
          response.body.clear();
        } else if (!*complete) {
          response.body_follows = true;
          response.body_length = length;
        }
      }
    }
    // The resource's connection is needed no longer, unless its body is still coming.
    if (!response.body_follows) {
      resource_parser_.reset();
      drop_upstream();
    }
    co_return answer;
  }

  // The next part of a large answer's body, the rest of which follows from the resource: 0
  // once it has ended.
  asio::awaitable<Result<std::size_t>> read_answer_part(std::span<char> into) {
    if (resource_parser_->is_done()) co_return std::size_t{0};
    std::size_t stored = 0;
    if (auto error = co_await read_body_part(*upstream_, upstream_buffer_, *resource_parser_, into,
                                             stored, deadline_, env_.upstream_timeout, nullptr)) {
      answer_fault_ = is_framing_fault(error);
      co_return Error{error.message()};
    }
    co_return stored;
  }

  // Why the visitor's message could not be framed, when its body could not: the request is
  // refused as a whole and its connection closed.
  std::optional<error_code> visitor_fault() const { return visitor_fault_; }

 private:
  asio::awaitable<Result<std::size_t>> read_visitor_part(std::span<char> into) {
    std::size_t stored = 0;
    const error_code error = co_await read_body_part(socket_, buffer_, parser_, into, stored,
                                                     deadline_, env_.http_idle_timeout, &pace_);
    // Each part of the body that arrives keeps the connection from being the oldest one.
    if (stored > 0) ticket_.touch();
    if (pace_.behind()) {
      co_return fail("the body came slower than {} bytes a second", pace_.rate());
    }
    // Pushed out while the body came: the task is being ended, nothing to report.
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    if (is_framing_fault(error)) visitor_fault_ = error;
    if (error) co_return Error{error.message()};
    co_return stored;
  }

  // The visitor left while its request waited for the resource: nobody is left to answer, and
  // the connection's task ends as when it is pushed out.
  [[noreturn]] static void visitor_gone() {
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  // Why the wait on the resource ended early: a full table made room with it.
  static constexpr std::string_view kCutShort =
      "given up to make room for another visitor (connection limit reached)";

  // Runs `work` (a lookup or connect on the visitor's behalf) until it ends. None when the
  // table cut the wait short first; a visitor who leaves ends the task.
  template <class T>
  asio::awaitable<std::optional<T>> wait_on_resource(asio::awaitable<T> work) {
    using namespace asio::experimental::awaitable_operators;
    auto outcome =
        co_await (unless_visitor_leaves(socket_, VisitorLeaves::on_any_end, std::move(work)) ||
                  ticket_.cut_short());
    if (outcome.index() == 1) co_return std::nullopt;
    auto& done = std::get<0>(outcome);
    if (!done) visitor_gone();
    co_return std::move(*done);
  }

  // The resource's connection goes, and its descriptor from the table.
  void drop_upstream() {
    if (!upstream_) return;
    upstream_.reset();
    (void)ticket_.set_cost(kVisitorDescriptors);
  }

  // The whole body has come: from now on the connection answers, and a full table leaves it
  // alone. One pushed out while its body came is being ended.
  void body_read() {
    if (!ticket_.set_use(ConnectionTable::Use::answer)) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

  // The visitor's body after the start `piece` held, sent on to the resource as it comes, in
  // chunks of its own when `chunked`. A failure is left in `answer`.
  asio::awaitable<void> send_rest_of_body(std::string& piece, bool chunked,
                                          UpstreamAnswer& answer) {
    ip::tcp::socket& upstream = *upstream_;
    error_code ignored;
    // The body goes in parts: none may wait for the resource's acknowledgement of the last.
    upstream.set_option(ip::tcp::no_delay(true), ignored);
    piece.resize(kHeldBody);
    while (!parser_.is_done()) {
      auto part = co_await read_visitor_part(piece);
      if (!part) {
        answer.body_failed = true;
        answer.error = part.error();
        // The resource sees its request break off at once rather than when the answer is out.
        drop_upstream();
        co_return;
      }
      if (parser_.is_done()) body_read();
      if (*part == 0) continue;
      if (auto error = co_await write_body_part(upstream, std::string_view(piece.data(), *part),
                                                chunked, deadline_, env_.upstream_timeout)) {
        answer.error = error.message();
        co_return;
      }
    }
    if (!chunked) co_return;
    if (auto error = co_await write_all(upstream, kLastChunk, deadline_, env_.upstream_timeout)) {
      answer.error = error.message();
    }
  }

  ip::tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  beast::flat_buffer& upstream_buffer_;
  VisitorParser& parser_;
  const GatewayEnv& env_;
  StepDeadline& deadline_;
  ConnectionTable::Ticket& ticket_;
  BodyPace pace_;
  // The resource's connection and answer, for as long as its body is still coming.
  std::optional<ip::tcp::socket> upstream_;
  std::optional<ResourceParser> resource_parser_;
  std::optional<error_code> visitor_fault_;
  bool answer_fault_ = false;
};

// The head of the answer to the visitor, ready for the wire, with the framing and the
// connection's persistence of this exchange. A body that follows without a length goes
// `chunked` (to HTTP/1.1) or up to the connection's end (to HTTP/1.0).
std::string answer_head(const GatewayResponse& from, unsigned version, bool keep_alive,
                        bool chunked) {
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
  if (from.keep_content_length) {
  } else if (!from.body_follows) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", from.body.size());
  } else if (from.body_length) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", *from.body_length);
  } else if (chunked) {
    out.append("Transfer-Encoding: chunked\r\n");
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

// The answers to a request refused before it is handled, each with the connection's end.
constexpr std::string_view kBadFraming =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
    "bad request framing";
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 31\r\n"
    "Connection: close\r\n\r\nrequest header fields too large";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 11\r\nConnection: close\r\n\r\nbad request";

// The answer to a visitor the gateway has no place for.
constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 20\r\n"
    "Connection: close\r\n\r\ntoo many connections";

// The answer to a message the parser refused with `error`.
std::string_view refusal_for(const error_code& error) {
  return is_over_limit(error) ? kHeadTooLarge : kBadFraming;
}

// Reads and drops the visitor's unread bytes for a moment before the connection closes after
// an answer: closing with them unread would reset the connection and could take the answer
// with it. Both the time and the bytes are bounded, and nothing of them is kept.
asio::awaitable<void> drain_before_close(ip::tcp::socket& socket, StepDeadline& deadline,
                                         const GatewayEnv& env) {
  constexpr std::size_t kDrainBytes = 256 * 1024;
  const auto drain_time = std::min(env.http_idle_timeout, std::chrono::milliseconds(2000));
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

// Sends `refusal` and closes, as a standard server does with a request it cannot frame.
asio::awaitable<void> refuse_request(ip::tcp::socket& socket, StepDeadline& deadline,
                                     const GatewayEnv& env, std::string_view refusal) {
  // The write's outcome is held first: g++ 12 made `if (co_await ...) co_return;` followed by
  // a further co_await into a trap that ended the process.
  const error_code error = co_await write_all(socket, refusal, deadline, env.http_idle_timeout);
  if (!error) co_await drain_before_close(socket, deadline, env);
}

// The per-request entry of a connection: the gateway's answer to one request whose head has
// been read and framed, sent to the visitor, a large body of the resource's as it comes.
// Whether the connection may go on to its next request.
asio::awaitable<bool> make_gateway_request(ip::tcp::socket& socket, VisitorParser& parser,
                                           const RequestHead& head, const ip::tcp::endpoint& peer,
                                           GatewayState& state, CredentialCache& cache,
                                           StepDeadline& deadline, beast::flat_buffer& buffer,
                                           beast::flat_buffer& upstream_buffer,
                                           ConnectionTable::Ticket& ticket) {
  const GatewayEnv& env = *state.env;
  BeastExchange exchange(socket, buffer, upstream_buffer, parser, env, deadline, ticket);
  GatewayResponse answer = co_await handle_gateway_request(head, peer, state, cache, exchange);
  // A body that cannot be framed ends its request and the connection, as a head would.
  if (const auto fault = exchange.visitor_fault()) {
    co_await refuse_request(socket, deadline, env, refusal_for(*fault));
    co_return false;
  }
  const auto& request = parser.get();
  const bool with_body = request.method() != http::verb::head && !answer.keep_content_length;
  const bool follows = with_body && answer.body_follows;
  const bool chunked = follows && !answer.body_length && request.version() >= 11;
  // An answer given without reading the request's body leaves it on the wire, and one whose
  // end only the connection's end can tell needs that end: close. So does a refused head.
  // One whose wait was cut short to make room closes after its answer.
  const bool keep_alive = !answer.ends_connection && request.keep_alive() && parser.is_done() &&
                          !(follows && !answer.body_length && !chunked) && !ticket.evicted();
  const std::string answer_start = answer_head(answer, request.version(), keep_alive, chunked);
  const std::string_view start = with_body ? std::string_view(answer.body) : "";
  std::array<char, 24> line;
  const std::string_view size_line = chunk_size_line(line, start.size(), chunked);
  if (auto error = co_await write_all(
          socket,
          std::array<std::string_view, 4>{answer_start, size_line, start, chunk_end(chunked)},
          deadline, env.http_idle_timeout)) {
    if (error != asio::error::operation_aborted) log_connection_error(state, error);
    co_return false;
  }
  if (answer.ends_connection) {
    co_await drain_before_close(socket, deadline, env);
    co_return false;
  }
  if (!follows) co_return keep_alive;
  std::string& piece = answer.body;
  piece.resize(kHeldBody);
  for (;;) {
    // A body that breaks off ends the connection: the visitor sees it cut short.
    auto part = co_await exchange.read_answer_part(piece);
    if (!part) co_return false;
    if (*part == 0) break;
    if (auto error = co_await write_body_part(socket, std::string_view(piece.data(), *part),
                                              chunked, deadline, env.http_idle_timeout)) {
      if (error != asio::error::operation_aborted) log_connection_error(state, error);
      co_return false;
    }
  }
  if (chunked) {
    if (auto error = co_await write_all(socket, kLastChunk, deadline, env.http_idle_timeout)) {
      if (error != asio::error::operation_aborted) log_connection_error(state, error);
      co_return false;
    }
  }
  co_return keep_alive;
}

// Whether the visitor has sent bytes not read yet.
bool has_unread(ip::tcp::socket& socket) {
  char byte = 0;
  return ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// A visitor whose request had begun to come when its connection was pushed out to make room
// is told so, as one the gateway had no place for, instead of meeting a silent close. What it
// sent is read and dropped first, as far as it has come: a close with bytes unread would reset
// the connection and could take the answer with it. Nothing here waits: the task is ending.
void turn_away(ip::tcp::socket& socket) {
  std::array<char, 4096> scratch;
  error_code ec;
  for (int reads = 0; reads < 16 && !ec; ++reads) (void)socket.read_some(asio::buffer(scratch), ec);
  (void)::send(socket.native_handle(), kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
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
    VisitorParser parser;
    parser.body_limit(boost::none);
    std::size_t head_taken = 0;
    auto error = co_await read_parsed(socket, buffer, deadline, env.http_idle_timeout,
                                      [&](BufferedBytes& stream, error_code& ec) {
                                        ec = parse_request_head(stream, buffer, parser, head_taken);
                                      });
    if (error) {
      // A visitor that closes or goes quiet between requests is not a failure.
      const bool quiet_end = error == http::error::end_of_stream ||
                             (error == beast::error::timeout && !parser.got_some());
      if (!quiet_end && error != asio::error::operation_aborted) {
        log_connection_error(state, error);
      }
      if (is_framing_fault(error)) {
        co_await refuse_request(socket, deadline, env, refusal_for(error));
      }
      co_return;
    }
    take_request_head(parser, head);
    if (const auto fault = framing_fault(head, parser.get().version())) {
      env.write_visitor_log(fmt::format("[tarnwick] reverse proxy: connection error: {}", *fault));
      co_await refuse_request(socket, deadline, env, kBadFraming);
      co_return;
    }
    if (const auto refused = settle_target(head)) {
      env.write_visitor_log(
          fmt::format("[tarnwick] reverse proxy: connection error: {}", *refused));
      co_await refuse_request(socket, deadline, env, kBadRequest);
      co_return;
    }
    // Traffic of the deployment's gateway no longer counts in its address's share.
    const bool vouch =
        !vouched && carries_gateway_secret(head, state.request_view()->gateway_secret);
    vouched = vouched || vouch;
    // From the whole head to the answer's end the connection serves a request: a full table
    // does not take it away, except while its body comes (a slow body would hold a place as
    // long as an idle connection). One pushed out just now is being ended, its visitor told.
    if (!ticket.set_use(
            parser.is_done() ? ConnectionTable::Use::answer : ConnectionTable::Use::body, vouch)) {
      turn_away(socket);
      co_return;
    }
    const bool go_on = co_await make_gateway_request(socket, parser, head, peer, state, cache,
                                                     deadline, buffer, upstream_buffer, ticket);
    // Kept for the next request only while small: a large body must not leave an idle
    // connection holding its buffers.
    if (upstream_buffer.capacity() > kKeptBuffer) upstream_buffer = beast::flat_buffer();
    if (buffer.capacity() > kKeptBuffer && buffer.size() == 0) buffer = beast::flat_buffer();
    if (!go_on || !ticket.set_use(ConnectionTable::Use::idle)) co_return;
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
      },
      {}, kBusy);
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
      executor, std::min({env->http_idle_timeout, env->upstream_timeout, env->connect_timeout,
                          env->body_rate_grace}));
  deadline->start();
  // However the requests end, the watcher lets go of the socket before it goes.
  struct Stop {
    StepDeadline& deadline;
    ~Stop() { deadline.stop(); }
  } stop{*deadline};
  try {
    co_await serve_requests(socket, peer, *state, *cache, *deadline, ticket);
  } catch (const boost::system::system_error& e) {
    // Pushed out to make room: a visitor with a request on its way is told so.
    if (e.code() == asio::error::operation_aborted && ticket.evicted() && has_unread(socket)) {
      turn_away(socket);
    }
    throw;
  }
  socket.shutdown(ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace tarnwick_core::reverse_proxy
