// The words a person reads when a request got no reply: which server and what happened, in
// place of the HTTP library's own text ("Failed to connect to 10.99.0.3 port 44380 after
// 3068 ms: Couldn't connect to server"). Callers keep the texts they put around it.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick_core::tls {

// Not a CURLcode: a transfer that ran out of time before its connection was made, with no
// lookup of the server's name pending ("could not connect to the server at ... in time").
inline constexpr int kConnectTimedOut = -1;

// How far a failed transfer got, beyond its CURLcode.
struct TransferTrace {
  // Whether a byte of the request itself left (a proxy's CONNECT or SOCKS handshake is not
  // the request): only then may the request have reached the server.
  bool request_left = true;
  // The proxy the transfer went through as "HOST:PORT"; empty when it went direct.
  std::string proxy;
  std::string server;  // "HOST:PORT" of the server, where a proxy was used
  bool socks = false;
  // An http:// request an HTTP proxy forwards in absolute form (no tunnel): the proxy, not the
  // server, is what the program talks to, and it may answer for itself.
  bool forwarded = false;
  bool credentials = false;   // the proxy's URL carries a user name or password
  bool proxy_tls = false;     // an https:// proxy: the program talks TLS with the proxy
  long proxy_verify = 0;      // CURLINFO_PROXY_SSL_VERIFYRESULT (an X509_V_ERR code)
  bool connect_sent = false;  // an HTTP proxy was sent its CONNECT (so it was reached)
  long connect_status = 0;    // the proxy's answer to CONNECT; 0 when none came
  // Whether anything came back through the proxy's tunnel once it was open: only then did
  // the server (or something beyond the proxy) answer.
  bool heard_through_tunnel = false;
  int socks_error = 0;  // CURLINFO_PROXY_ERROR (a CURLproxycode); 0 when none
  // Headers of the last answer (the CONNECT's included): Proxy-Authenticate, and the Via a
  // proxy puts on an answer it passes on.
  bool proxy_authenticate = false;
  bool via = false;
  // The parts of the trust store that could not be read (system_trust_store's `unread`): a
  // failed verification names them, as they may have held the server's CA.
  std::string trust_unread;
  // When a direct connection tried several addresses: each with why it failed
  // ("[::1]:443: no answer, 192.0.2.1:443: Connection refused"); otherwise empty.
  std::string addresses;
};

// `curl_code` is the transfer's CURLcode (or kConnectTimedOut), `os_errno` what CURLINFO_OS_ERRNO
// reported (0 when nothing). For example "could not reach the server at 10.99.0.3:44380: nothing
// answers there". A failure at the proxy names the proxy and what it said: "could not reach the
// proxy at HOST:PORT: nothing answers there", "the proxy at HOST:PORT refused the connection to
// HOST2:PORT2 (403 Forbidden)", a SOCKS refusal by its meaning ("...: its rules do not allow
// it"), a demand for credentials ("the proxy at HOST:PORT asks for credentials (407 Proxy
// Authentication Required)"), an HTTPS proxy's certificate ("could not reach the proxy at
// HOST:PORT securely: its certificate is for another name"), and for a request it forwards
// "no answer through the proxy at HOST:PORT from the server at HOST2:PORT2 in time" or "the
// proxy at HOST:PORT closed the connection without answering - the request may have reached
// the server at HOST2:PORT2". A tunnel the proxy opened ("200" to CONNECT) that then closes
// or stays silent before anything comes back names both: "could not reach the server at
// HOST2:PORT2 through the proxy at HOST:PORT, which closed the tunnel before the server
// answered", "could not connect to the server at HOST2:PORT2 in time through the proxy at
// HOST:PORT, which opened the tunnel but passed no answer back".
std::string transport_error_text(std::string_view url, int curl_code, long os_errno,
                                 const TransferTrace& trace = {});

// A request whose server name the program's resolver could not look up: "could not reach the
// server at HOST:PORT: " and the resolver's text ("no name server answered in time", "the name
// does not exist", "the name has no address of that kind", or the name server's failure).
std::string lookup_error_text(std::string_view url, std::string_view resolver_text);

// "'ADDRESS' is not an http:// or https:// address".
std::string not_web_address_text(std::string_view address);

// Whether `address` is an http:// or https:// URL with a host that the HTTP library takes as
// it stands (no blanks, no other scheme).
bool is_web_url(std::string_view address);

// "host:port" of an http(s) URL, the port filled in from the scheme when the URL has none;
// the URL itself when it is not one.
std::string server_of(std::string_view url);

}  // namespace tarnwick_core::tls
