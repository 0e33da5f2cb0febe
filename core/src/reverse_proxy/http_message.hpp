// The gateway's own view of one HTTP exchange, free of the HTTP library: what the request
// handling reads of a visitor's request and the answer it builds. The listener translates
// between these and the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick_core::reverse_proxy {

// Views into the listener's parsed request; valid while the request is handled.
struct RequestHead {
  std::string_view method;
  std::string_view target;  // origin form "/path?query" (settle_target makes it so)
  std::vector<std::pair<std::string_view, std::string_view>> headers;  // in order, repeats kept
  std::string settled_target;  // what `target` views when it could not view the request's own

  // The first header of that name (compared without regard to case).
  const std::string_view* find(std::string_view name) const;
};

struct GatewayResponse {
  unsigned status = 200;
  // The gateway's refusal of a request's head: the connection ends after it, as a server's
  // does after a request it cannot take as sent.
  bool ends_connection = false;
  std::string reason;  // empty: the standard phrase of the status
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The response of a HEAD request or a 204/304: its Content-Length is the upstream's, not
  // the size of `body`.
  bool keep_content_length = false;
  // A resource's body larger than a request holds at once: `body` is its start and the rest
  // follows from the resource while it goes out to the visitor. `body_length`: the whole
  // body's, when the resource gave it.
  bool body_follows = false;
  std::optional<std::uint64_t> body_length;
};

// A status with a short text body and no Content-Type.
GatewayResponse plain_response(unsigned status, std::string_view text);

// Visible ASCII (space included) and tab only.
bool is_visible_ascii(std::string_view value);
// A Host value as RFC 9112 section 3.2 reads it (RFC 3986 section 3.2.2), with an optional
// port: a registered name or IPv4 address of non-empty labels (one trailing dot allowed), or
// a bracketed IPv6 or future-form literal. A name also holds no percent-escape, which one
// reader of the sign-in redirect would decode and the next would not.
bool is_valid_host(std::string_view host);
// Valid as a header field value on the wire: no control character other than tab.
bool is_valid_header_value(std::string_view value);
bool iequals(std::string_view a, std::string_view b);

// Adds to `names` the field names one Connection field's `value` lists (RFC 9110 section
// 7.6.1), as views into it: fields of that one hop, which a message loses where it is relayed.
void add_connection_names(std::string_view value, std::vector<std::string_view>& names);
// Whether `name` is one of `names`, compared without regard to case.
bool is_listed(std::string_view name, const std::vector<std::string_view>& names);

// Why a request head's framing is one a server must refuse with 400 and close (RFC 9112):
// a Transfer-Encoding other than exactly "chunked" (the final and only coding, one field, not
// in HTTP/1.0), Transfer-Encoding with Content-Length, several Content-Length fields or one
// that is not plain digits, several Host fields. None when the framing is sound. Such a head
// would otherwise leave the request's end to a guess, and a proxy in front that guessed
// otherwise could slip a second request past it in the first one's body.
std::optional<std::string_view> framing_fault(const RequestHead& head, unsigned version);

// Brings the request target to origin form (RFC 9112): a fragment is dropped, a target in
// absolute form is routed by its authority, which replaces the Host field (or becomes it), and
// leaves only its path and query. Why the request must be refused with 400 instead: CONNECT (the
// authority form), the asterisk form, a scheme other than http and https, an absolute form without
// an authority or with user information in it, any other target that does not begin with "/". None
// when the target is served.
std::optional<std::string_view> settle_target(RequestHead& head);

}  // namespace tarnwick_core::reverse_proxy
