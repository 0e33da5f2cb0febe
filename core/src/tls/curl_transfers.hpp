// Outgoing request/response HTTP over libcurl's multi interface, driven by one thread of its
// own. A request in flight holds no thread while it waits for its server: any number may be in
// flight at once, and a server that never answers, or a name that never resolves, delays
// nobody but its own caller. All transfers share the one connection cache, so connections to a
// server are kept and reused.
//
// Every request goes out at most once. libcurl would send a request again on a fresh
// connection when a kept-alive one turns out to have closed with no reply; a server that did
// receive it (a DELETE, a POST) would then act on it twice. Here a second attempt is allowed
// only when not one byte of the first reached the socket; otherwise the transfer fails. What a
// proxy is sent to set the connection up (an HTTP proxy's CONNECT, a SOCKS handshake) is not
// the request and does not count.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tls/tls_config.hpp"
#include "tls/transfer_names.hpp"
#include "tls/transport_error.hpp"
#include "util/result.hpp"

namespace tarnwick_core::tls {

// One transfer: its easy handle, and whatever its callbacks read or write, kept alive by the
// driver until libcurl has let go of it (which may be after an aborted caller has gone).
class CurlTransfer {
 public:
  CurlTransfer();
  virtual ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Null when libcurl could not make a handle.
  CURL* easy() const { return easy_; }
  // True when the transfer ended because its request would have gone out a second time.
  bool refused_resend() const { return refused_resend_; }
  // Whether a byte of the request itself has left. Read as for connected().
  bool request_left() const { return bytes_sent_ > 0; }

  // What look_up_transfer_names found for the transfer, kept until libcurl lets go of it.
  void set_names(TransferNames names) { names_ = std::move(names); }
  const std::optional<Proxy>& proxy() const { return names_.proxy; }

  // Has the transfer verify its server against the system's trust store (system_trust_store)
  // alone, instead of the bundle libcurl was built with, which it would read again for every
  // connection. Fails when this libcurl takes no TLS context callback.
  Result<void> trust_system_store();
  // After trust_system_store: why the store cannot be used (system_trust_store's problem),
  // for the transfers that talk TLS (uses_tls); empty when it can.
  const std::string& trust_problem() const { return trust_problem_; }
  // Whether the transfer of `url` talks TLS: to an https:// server, or to an HTTPS proxy.
  bool uses_tls(std::string_view url) const;

  // Whether a connection for the request was made (TLS included) or a kept one taken, and
  // when: libcurl says so before it sends the request. Read on the driver thread while the
  // transfer runs, or after it ended.
  bool connected() const { return connected_at_.has_value(); }
  std::optional<std::chrono::steady_clock::time_point> connected_at() const {
    return connected_at_;
  }

 private:
  friend struct TransferHooks;
  friend TransferTrace trace_of(const CurlTransfer& transfer);
  CURL* easy_ = nullptr;
  TransferNames names_;
  TrustStore trust_;
  std::string trust_problem_;
  std::string trust_unread_;  // the store's parts that could not be read
  // On the driver thread: whether what libcurl writes now is the request (from its prereq
  // call until the next connection opens), and how many of its bytes left.
  bool sending_request_ = false;
  std::size_t bytes_sent_ = 0;
  bool connect_sent_ = false;          // bytes before the request: an HTTP proxy's CONNECT
  bool tunnel_reply_seen_ = false;     // the proxy answered CONNECT on this connection
  bool heard_through_tunnel_ = false;  // and something came back through the tunnel since
  bool refused_resend_ = false;
  // The server's addresses libcurl tried for a new connection ("ADDRESS:PORT"), each with
  // why it failed (empty while it had no answer). On the driver thread, as above.
  static constexpr std::size_t kAttemptsKept = 64;
  std::vector<std::pair<std::string, std::string>> attempts_;
  std::optional<std::chrono::steady_clock::time_point> connected_at_;  // on the driver thread
};

// Runs `transfer`, configured by the caller, to its end and answers libcurl's outcome. When
// the waiting task is aborted the transfer is taken out of the driver and the task resumes
// with operation_aborted.
boost::asio::awaitable<CURLcode> perform(std::shared_ptr<CurlTransfer> transfer);

// For transport_error_text: a transfer that ran out of time while libcurl still looked its
// server's name up reads as a lookup that timed out; one whose connection was not made
// (nothing answered the connect, or the TLS handshake did not end) as kConnectTimedOut; one
// that got further as the time-out it is.
int timeout_code(const CurlTransfer& transfer, CURLcode code, long& os_errno);

// For transport_error_text: how far the ended transfer got, its proxy included.
TransferTrace trace_of(const CurlTransfer& transfer);

}  // namespace tarnwick_core::tls
