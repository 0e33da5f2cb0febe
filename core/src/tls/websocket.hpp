// A client WebSocket over TCP, or over TLS for wss URLs, for our own infrastructure. The
// connection reads on its own: it keeps a bounded number of data messages ahead of its user,
// answers pings and the server's close by itself while its user is busy with an earlier
// message, and notes when any frame last arrived, so its user can race reading against its
// other work without ever cancelling a read half-way.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"
#include "tls/tls_config.hpp"
#include "util/result.hpp"

namespace tarnwick_core::tls {

// Where a ws:// or wss:// URL points.
struct WebSocketTarget {
  bool secure = false;
  std::string host;         // name or address, IPv6 without brackets
  std::string port;         // explicit, or 80 / 443
  std::string host_header;  // host as written in the URL, with the port when one is written
  std::string target;       // path and query, "/" when the URL has no path
};

Result<WebSocketTarget> parse_websocket_url(std::string_view url);

// Something the server sent, in arrival order. After `end` or `error` nothing follows.
// `binary`, `ping` and `pong` arrive only on connections that asked for every kind.
struct Incoming {
  enum class Kind { text, binary, ping, pong, end, error };
  Kind kind = Kind::text;
  std::string text;  // the message (text or binary payload), or the error text
};

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  // Stops reading and drops the connection without a closing handshake.
  ~WebSocket();

  // The next message (or the end), without waiting. Taking a text or binary message makes
  // room for the connection to read on when its read-ahead was full.
  std::optional<Incoming> try_take();
  // The server has sent at least one ping on this connection.
  bool ping_seen() const;
  // Since when the server has been silent while the connection was listening: the arrival of
  // the last frame of any kind, or the moment reading resumed after the read-ahead had been
  // full, whichever is later. Read on the clock the connection was made with.
  runtime::Instant quiet_since() const;

  // Sends one text message and flushes it. One send at a time.
  boost::asio::awaitable<Result<void>> send_text(std::string text);
  // Sends one binary message and flushes it. One send at a time.
  boost::asio::awaitable<Result<void>> send_binary(std::string bytes);

 private:
  std::shared_ptr<Impl> impl_;
};

// How long each step of a connection may take: the name lookup, the TCP connect, the TLS
// handshake and the WebSocket upgrade each get this much on their own. A server that accepts
// and then stays silent, or a name server that never answers, must not hold a connection
// attempt for ever.
inline constexpr std::chrono::milliseconds kConnectStepDeadline{10'000};

// How far the connection reads ahead of its user. It reads on while fewer than this many data
// messages wait to be taken and they hold fewer bytes than the largest message the user takes
// (Beast's default limit of 16 MiB when the user sets none): at most about twice that limit
// waits. Past the bound it stops reading until the user takes one. The server then sees a slow
// reader: its messages back up in TCP, and its pings and close frame are answered only once
// the user has caught up.
inline constexpr std::size_t kReadAheadMessages = 64;

struct ConnectRequest {
  WebSocketTarget target;
  std::string authorization;             // the Authorization header's value; none when empty
  std::shared_ptr<TlsClientConfig> tls;  // used for wss only
  runtime::Clock* clock = nullptr;
  // Called (from the connection's strand) whenever a frame arrives or reading ends.
  std::function<void()> on_activity;
  // Hand over binary messages and the server's pings and pongs too; otherwise only text
  // messages reach the user. Pings and pongs are still answered by the connection; a run of
  // them waiting to be taken is kept as one.
  bool every_kind = false;
  std::chrono::milliseconds step_deadline = kConnectStepDeadline;
  // The largest message the user takes, 0 for the library's default. A larger message is
  // read off the wire piece by piece and dropped, and `on_oversized` is called with its size
  // (from the connection's strand); the connection stays up.
  std::size_t max_message_size = 0;
  std::function<void(std::size_t)> on_oversized;
  // Where the connection does its own work (connecting, reading, answering pings, writing);
  // the caller's executor when empty.
  boost::asio::any_io_executor executor;
};

struct ConnectFailure {
  std::string message;
  unsigned http_status = 0;  // the status the upgrade was answered with, 0 when none
  std::string reason;        // that status's standard reason phrase
};

using ConnectResult = std::variant<std::unique_ptr<WebSocket>, ConnectFailure>;

// The name lookup (resolver/resolver.hpp), TCP, then TLS for wss, then the upgrade; a step
// that takes longer than its deadline fails as "{step} timed out after {} ms", and a name
// whose name servers stay silent as "name lookup timed out after {} ms" with the time waited,
// which their own tries may end before the deadline; a name server's failure is told as the
// resolver tells it. Throws operation_aborted only when the task is cancelled; every other
// failure is a ConnectFailure.
boost::asio::awaitable<ConnectResult> connect_websocket(ConnectRequest request);

// The standard reason phrase of an HTTP status ("Forbidden" for 403).
std::string http_reason_phrase(unsigned status);

}  // namespace tarnwick_core::tls
