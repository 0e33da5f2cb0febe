// The names a request to a server needs, looked up by the program's resolver before libcurl
// runs the transfer, so that libcurl never looks a name up itself (it would start a thread for
// each lookup, left waiting after its caller gave up). Where a proxy applies to the URL, by
// the environment variables libcurl reads, the server's name goes to the proxy unresolved and
// only the proxy's own name is looked up.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/result.hpp"

namespace tarnwick_core::tls {

// The proxy for a URL, as libcurl takes it from the environment: "<scheme>_proxy" (for http
// only in lower case; for https also "HTTPS_PROXY"), else "all_proxy" or "ALL_PROXY", an
// empty variable counting as unset; none when "no_proxy" (else "NO_PROXY") names the URL's
// host ("*" for every host; a name for itself and its subdomains, a leading dot allowed; an
// address or a CIDR block for an address). A value in a scheme libcurl does not take for a
// proxy is still answered, for look_up_transfer_names to refuse by name.
struct Proxy {
  std::string url;       // as the variable gives it, for CURLOPT_PROXY
  std::string variable;  // the variable that named it ("https_proxy")
  std::string scheme;    // lower case; "http" when the value names none
  std::string host;      // without brackets
  std::uint16_t port = 0;
  // Whether the URL carries a user name or password for the proxy. Neither is ever put in a
  // text: the proxy is named by authority() alone.
  bool has_credentials = false;
  // "HOST:PORT", an IPv6 address in brackets, as texts name the proxy.
  std::string authority() const;
  // socks4 and socks5 (not socks4a, socks5h) have the server's name resolved by the client;
  // libcurl reads "socks" as socks4.
  bool needs_server_address() const {
    return scheme == "socks" || scheme == "socks4" || scheme == "socks5";
  }
  bool is_socks() const { return scheme.starts_with("socks"); }
  // Whether the program talks TLS with the proxy itself.
  bool is_https() const { return scheme == "https"; }
  // Whether libcurl takes the scheme for a proxy: http, https, socks, socks4, socks4a, socks5
  // and socks5h.
  bool scheme_known() const;
};
using GetEnv = std::function<const char*(const char*)>;
// A value that does not parse as libcurl parses a proxy URL is an error that names the
// variable and what is wrong, never a reason to go direct: "the proxy variable https_proxy
// cannot be used: its port is not a number from 0 to 65535" (bad brackets, a raw "@" in the
// credentials, a host that is none, likewise).
Result<std::optional<Proxy>> proxy_for(std::string_view url, const GetEnv& getenv = {});

struct CurlListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

struct TransferNames {
  CurlList addresses;          // for CURLOPT_RESOLVE: must outlive the transfer
  std::optional<Proxy> proxy;  // the proxy the transfer goes through
};

// Looks up what the transfer of `url` on `easy` needs, all within `limit`, and sets
// CURLOPT_PROXY (the proxy that applies, or none, so that libcurl decides as here),
// CURLOPT_NOPROXY and CURLOPT_RESOLVE. An address needs no lookup; a URL that is no http(s)
// URL is left to libcurl to refuse. Errors: "could not reach the server at HOST:PORT: " and
// the resolver's text; "could not reach the proxy at HOST:PORT: " and the resolver's text (a
// name no name server answered for with the time waited: "no name server answered in time
// (waited N ms)"); proxy_for's error; "VARIABLE names a proxy of the scheme 'SCHEME', which is
// not one for proxies (http, https, socks, socks4, socks4a, socks5, socks5h)".
boost::asio::awaitable<Result<TransferNames>> look_up_transfer_names(
    CURL* easy, std::string url, std::chrono::milliseconds limit);

}  // namespace tarnwick_core::tls
