// The handling of one request that reached the HTTP listener: the gateway check, routing by
// the first label of Host, the service's address rules, door sign-in and Basic
// authentication, then the relay to the service's resource. Every problem becomes a short
// plain answer; nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "reverse_proxy/basic_auth.hpp"
#include "reverse_proxy/http_message.hpp"
#include "reverse_proxy/state.hpp"
#include "util/result.hpp"

namespace tarnwick_core::reverse_proxy {

// A visitor's request body as far as the request holds it: all of a small one, the start of
// a large one, whose rest follows while it goes out to the resource.
struct RequestBody {
  std::string bytes;
  bool complete = true;
  std::optional<std::uint64_t> length;  // the whole body's, when the visitor gave it
};

// The request as it goes to the resource.
struct UpstreamRequest {
  std::string host;  // name or address, IPv6 without brackets
  std::uint16_t port = 0;
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  RequestBody body;
};

// The resource's answer, or why none came: the visitor's body broke off while it went out
// (`body_failed`), or the resource could not be reached or sent no answer head.
struct UpstreamAnswer {
  std::optional<GatewayResponse> response;
  bool body_failed = false;
  std::string error;
};

// What the request handling needs of the wire; the listener implements it.
class RequestExchange {
 public:
  virtual ~RequestExchange() = default;
  // The request body, whole when small, else its start. Called at most once, only for
  // requests that get relayed.
  virtual boost::asio::awaitable<Result<RequestBody>> read_body() = 0;
  // Sends the request to the resource, with the rest of a large body as it comes, and reads
  // the answer's head and a small answer's body.
  virtual boost::asio::awaitable<UpstreamAnswer> send_upstream(UpstreamRequest request) = 0;
};

// Whether the request carries the gateway's secret: a visible-ASCII "x-tarnwick-gateway"
// value equal to `secret` byte for byte (never an empty secret).
bool carries_gateway_secret(const RequestHead& request, std::string_view secret);

boost::asio::awaitable<GatewayResponse> handle_gateway_request(
    const RequestHead& request, const boost::asio::ip::tcp::endpoint& peer, GatewayState& state,
    CredentialCache& cache, RequestExchange& exchange);

}  // namespace tarnwick_core::reverse_proxy
