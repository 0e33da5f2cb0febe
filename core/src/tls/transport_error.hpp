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

// `curl_code` is the transfer's CURLcode (or kConnectTimedOut), `os_errno` what CURLINFO_OS_ERRNO
// reported (0 when nothing). For example "could not reach the server at 10.99.0.3:44380: nothing
// answers there".
std::string transport_error_text(std::string_view url, int curl_code, long os_errno);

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
