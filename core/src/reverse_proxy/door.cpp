/*
 * Handles sign-in at the gateway with a signed token kept in a cookie. Without a usable token the
 * visitor is redirected to the sign-in page; door_callback takes the token that comes back in the
 * query, checks it with verify_door_token, stores it as the cookie and redirects to the wanted
 * path. door_sign_out clears that cookie. The remaining functions are stateless text helpers that
 * decode queries, check return paths and separate the door's cookie from the others.
 */
#include "reverse_proxy/door.hpp"

#include <chrono>

#include <fmt/format.h>

#include "json/record_reader.hpp"
#include "os_routes/command.hpp"
#include "util/base64.hpp"

namespace tarnwick_core::reverse_proxy {

namespace {

// A token is this prefix, the base64url payload, a dot and the base64url signature.
constexpr std::string_view kTokenPrefix = "twd1.";
constexpr std::size_t kMaxReturnPath = 2000;

struct Claims {
  std::string sub;
  std::vector<std::string> groups;
  std::string aud;
  std::int64_t exp = 0;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

}  // namespace tarnwick_core::reverse_proxy

// A payload lacking `sub`, `aud` or `exp` is refused by the reader, while one without `groups` is
// taken with an empty list.
template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::reverse_proxy::Claims> =
    std::tuple{
        json::required("sub", &reverse_proxy::Claims::sub),
        json::field("groups", &reverse_proxy::Claims::groups),
        json::required("aud", &reverse_proxy::Claims::aud),
        json::required("exp", &reverse_proxy::Claims::exp),
    };

namespace tarnwick_core::reverse_proxy {

std::optional<crypto::Ed25519PublicKey> decode_door_key(std::string_view key_b64) {
  // The URL form is tried first and the standard form second, so a key may be written in either.
  auto bytes = base64url_decode(key_b64);
  if (!bytes) bytes = base64_decode(key_b64);
  // The length must be settled before the copy below, which writes as many bytes as were decoded
  // into a 32-byte array.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  crypto::Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (!crypto::ed25519_point_is_valid(key)) return std::nullopt;
  return key;
}

std::optional<DoorIdentity> verify_door_token(std::string_view token,
                                              const crypto::Ed25519PublicKey& key,
                                              std::string_view audience, std::int64_t now) {
  // The last dot separates the signature, as the prefix has a dot of its own. For "twd1.abc",
  // which has no signature, the head becomes "twd1" and fails the prefix check.
  const std::size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view head = token.substr(0, dot);
  if (!head.starts_with(kTokenPrefix)) return std::nullopt;
  const auto signature = base64url_decode(token.substr(dot + 1));
  if (!signature || signature->size() != 64) return std::nullopt;
  const auto* head_bytes = reinterpret_cast<const std::uint8_t*>(head.data());
  // The signature covers the head exactly as sent, prefix included, not the decoded JSON. It is
  // checked before the payload is decoded, so the parser sees only content signed with this key.
  if (!crypto::ed25519_verify(key, {head_bytes, head.size()}, *signature)) return std::nullopt;
  const auto payload = base64url_decode(head.substr(kTokenPrefix.size()));
  if (!payload) return std::nullopt;
  const std::string_view json(reinterpret_cast<const char*>(payload->data()), payload->size());
  // One object: the reader would also take an array as the fields in order.
  if (!os_routes::trim_white_space(json).starts_with('{')) return std::nullopt;
  auto claims = json::read_json<Claims>(json);
  if (!claims) return std::nullopt;
  // The audience must match exactly, and the expiry second itself is already too late: with exp
  // 100, a token passes at 99 and fails at 100.
  if (claims->aud != audience || !(claims->exp > now)) return std::nullopt;
  return DoorIdentity{std::move(claims->sub), std::move(claims->groups)};
}

std::int64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 rather than a negative time.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // char may be signed; without the cast a byte such as 0xE9 could be negative and index outside
    // kHex. As unsigned it splits into 14 and 9, giving %E9.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The first piece with this key wins, even when its value is empty. The key is compared as
// written, without decoding; only the value is decoded.
std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == key) {
      const std::string_view value = piece.substr(eq + 1);
      std::string bytes;
      bytes.reserve(value.size());
      for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '+') {
          bytes += ' ';
        } else if (c == '%' && i + 2 < value.size() && hex_digit(value[i + 1]) >= 0 &&
                   hex_digit(value[i + 2]) >= 0) {
          // "%2F" gives 2 * 16 + 15 = 47, a slash. A percent sign without two hex digits after it,
          // as in "100%", is kept as it stands.
          bytes += static_cast<char>(hex_digit(value[i + 1]) * 16 + hex_digit(value[i + 2]));
          i += 2;
        } else {
          bytes += c;
        }
      }
      // Percent-decoding can yield any bytes, so the result is brought to valid UTF-8 here.
      return os_routes::utf8_lossy(bytes);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::string safe_return_path(const std::optional<std::string>& r) {
  // The path must stay on the same host: browsers read a leading "//" as the start of another
  // host's address, and many treat a backslash as a slash.
  if (!r || r->empty() || !r->starts_with('/') || r->starts_with("//") ||
      r->size() > kMaxReturnPath || r->find('\\') != std::string::npos) {
    return "/";
  }
  // Control characters: C0 and DEL as bytes, C1 (U+0080..U+009F) as their UTF-8 form.
  const std::string& s = *r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return "/";
    // U+0085, for instance, is the bytes C2 85 and is refused, while C2 A9 is a printable
    // character and passes.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return "/";
    }
  }
  return s;
}

// The result is a view into the header text and is valid only as long as that text is. When the
// cookie occurs twice, the first one is returned.
std::optional<std::string_view> door_cookie_value(std::string_view cookie_header) {
  while (true) {
    const std::size_t semi = cookie_header.find(';');
    const std::string_view piece = os_routes::trim_white_space(cookie_header.substr(0, semi));
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == kDoorCookie) {
      return piece.substr(eq + 1);
    }
    if (semi == std::string_view::npos) return std::nullopt;
    cookie_header.remove_prefix(semi + 1);
  }
}

std::optional<std::string_view> next_foreign_cookie(std::string_view& rest) {
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    const std::string_view piece = os_routes::trim_white_space(rest.substr(0, semi));
    // `rest` moves past the piece before any test on it, so skipped pieces cannot stall the loop
    // and the next call goes on after the returned one.
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    if (piece.empty()) continue;
    // For a piece without "=", find gives npos and the whole piece is taken as the name, so a bare
    // cookie name is dropped too.
    if (piece.substr(0, piece.find('=')) == kDoorCookie) continue;
    return piece;
  }
  return std::nullopt;
}

// Rebuilds the header without the door's cookie: "a=1;b=2" with the door's cookie between them
// comes out as "a=1; b=2". The result is empty when no other cookie was sent.
std::string foreign_cookies(std::string_view cookie_header) {
  std::string out;
  std::string_view rest = cookie_header;
  while (auto piece = next_foreign_cookie(rest)) {
    if (!out.empty()) out += "; ";
    out += *piece;
  }
  return out;
}

GatewayResponse redirect_response(unsigned status, std::string_view location,
                                  const std::optional<std::string>& cookie) {
  // Both values are checked before either is used, so no redirect goes out with only one of them.
  if (!is_valid_header_value(location) || (cookie && !is_valid_header_value(*cookie))) {
    return plain_response(200, "redirect failed");
  }
  GatewayResponse response;
  response.status = status;
  response.headers.emplace_back("Location", std::string(location));
  response.headers.emplace_back("Cache-Control", "no-store");
  // The callback's address carries the token in its query; this keeps the browser from passing
  // that address on as the referrer.
  response.headers.emplace_back("Referrer-Policy", "no-referrer");
  if (cookie) response.headers.emplace_back("Set-Cookie", *cookie);
  return response;
}

GatewayResponse redirect_to_sign_in(const Door& door, std::string_view slug, std::string_view host,
                                    std::string_view path) {
  // Each value is percent-encoded, so an "&" or "=" in a path cannot start another parameter. The
  // "?" is added here, so sign_in_url must not have a query of its own.
  const std::string location =
      fmt::format("{}?service={}&origin={}&path={}", door.sign_in_url, percent_encode(slug),
                  percent_encode(fmt::format("https://{}", host)), percent_encode(path));
  return redirect_response(302, location, std::nullopt);
}

GatewayResponse door_callback(const Door& door, std::string_view slug, std::string_view host,
                              std::string_view query) {
  // A missing parameter becomes empty text, which has no dot and so fails verification like any
  // bad token.
  const std::string token = query_param(query, "t").value_or(std::string{});
  // Checked before the token is, because both outcomes use it: as the redirect's target, or as the
  // path handed to the sign-in page.
  const std::string back = safe_return_path(query_param(query, "r"));
  if (verify_door_token(token, door.public_key, slug, unix_now_secs())) {
    // A 303 makes the browser fetch the target with GET.
    return redirect_response(
        303, back,
        fmt::format("{}={}; Path=/; Secure; HttpOnly; SameSite=Lax", kDoorCookie, token));
  }
  return redirect_to_sign_in(door, slug, host, back);
}

GatewayResponse door_sign_out(const Door& door, std::string_view slug, std::string_view host) {
  // Without a sign-out address the visitor goes to the sign-in page, with the same parameters.
  const std::string& target = door.sign_out_url ? *door.sign_out_url : door.sign_in_url;
  const std::string location =
      fmt::format("{}?service={}&origin={}&path=%2F", target, percent_encode(slug),
                  percent_encode(fmt::format("https://{}", host)));
  // A browser replaces a cookie only when name and path match, so both must stay as door_callback
  // sets them. Max-Age=0 then makes it expire at once.
  return redirect_response(
      302, location,
      fmt::format("{}=; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=0", kDoorCookie));
}

}  // namespace tarnwick_core::reverse_proxy
