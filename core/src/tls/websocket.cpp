// The Beast WebSocket lives in this file alone: it is slow to compile, and nothing else needs it.
#include "tls/websocket.hpp"

#include <charconv>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "connect/address_race.hpp"
#include "resolver/resolver.hpp"
#include "runtime/wakeup.hpp"

namespace tarnwick_core::tls {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::string http_reason_phrase(unsigned status) {
  return std::string(http::obsolete_reason(http::int_to_status(status)));
}

// Beast's own limit of a message, which a connection without a limit of its own keeps.
constexpr std::size_t kBeastMessageLimit = 16 * 1024 * 1024;

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  Impl(Strand s, ConnectRequest& request)
      : strand(std::move(s)),
        clock(*request.clock),
        on_activity(request.on_activity),
        every_kind(request.every_kind),
        max_message(request.max_message_size),
        read_ahead_bytes(max_message != 0 ? max_message : kBeastMessageLimit),
        on_oversized(std::move(request.on_oversized)),
        taken(strand) {}

  Strand strand;
  runtime::Clock& clock;
  std::function<void()> on_activity;
  const bool every_kind;
  const std::size_t max_message;
  const std::size_t read_ahead_bytes;
  std::function<void(std::size_t)> on_oversized;
  std::shared_ptr<TlsClientConfig> tls;  // outlives the stream that uses it
  std::variant<std::monostate, std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream;

  // Strand only.
  asio::cancellation_signal reader_cancel;
  // Cancel the connect and the write under way (one at a time); emitted only on the strand.
  asio::cancellation_signal connect_cancel;
  asio::cancellation_signal writer_cancel;

  mutable std::mutex mutex;
  std::deque<Incoming> inbox;        // under `mutex`
  std::size_t waiting_bytes = 0;     // under `mutex`: of the data messages in `inbox`
  std::size_t waiting_messages = 0;  // under `mutex`
  bool pinged = false;               // under `mutex`
  bool close_received = false;       // under `mutex`
  runtime::Instant quiet{};          // under `mutex`
  // Held while the connection uses what its user lent it (the clock and the callbacks), and
  // taken by the user to let go of the connection: after that, they may go any time, and may
  // belong to an io_context that is gone too. Recursive, for a callback that ends up letting
  // go of the connection itself.
  std::recursive_mutex user_mutex;
  bool user_gone = false;  // under `user_mutex`
  // Fired whenever the user takes a data message; the reader waits on it while its
  // read-ahead is full.
  runtime::detail::Wakeup taken;

  bool closing() {
    std::lock_guard lock(mutex);
    return close_received;
  }
  void heard() {
    std::lock_guard user(user_mutex);
    if (user_gone) return;
    const runtime::Instant now = clock.now();
    std::lock_guard lock(mutex);
    quiet = now;
  }
  static bool is_data(Incoming::Kind kind) {
    return kind == Incoming::Kind::text || kind == Incoming::Kind::binary;
  }
  void deliver(Incoming item) {
    {
      std::lock_guard lock(mutex);
      if (is_data(item.kind)) {
        waiting_bytes += item.text.size();
        ++waiting_messages;
      }
      inbox.push_back(std::move(item));
    }
    activity();
  }
  void activity() {
    std::lock_guard user(user_mutex);
    if (!user_gone && on_activity) on_activity();
  }
  void oversized(std::size_t size) {
    std::lock_guard user(user_mutex);
    if (!user_gone && on_oversized) on_oversized(size);
  }
  bool room_to_read() {
    std::lock_guard lock(mutex);
    return waiting_messages < kReadAheadMessages && waiting_bytes < read_ahead_bytes;
  }
  // Under `mutex`. Pings and pongs arrive while a read runs, however slowly the user takes
  // them: a run of them is kept as its last one, so the inbox stays small.
  void note_control(Incoming::Kind kind, std::string payload) {
    const bool control_last = !inbox.empty() && (inbox.back().kind == Incoming::Kind::ping ||
                                                 inbox.back().kind == Incoming::Kind::pong);
    if (control_last) inbox.pop_back();
    inbox.push_back({kind, std::move(payload)});
  }
};

namespace {

std::string read_error_text(const boost::system::error_code& error) {
  if (error == asio::error::eof || error == beast::error::timeout) {
    return "the connection closed without a closing handshake";
  }
  if (error == asio::error::operation_aborted) return "the connection is closed";
  return error.message();
}

// Whether the running operation was cancelled by its caller. Beast also ends a read or write
// with operation_aborted when the other direction has already failed the stream: that is a
// dead connection, which its user must hear of, not a cancellation that ends the user's task.
asio::awaitable<bool> cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// A message larger than the limit is read in pieces that are thrown away as they come, so it
// costs no more memory than the limit; its size comes back instead of its bytes.
constexpr std::size_t kDiscardPiece = 64 * 1024;

template <class Stream>
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_message(
    WebSocket::Impl& impl, Stream& ws, beast::flat_buffer& buffer) {
  if (impl.max_message == 0) {
    auto [error, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)size;
    co_return std::pair{error, std::size_t{0}};
  }
  std::size_t dropped = 0;
  do {
    const std::size_t room = dropped != 0 ? kDiscardPiece : impl.max_message + 1 - buffer.size();
    auto [error, size] =
        co_await ws.async_read_some(buffer, room, asio::as_tuple(asio::use_awaitable));
    (void)size;
    if (error) co_return std::pair{error, dropped};
    if (dropped != 0 || buffer.size() > impl.max_message) {
      dropped += buffer.size();
      buffer.clear();
    }
  } while (!ws.is_message_done());
  co_return std::pair{boost::system::error_code{}, dropped};
}

template <class Stream>
asio::awaitable<void> read_loop(std::shared_ptr<WebSocket::Impl> impl, Stream& ws) {
  std::weak_ptr<WebSocket::Impl> weak = impl;
  ws.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
    auto self = weak.lock();
    if (!self) return;
    self->heard();
    {
      std::lock_guard lock(self->mutex);
      if (kind == websocket::frame_type::ping) self->pinged = true;
      if (kind == websocket::frame_type::close) self->close_received = true;
      if (self->every_kind && kind != websocket::frame_type::close) {
        self->note_control(
            kind == websocket::frame_type::ping ? Incoming::Kind::ping : Incoming::Kind::pong,
            std::string(payload));
      }
    }
    self->activity();
  });
  if (impl->max_message != 0) ws.read_message_max(0);  // read_message enforces the limit
  for (;;) {
    // Reading on while the user works through earlier messages keeps a read outstanding, and
    // Beast answers pings and the server's close only during a read. Past the bound the
    // reader stops until the user takes a message, so a server that pushes faster than the
    // user applies costs a fixed amount of memory.
    if (!impl->room_to_read()) {
      do {
        if (!co_await impl->taken.wait()) co_return;
      } while (!impl->room_to_read());
      impl->heard();
    }
    beast::flat_buffer buffer;
    auto [error, dropped] = co_await read_message(*impl, ws, buffer);
    if (error == asio::error::operation_aborted && co_await cancelled()) co_return;
    // Once the server has sent its close frame the stream has ended, however the socket then
    // goes (a server may reset it without waiting for our answer).
    if (error == websocket::error::closed || impl->closing()) {
      impl->deliver({Incoming::Kind::end, {}});
      co_return;
    }
    if (error) {
      impl->deliver({Incoming::Kind::error, read_error_text(error)});
      co_return;
    }
    impl->heard();
    if (dropped != 0) {
      impl->oversized(dropped);
      continue;
    }
    if (ws.got_text()) {
      impl->deliver({Incoming::Kind::text, beast::buffers_to_string(buffer.data())});
    } else if (impl->every_kind) {
      impl->deliver({Incoming::Kind::binary, beast::buffers_to_string(buffer.data())});
    }
  }
}

template <class Stream>
asio::awaitable<Result<void>> write_message(std::shared_ptr<WebSocket::Impl> impl, Stream& ws,
                                            std::string payload, bool text) {
  ws.text(text);
  auto [error, size] =
      co_await ws.async_write(asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
  (void)size;
  (void)impl;
  if (error == asio::error::operation_aborted) {
    if (co_await cancelled()) runtime::detail::throw_cancelled();
    co_return fail("the connection is closed");
  }
  if (error) co_return fail("{}", error.message());
  co_return Result<void>{};
}

asio::awaitable<void> read_any(std::shared_ptr<WebSocket::Impl> impl) {
  if (auto* plain = std::get_if<std::unique_ptr<PlainStream>>(&impl->stream)) {
    co_await read_loop(impl, **plain);
  } else if (auto* secure = std::get_if<std::unique_ptr<TlsStream>>(&impl->stream)) {
    co_await read_loop(impl, **secure);
  }
}

asio::awaitable<Result<void>> write_any(std::shared_ptr<WebSocket::Impl> impl, std::string payload,
                                        bool text) {
  if (auto* plain = std::get_if<std::unique_ptr<PlainStream>>(&impl->stream)) {
    co_return co_await write_message(impl, **plain, std::move(payload), text);
  }
  if (auto* secure = std::get_if<std::unique_ptr<TlsStream>>(&impl->stream)) {
    co_return co_await write_message(impl, **secure, std::move(payload), text);
  }
  co_return fail("not connected");
}

void start_reading(const std::shared_ptr<WebSocket::Impl>& impl) {
  asio::co_spawn(impl->strand, read_any(impl),
                 asio::bind_cancellation_slot(impl->reader_cancel.slot(), asio::detached));
}

void decorate(websocket::request_type& request, const std::string& authorization) {
  request.erase(http::field::user_agent);
  if (!authorization.empty()) request.set(http::field::authorization, authorization);
}

ConnectFailure upgrade_failure(const boost::system::error_code& error,
                               const websocket::response_type& response) {
  if (error == websocket::error::upgrade_declined && response.result_int() != 101) {
    const unsigned status = response.result_int();
    const std::string reason = http_reason_phrase(status);
    return ConnectFailure{fmt::format("HTTP error: {} {}", status, reason), status, reason};
  }
  return ConnectFailure{error.message(), 0, {}};
}

ConnectFailure timed_out(std::string_view step, std::chrono::milliseconds deadline) {
  return ConnectFailure{fmt::format("{} timed out after {} ms", step, deadline.count()), 0, {}};
}

// Runs on the connection's strand.
asio::awaitable<ConnectResult> connect_on_strand(std::shared_ptr<WebSocket::Impl> impl,
                                                 ConnectRequest request) {
  const auto& t = request.target;
  const auto deadline = request.step_deadline;
  std::uint16_t port = 0;
  const auto [port_end, port_error] =
      std::from_chars(t.port.data(), t.port.data() + t.port.size(), port);
  if (t.port.empty() || port_error != std::errc{} || port_end != t.port.data() + t.port.size())
    co_return ConnectFailure{fmt::format("invalid port {}", t.port), 0, {}};
  auto looking = resolver::look_up(t.host, deadline);
  const resolver::Answer found = co_await std::move(looking);
  // The time waited, not the limit: the name servers' own tries may end sooner.
  if (found.failure == resolver::Failure::kNoAnswer)
    co_return timed_out("name lookup", found.waited);
  if (!found.ok()) co_return ConnectFailure{found.error, 0, {}};
  // Raced, so that an address whose packets are dropped costs a moment, not the limit.
  auto racing = connect::race_connect(found.addresses, port, deadline);
  connect::RaceResult raced = co_await std::move(racing);
  if (const auto* failure = std::get_if<connect::RaceFailure>(&raced)) {
    // Every address is named, the only one too: a name whose one address is IPv6 behind a
    // broken route must say that this address was tried.
    const std::string tried = failure->addresses_text();
    const std::string limit = timed_out("TCP connect", deadline).message;
    std::string text = tried.empty()        ? failure->text(limit)
                       : failure->timed_out ? fmt::format("{} ({})", limit, tried)
                                            : tried;
    co_return ConnectFailure{std::move(text), 0, {}};
  }
  beast::tcp_stream tcp_stream(std::move(std::get<tcp::socket>(raced)));

  websocket::response_type response;
  const auto set_up = [&](auto& ws) {
    ws.set_option(websocket::stream_base::decorator(
        [auth = request.authorization](websocket::request_type& r) { decorate(r, auth); }));
  };
  if (!t.secure) {
    auto ws = std::make_unique<PlainStream>(std::move(tcp_stream));
    set_up(*ws);
    beast::get_lowest_layer(*ws).expires_after(deadline);
    auto [error] = co_await ws->async_handshake(response, t.host_header, t.target,
                                                asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) runtime::detail::throw_cancelled();
    if (error == beast::error::timeout) co_return timed_out("WebSocket upgrade", deadline);
    if (error) co_return upgrade_failure(error, response);
    beast::get_lowest_layer(*ws).expires_never();
    impl->stream = std::move(ws);
  } else {
    if (!request.tls) co_return ConnectFailure{"no TLS configuration", 0, {}};
    impl->tls = request.tls;
    auto ws = std::make_unique<TlsStream>(std::move(tcp_stream), *impl->tls);
    auto prepared = prepare_client_connection(ws->next_layer().native_handle(), t.host);
    if (!prepared) co_return ConnectFailure{prepared.error(), 0, {}};
    beast::get_lowest_layer(*ws).expires_after(deadline);
    auto [tls_error] = co_await ws->next_layer().async_handshake(
        asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (tls_error == asio::error::operation_aborted) runtime::detail::throw_cancelled();
    if (tls_error == beast::error::timeout) co_return timed_out("TLS handshake", deadline);
    if (tls_error) {
      // A store without a certificate fails every server's certificate: that is the cause to
      // name, not the server (whose certificate may be fine).
      const auto reason = ERR_GET_REASON(static_cast<unsigned long>(tls_error.value()));
      if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        std::string unusable;
        std::string unread;
        system_trust_store(&unusable, &unread);
        if (!unusable.empty()) co_return ConnectFailure{std::move(unusable), 0, {}};
        // A part that could not be read may have held the server's CA.
        if (!unread.empty())
          co_return ConnectFailure{fmt::format("{} ({})", tls_error.message(), unread), 0, {}};
      }
      co_return ConnectFailure{tls_error.message(), 0, {}};
    }
    set_up(*ws);
    beast::get_lowest_layer(*ws).expires_after(deadline);
    auto [error] = co_await ws->async_handshake(response, t.host_header, t.target,
                                                asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) runtime::detail::throw_cancelled();
    if (error == beast::error::timeout) co_return timed_out("WebSocket upgrade", deadline);
    if (error) co_return upgrade_failure(error, response);
    beast::get_lowest_layer(*ws).expires_never();
    impl->stream = std::move(ws);
  }
  impl->heard();
  start_reading(impl);
  co_return std::make_unique<WebSocket>(impl);
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  {
    std::lock_guard user(impl_->user_mutex);
    impl_->user_gone = true;
  }
  // The reader holds the last reference and lets the stream go once it has stopped.
  asio::post(impl_->strand, [impl = impl_] {
    impl->reader_cancel.emit(asio::cancellation_type::terminal);
    std::visit(
        [](auto& s) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(*s).socket().close(ignored);
          }
        },
        impl->stream);
  });
}

std::optional<Incoming> WebSocket::try_take() {
  std::optional<Incoming> item;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->inbox.empty()) return std::nullopt;
    item.emplace(std::move(impl_->inbox.front()));
    impl_->inbox.pop_front();
    if (Impl::is_data(item->kind)) {
      impl_->waiting_bytes -= item->text.size();
      --impl_->waiting_messages;
    }
  }
  if (Impl::is_data(item->kind)) impl_->taken.fire();
  return item;
}

bool WebSocket::ping_seen() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pinged;
}

runtime::Instant WebSocket::quiet_since() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->quiet;
}

namespace {

// Runs `op` on the connection's strand and awaits it there. A cancellation of the caller
// reaches it through a signal the connection owns, emitted on the strand: Asio's own
// forwarding of cancellation into a co_spawn on another executor may still touch its signal
// after the operation has completed and freed it, and may emit it from another thread.
template <class T>
asio::awaitable<T> on_strand(std::shared_ptr<WebSocket::Impl> impl,
                             asio::cancellation_signal WebSocket::Impl::*signal,
                             asio::awaitable<T> op) {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([impl, signal](asio::cancellation_type type) {
      asio::post(impl->strand, [impl, signal, type] { ((*impl).*signal).emit(type); });
    });
  }
  // The forwarding handler goes when the operation ends, however it ends.
  struct Unhook {
    asio::cancellation_slot slot;
    ~Unhook() {
      if (slot.is_connected()) slot.clear();
    }
  } unhook{caller};
  auto spawned =
      asio::co_spawn(impl->strand, std::move(op),
                     asio::bind_cancellation_slot(((*impl).*signal).slot(), asio::use_awaitable));
  co_return co_await std::move(spawned);
}

asio::awaitable<Result<void>> send_on_strand(std::shared_ptr<WebSocket::Impl> impl,
                                             std::string payload, bool text) {
  auto write = write_any(impl, std::move(payload), text);
  auto op = on_strand(impl, &WebSocket::Impl::writer_cancel, std::move(write));
  co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<Result<void>> WebSocket::send_text(std::string text) {
  auto op = send_on_strand(impl_, std::move(text), true);
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> WebSocket::send_binary(std::string bytes) {
  auto op = send_on_strand(impl_, std::move(bytes), false);
  co_return co_await std::move(op);
}

asio::awaitable<ConnectResult> connect_websocket(ConnectRequest request) {
  asio::any_io_executor executor = request.executor;
  if (!executor) executor = co_await asio::this_coro::executor;
  auto impl = std::make_shared<WebSocket::Impl>(asio::make_strand(executor), request);
  auto connecting = connect_on_strand(impl, std::move(request));
  auto op = on_strand(impl, &WebSocket::Impl::connect_cancel, std::move(connecting));
  co_return co_await std::move(op);
}

}  // namespace tarnwick_core::tls
