// The one HTTP client of the admin console, over libcurl. Connections to the server are kept
// and reused across commands (the UI refreshes an admin page every few seconds), requests are
// sent once and never followed through a redirect, and the path sent is the path built.
// Servers are verified against the system's trust store, the one enrolment uses
// (tls/tls_config.hpp), and the proxy variables apply as there.
// A request in flight holds no thread (tls/curl_transfers.hpp): any number may wait at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "json/writer.hpp"
#include "tls/transport_error.hpp"
#include "util/result.hpp"

namespace tarnwick_app::admin {

using tarnwick_core::Error;
using tarnwick_core::fail;
using tarnwick_core::Result;

enum class Method { kGet, kPost, kPut, kPatch, kDelete };
std::string_view method_name(Method method);

// A request without a limit of its own has none on the whole exchange, only these: the
// connection (name lookup, TCP connect and TLS handshake) must be made within kConnectLimit,
// and a transfer on which no byte has moved either way for kSilenceLimit, counted from the
// connection's making (a server gone silent), is given up, however slowly it moves
// otherwise. Bytes of the request count as moved when they leave the socket's send queue,
// not when they enter it: a server that reads a large body slowly is still moving it.
inline constexpr std::chrono::seconds kConnectLimit{30};
inline constexpr std::chrono::seconds kSilenceLimit{60};

struct AdminRequest {
  Method method = Method::kGet;
  std::string url{};
  // Sent as "Authorization: Bearer {}" when present.
  std::optional<std::string> bearer{};
  // Sent compact with "Content-Type: application/json" when present; a request without a
  // body carries no Content-Type at all.
  std::optional<std::string> json_body{};
  // For the whole request (connecting, sending and reading the reply), when it has one.
  std::optional<std::chrono::milliseconds> limit{};
  // A connection of its own rather than one of the shared pool (the password sign-in builds
  // a client of its own for each attempt).
  bool own_connection = false;
  // For a request without a limit of its own; shorter only in tests.
  std::chrono::milliseconds connect_limit = kConnectLimit;
  std::chrono::milliseconds silence_limit = kSilenceLimit;
};

// Request builders; `http_request` for a method chosen at run time. A request goes through
// the shared client (`admin_http_client`) unless it asks for a connection of its own.
inline AdminRequest http_request(Method method, std::string url) {
  return AdminRequest{.method = method, .url = std::move(url)};
}
inline AdminRequest http_get(std::string url) {
  return http_request(Method::kGet, std::move(url));
}
inline AdminRequest http_post(std::string url) {
  return http_request(Method::kPost, std::move(url));
}
inline AdminRequest http_put(std::string url) {
  return http_request(Method::kPut, std::move(url));
}
inline AdminRequest http_patch(std::string url) {
  return http_request(Method::kPatch, std::move(url));
}
inline AdminRequest http_delete(std::string url) {
  return http_request(Method::kDelete, std::move(url));
}

// Every admin call but the sign-in and the single sign-on's carries the session token.
inline void add_bearer_token(AdminRequest& request, std::string token) {
  request.bearer = std::move(token);
}

// A small ad-hoc object written key by key, as the body.
inline void set_json_value_body(AdminRequest& request, tarnwick_core::json::Writer body) {
  request.json_body = std::move(body).text();
}

struct AdminReply {
  int status = 0;
  // The Content-Type header, empty when the reply has none.
  std::string content_type;
  std::string body;
  // False when the connection broke while the body was read: what arrived is in `body`,
  // and the status mapping treats the body as unreadable.
  bool body_complete = true;
  std::string url{};
};

// The client's own texts for a request that failed before a reply arrived (in plain words:
// which server or proxy, what happened; see tls/transport_error.hpp), and for a reply that is
// not what the caller expected.
Error send_error(std::string_view url, int curl_code, long os_errno,
                 const tarnwick_core::tls::TransferTrace& trace = {});
Error decoding_error(std::string_view url);
Error builder_error(std::string_view url);

// Sends one request and resumes the calling task with its reply. Fails with the client's own
// error texts: a token that is no header value, a URL it cannot use, no connection, a
// time-out at any stage (also one after the reply's head arrived), a request that would have
// gone out twice, or no reply status at all; an answer a proxy made itself in place of the
// server's (tls/answer_text.hpp); a trust store that cannot be used, for a request that needs
// it, with its problem (tls/tls_config.hpp).
boost::asio::awaitable<Result<AdminReply>> send_admin_request(AdminRequest request);

}  // namespace tarnwick_app::admin
