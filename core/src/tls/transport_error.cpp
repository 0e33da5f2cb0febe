#include "tls/transport_error.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <optional>

#include <fmt/format.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "tls/answer_text.hpp"
#include "tls/http_client.hpp"

namespace tarnwick_core::tls {

std::string server_of(std::string_view url) {
  std::string lower(url.substr(0, 8));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest;
  std::string_view port;
  if (lower.starts_with("https://")) {
    rest = url.substr(8);
    port = "443";
  } else if (lower.starts_with("http://")) {
    rest = url.substr(7);
    port = "80";
  } else {
    return std::string(url);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials are nobody's business in an error text.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  const bool has_port =
      colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  if (has_port) return std::string(authority);
  return fmt::format("{}:{}", authority, port);
}

std::string lookup_error_text(std::string_view url, std::string_view resolver_text) {
  return fmt::format("could not reach the server at {}: {}", server_of(url), resolver_text);
}

std::string not_web_address_text(std::string_view address) {
  return fmt::format("'{}' is not an http:// or https:// address", address);
}

bool is_web_url(std::string_view address) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  const std::string text(address);
  bool web = false;
  if (curl_url_set(parsed, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      const std::string_view s(scheme);
      web = s == "http" || s == "https";
      curl_free(scheme);
    }
  }
  curl_url_cleanup(parsed);
  return web;
}

namespace {

// Why a connect failed, as the operating system said it.
std::string_view connect_failure(long os_errno) {
  switch (os_errno) {
    case ECONNREFUSED:
      return "nothing answers there";
    case EHOSTUNREACH:
    case ENETUNREACH:
      return "there is no route to it";
    case ETIMEDOUT:
      return "it does not answer";
    default:
      return "the connection failed";
  }
}

// Codes of a connection that ended before the whole reply came.
bool broke_off(int curl_code) {
  switch (curl_code) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

// A SOCKS proxy's answer, by its meaning.
std::string socks_failure_text(std::string_view proxy, std::string_view server, int error) {
  const auto unreached = [&](std::string_view why) {
    return fmt::format("the proxy at {} could not reach the server at {}: {}", proxy, server, why);
  };
  const auto refused = [&](std::string_view why) {
    return fmt::format("the proxy at {} refused the connection to {}: {}", proxy, server, why);
  };
  switch (static_cast<CURLproxycode>(error)) {
    case CURLPX_REPLY_CONNECTION_REFUSED:
      return unreached("nothing answers there");
    case CURLPX_REPLY_HOST_UNREACHABLE:
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
      return unreached("there is no route to it");
    case CURLPX_REPLY_TTL_EXPIRED:
      return unreached("it does not answer");
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
      return unreached("the proxy failed");
    case CURLPX_REPLY_NOT_ALLOWED:
      return refused("its rules do not allow it");
    case CURLPX_REQUEST_FAILED:  // SOCKS4 gives no reason
      return fmt::format("the proxy at {} refused the connection to {}", proxy, server);
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED:
    case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED:
      return refused("it does not support it");
    case CURLPX_NO_AUTH:
      return refused("it asks for a sign-in");
    case CURLPX_USER_REJECTED:
      return refused("it did not accept the sign-in");
    case CURLPX_RESOLVE_HOST:
      return fmt::format("could not reach the server at {}: its name is not known", server);
    default:
      return fmt::format("the proxy at {} did not complete the connection to {}", proxy, server);
  }
}

// Why a certificate was not accepted, by OpenSSL's verify result. libcurl checks the name
// itself after OpenSSL accepted the rest, and reports its own refusal as unspecified.
std::string_view certificate_failure(long verify_result) {
  switch (verify_result) {
    case X509_V_OK:
    case X509_V_ERR_UNSPECIFIED:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "its certificate is for another name";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "its certificate is signed by an unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "its certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "its certificate is not valid yet";
    default:
      return X509_verify_cert_error_string(verify_result);
  }
}

// A failure at the proxy, in words that name it; none when the proxy did its part.
std::optional<std::string> proxy_failure_text(const std::string& server, int curl_code,
                                              long os_errno, const TransferTrace& trace) {
  const std::string& proxy = trace.proxy;
  const bool tunnel_refused = !trace.socks && trace.connect_status != 0 &&
                              (trace.connect_status < 200 || trace.connect_status >= 300);
  if (curl_code == CURLE_COULDNT_CONNECT)
    return fmt::format("could not reach the proxy at {}: {}", proxy, connect_failure(os_errno));
  if (curl_code == CURLE_COULDNT_RESOLVE_PROXY)
    return fmt::format("could not reach the proxy at {}: its name is not known", proxy);
  if (curl_code == CURLE_PROXY && trace.socks_error != 0)
    return socks_failure_text(proxy, server, trace.socks_error);
  // Through a tunnel a 401 too can only be the proxy's: the server is not reached yet.
  if (!trace.socks && (trace.connect_status == 407 || trace.connect_status == 401))
    return proxy_credentials_text(trace, static_cast<int>(trace.connect_status));
  // Nothing went out over the proxy's TLS: its handshake is what failed.
  if (trace.proxy_tls && !trace.connect_sent && !trace.request_left) {
    if (curl_code == CURLE_PEER_FAILED_VERIFICATION) {
      return fmt::format("could not reach the proxy at {} securely: {}", proxy,
                         certificate_failure(trace.proxy_verify));
    }
    if (curl_code == CURLE_SSL_CONNECT_ERROR) {
      return fmt::format("could not reach the proxy at {} securely: the secure connection failed",
                         proxy);
    }
  }
  if (tunnel_refused) {
    return fmt::format("the proxy at {} refused the connection to {} ({})", proxy, server,
                       status_text(static_cast<int>(trace.connect_status)));
  }
  // The proxy said the tunnel was up, and nothing came back through it: the proxy and the
  // server are both named, as either may have dropped it.
  const bool tunnel_open =
      !trace.socks && trace.connect_status >= 200 && trace.connect_status < 300;
  if (tunnel_open && !trace.request_left && !trace.heard_through_tunnel) {
    if (curl_code == kConnectTimedOut || curl_code == CURLE_OPERATION_TIMEDOUT) {
      return fmt::format(
          "could not connect to the server at {} in time through the proxy at {}, which opened "
          "the tunnel but passed no answer back",
          server, proxy);
    }
    if (broke_off(curl_code) || curl_code == CURLE_SSL_CONNECT_ERROR) {
      return fmt::format(
          "could not reach the server at {} through the proxy at {}, which closed the tunnel "
          "before the server answered",
          server, proxy);
    }
  }
  const bool tunnel_pending = !trace.socks && trace.connect_status == 0;
  if (curl_code == kConnectTimedOut) {
    // libcurl does not tell how far a SOCKS handshake got.
    if (trace.socks) {
      return fmt::format("could not connect to the server at {} through the proxy at {} in time",
                         server, proxy);
    }
    if (!trace.connect_sent)
      return fmt::format("could not connect to the proxy at {} in time", proxy);
    if (tunnel_pending) return fmt::format("the proxy at {} did not answer in time", proxy);
  }
  if (broke_off(curl_code) && !trace.request_left && tunnel_pending)
    return fmt::format("the proxy at {} closed the connection without answering", proxy);
  // What the program talks to is the proxy, and the proxy may have passed the request on.
  if (trace.forwarded && curl_code == CURLE_OPERATION_TIMEDOUT) {
    return fmt::format("no answer through the proxy at {} from the server at {} in time", proxy,
                       server);
  }
  if (trace.forwarded && broke_off(curl_code)) {
    return fmt::format(
        "the proxy at {} closed the connection without answering - the request may have "
        "reached the server at {}",
        proxy, server);
  }
  return std::nullopt;
}

}  // namespace

std::string transport_error_text(std::string_view url, int curl_code, long os_errno,
                                 const TransferTrace& trace) {
  const std::string server = server_of(url);
  if (!trace.proxy.empty()) {
    if (auto text = proxy_failure_text(server, curl_code, os_errno, trace)) return *text;
  }
  // Every address tried, when there were several: which family is dead shows there.
  const std::string tried = trace.addresses.empty() ? "" : fmt::format(" ({})", trace.addresses);
  if (curl_code == kConnectTimedOut)
    return fmt::format("could not connect to the server at {} in time{}", server, tried);
  // Nothing of the request left: it cannot have reached the server.
  if (broke_off(curl_code) && !trace.request_left)
    return fmt::format("could not reach the server at {}: the connection failed", server);
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_CONNECT:
      return fmt::format("could not reach the server at {}: {}{}", server,
                         connect_failure(os_errno), tried);
    case CURLE_COULDNT_RESOLVE_HOST:
      if (os_errno == ETIMEDOUT)
        return fmt::format("could not reach the server at {}: no name server answered in time",
                           server);
      return fmt::format("could not reach the server at {}: its name is not known", server);
    case CURLE_OPERATION_TIMEDOUT:
      return fmt::format("the server at {} did not answer in time", server);
    case CURLE_PEER_FAILED_VERIFICATION:
      return fmt::format(
          "could not reach the server at {} securely: its certificate is not trusted{}", server,
          trace.trust_unread.empty() ? "" : fmt::format(" ({})", trace.trust_unread));
    case CURLE_SSL_CONNECT_ERROR:
      return fmt::format("could not reach the server at {} securely: the secure connection failed",
                         server);
    case CURLE_GOT_NOTHING:
      return fmt::format("the server at {} closed the connection without answering", server);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_FAIL_REWIND:  // a reused connection broke; the request is never resent
    case CURLE_PARTIAL_FILE:
      // Unlike "could not reach", the request may have gone out whole: the person must
      // know that an action may have taken place before trying it again.
      return fmt::format(
          "the connection to the server at {} broke off - the request may have reached it", server);
    case CURLE_WRITE_ERROR:
      return fmt::format("the server at {} sent an answer too large to read", server);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return not_web_address_text(url);
    default:
      return fmt::format("could not reach the server at {}: {}", server,
                         curl_easy_strerror(static_cast<CURLcode>(curl_code)));
  }
}

}  // namespace tarnwick_core::tls
