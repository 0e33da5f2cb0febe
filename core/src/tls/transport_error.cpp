#include "tls/transport_error.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>

#include <fmt/format.h>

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

std::string transport_error_text(std::string_view url, int curl_code, long os_errno) {
  const std::string server = server_of(url);
  if (curl_code == kConnectTimedOut)
    return fmt::format("could not connect to the server at {} in time", server);
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_CONNECT:
      switch (os_errno) {
        case ECONNREFUSED:
          return fmt::format("could not reach the server at {}: nothing answers there", server);
        case EHOSTUNREACH:
        case ENETUNREACH:
          return fmt::format("could not reach the server at {}: there is no route to it", server);
        case ETIMEDOUT:
          return fmt::format("could not reach the server at {}: it does not answer", server);
        default:
          return fmt::format("could not reach the server at {}: the connection failed", server);
      }
    case CURLE_COULDNT_RESOLVE_HOST:
      if (os_errno == ETIMEDOUT)
        return fmt::format("could not reach the server at {}: no name server answered in time",
                           server);
      return fmt::format("could not reach the server at {}: its name is not known", server);
    case CURLE_OPERATION_TIMEDOUT:
      return fmt::format("the server at {} did not answer in time", server);
    case CURLE_PEER_FAILED_VERIFICATION:
      return fmt::format(
          "could not reach the server at {} securely: its certificate is not trusted", server);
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
