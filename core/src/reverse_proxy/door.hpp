// The door sign-in of published HTTP services: the door tokens that the deployment's sign-in
// page hands out, their verification with the door's Ed25519 key, the door cookie, the two
// reserved paths and the redirects to the door. The device keeps no sign-in state: every
// request carries its token in the cookie and is verified anew.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ed25519.hpp"
#include "reverse_proxy/http_message.hpp"

namespace tarnwick_core::reverse_proxy {

inline constexpr std::string_view kDoorCookie = "__Host-tarnwick_door";
inline constexpr std::string_view kCallbackPath = "/__tarnwick/callback";
inline constexpr std::string_view kSignOutPath = "/__tarnwick/sign-out";

// The deployment's sign-in door, as a push brings it.
struct Door {
  std::string sign_in_url;
  std::optional<std::string> sign_out_url;
  crypto::Ed25519PublicKey public_key{};
};

struct DoorIdentity {
  std::string sub;
  std::vector<std::string> groups;
  bool operator==(const DoorIdentity&) const = default;
};

// The door's key from its pushed text: URL-safe base64 without padding, else standard base64
// with canonical padding; exactly 32 bytes that decode to a curve point.
std::optional<crypto::Ed25519PublicKey> decode_door_key(std::string_view key_b64);

// "twd1." payload "." signature: the signature over everything before the last "." must
// verify, the payload must be one JSON claims object for `audience` whose `exp` is after
// `now` (Unix seconds).
std::optional<DoorIdentity> verify_door_token(std::string_view token,
                                              const crypto::Ed25519PublicKey& key,
                                              std::string_view audience, std::int64_t now);

std::int64_t unix_now_secs();

// Every byte but A-Z a-z 0-9 - . _ ~ as "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// The decoded value of the first `key=value` piece of the query with exactly that key ("+"
// is a space, valid "%XX" escapes are bytes, other "%" stay; invalid UTF-8 becomes U+FFFD).
std::optional<std::string> query_param(std::string_view query, std::string_view key);

// The callback's return path: `r` when it is a local path (starts with "/", not "//", at
// most 2000 bytes, no control character and no "\"), else "/".
std::string safe_return_path(const std::optional<std::string>& r);

// The value of the first door cookie piece of a Cookie header value, if any.
std::optional<std::string_view> door_cookie_value(std::string_view cookie_header);

// Steps over the pieces of a Cookie header value that are not the door cookie: each trimmed,
// empty pieces skipped. `rest` moves past what was read; none at the end.
std::optional<std::string_view> next_foreign_cookie(std::string_view& rest);
// The foreign pieces joined by "; "; empty when none is left.
std::string foreign_cookies(std::string_view cookie_header);

// Location, Cache-Control "no-store", Referrer-Policy "no-referrer" and the cookie when
// given; 200 "redirect failed" when a value cannot go into a header.
GatewayResponse redirect_response(unsigned status, std::string_view location,
                                  const std::optional<std::string>& cookie);
// 302 to the door's sign-in page for the service at `host`, returning to `path`.
GatewayResponse redirect_to_sign_in(const Door& door, std::string_view slug, std::string_view host,
                                    std::string_view path);
// The two reserved paths.
GatewayResponse door_callback(const Door& door, std::string_view slug, std::string_view host,
                              std::string_view query);
GatewayResponse door_sign_out(const Door& door, std::string_view slug, std::string_view host);

}  // namespace tarnwick_core::reverse_proxy
