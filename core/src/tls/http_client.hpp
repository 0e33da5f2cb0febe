// The request/response HTTP client for the coordination server's plain HTTP endpoints
// (enrolment, device sign-in), over libcurl. It trusts the one store the control channel and
// the admin console trust (system_trust_store: SSL_CERT_FILE and SSL_CERT_DIR apply), follows
// no redirects, speaks only http and https, honours the proxy variables (https:// through an
// HTTP proxy's CONNECT tunnel, or SOCKS), and sends paths as written. A request in flight holds no
// thread (tls/curl_transfers.hpp), its lookups neither (tls/transfer_names.hpp).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/result.hpp"

namespace tarnwick_core::tls {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The whole exchange, connection included; none waits as long as the server takes.
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpResponse {
  int status = 0;
  std::string content_type;  // empty when the answer names none
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A transport failure is the text of transport_error_text, which names the server ("could
  // not reach the server at HOST:PORT: nothing answers there"); a request that ran out of its
  // time "the server at HOST:PORT did not answer in time". An answer a proxy made itself, not
  // the server's, is a failure too, with proxy_answer_text's text (tls/answer_text.hpp); a
  // trust store that cannot be used fails a request that needs it with its problem
  // (system_trust_store).
  virtual boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) = 0;
};

// A new client for one request to the coordination server. When the client with the
// system's trust cannot be built it logs "[tarnwick] custom-trust HTTP client failed to build
// ({}) - using system trust only" and answers libcurl's plain defaults.
std::unique_ptr<HttpClient> coordination_http_client();

// The standard reason phrase of a status ("Unauthorized" for 401), empty for one unknown.
std::string_view status_reason(int status);

// "401 Unauthorized": the status with its reason phrase, as error texts show it.
std::string status_text(int status);

}  // namespace tarnwick_core::tls
