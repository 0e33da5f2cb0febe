// The URL of a WebSocket connection, apart from the connection itself: reading it needs
// Boost.URL only, not the Beast that tls/websocket.cpp compiles.
#include <string>

#include <boost/url/parse.hpp>

#include "tls/websocket.hpp"

namespace tarnwick_core::tls {

Result<WebSocketTarget> parse_websocket_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("invalid URL {}: {}", url, parsed.error().message());
  const auto& u = *parsed;
  WebSocketTarget t;
  if (u.scheme() == "wss") {
    t.secure = true;
  } else if (u.scheme() != "ws") {
    return fail("URL scheme not supported: {}", u.scheme());
  }
  if (!u.has_authority() || u.encoded_host().empty()) return fail("URL has no host: {}", url);
  if (u.host_type() == boost::urls::host_type::ipv6) {
    t.host = u.host_address();
  } else {
    t.host = u.host();
  }
  t.port = u.has_port() ? std::string(u.port()) : (t.secure ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.target = std::string(u.encoded_resource());
  // Built anew rather than inserted into: g++ 12 at -O3 takes the insert for an overlapping
  // copy (-Wrestrict) once this file shares a unity file with some others.
  if (t.target.empty() || t.target.front() != '/') t.target = "/" + t.target;
  return t;
}

}  // namespace tarnwick_core::tls
