#include "reverse_proxy/http_request.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "config/log.hpp"
#include "os_routes/command.hpp"
#include "reverse_proxy/door.hpp"
#include "reverse_proxy/rules.hpp"

namespace tarnwick_core::reverse_proxy {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kGatewayHeader = "x-tarnwick-gateway";
constexpr std::string_view kUserHeader = "x-tarnwick-user";
constexpr std::string_view kGroupsHeader = "x-tarnwick-groups";

// Equal length and bytes, in time that depends on the length only.
bool secret_matches(std::string_view given, std::string_view secret) {
  if (secret.empty() || given.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  }
  return diff == 0;
}

// The path and query of the request target, in origin form ("/" when it has neither).
std::string_view return_path_of(std::string_view target) {
  return target.empty() ? std::string_view("/") : target;
}

std::string_view path_of(std::string_view return_path) {
  const std::string_view path = return_path.substr(0, return_path.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

std::string_view query_of(std::string_view return_path) {
  const std::size_t q = return_path.find('?');
  return q == std::string_view::npos ? std::string_view{} : return_path.substr(q + 1);
}

// The visitor's address: the last item of the first X-Forwarded-For, else the TCP peer.
ip::address client_address(const RequestHead& request, const ip::tcp::endpoint& peer) {
  if (const auto* forwarded = request.find("x-forwarded-for");
      forwarded != nullptr && is_visible_ascii(*forwarded)) {
    std::string_view last = *forwarded;
    if (const std::size_t comma = last.rfind(','); comma != std::string_view::npos) {
      last = last.substr(comma + 1);
    }
    boost::system::error_code ec;
    const ip::address parsed = ip::make_address(std::string(os_routes::trim_white_space(last)), ec);
    if (!ec) return parsed;
  }
  return peer.address();
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string joined_cookie_fields(const RequestHead& request) {
  std::string joined;
  for (const auto& [name, value] : request.headers) {
    if (!iequals(name, "cookie")) continue;
    if (!joined.empty()) joined += "; ";
    joined += value;
  }
  return joined;
}

GatewayResponse authentication_required() {
  GatewayResponse response = plain_response(401, "authentication required");
  response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Tarnwick\"");
  return response;
}

bool is_basic_authorization(std::string_view value) {
  const std::size_t start = value.find_first_not_of(" \t\r\n\f\v");
  value.remove_prefix(start == std::string_view::npos ? value.size() : start);
  if (value.size() < 6) return false;
  return iequals(value.substr(0, 6), "basic ");
}

// Fields of the visitor's connection to the gateway, never of the gateway's own to the
// resource (RFC 9110 section 7.6.1). The body goes out with a framing of the gateway's own, so
// the visitor's Transfer-Encoding does not apply either; Upgrade would ask the resource for a
// protocol switch the gateway does not carry.
constexpr std::array<std::string_view, 6> kHopByHopFields = {
    "connection", "keep-alive", "te", "upgrade", "proxy-connection", "transfer-encoding"};

bool is_hop_by_hop(std::string_view name) {
  return std::any_of(kHopByHopFields.begin(), kHopByHopFields.end(),
                     [&](std::string_view field) { return iequals(name, field); });
}

// The 400 to a request whose head cannot be served as sent; the connection ends with it.
GatewayResponse refused_head(std::string_view text) {
  GatewayResponse response = plain_response(400, text);
  response.ends_connection = true;
  return response;
}

GatewayResponse unreadable_body(const GatewayEnv& env, std::string_view error) {
  env.write_visitor_log(
      fmt::format("[tarnwick] reverse proxy: failed to read request body: {}", error));
  return plain_response(400, "failed to read request body");
}

}  // namespace

const std::string_view* RequestHead::find(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

bool carries_gateway_secret(const RequestHead& request, std::string_view secret) {
  const auto* given = request.find(kGatewayHeader);
  return given != nullptr && is_visible_ascii(*given) && secret_matches(*given, secret);
}

GatewayResponse plain_response(unsigned status, std::string_view text) {
  GatewayResponse response;
  response.status = status;
  response.body = std::string(text);
  return response;
}

bool is_visible_ascii(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= 0x20 && c < 0x7F) || c == '\t')) return false;
  }
  return true;
}

namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// RFC 3986's unreserved and sub-delims: what a registered name is made of, escapes aside.
bool is_name_char(char c) {
  return is_alnum(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool is_reg_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || !std::all_of(label.begin(), label.end(), is_name_char)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool is_future_literal(std::string_view literal) {
  if (literal.size() < 4 || (literal[0] != 'v' && literal[0] != 'V')) return false;
  const std::size_t dot = literal.find('.');
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == literal.size()) return false;
  const std::string_view version = literal.substr(1, dot - 1);
  const std::string_view rest = literal.substr(dot + 1);
  return std::all_of(version.begin(), version.end(), is_hex_digit) &&
         std::all_of(rest.begin(), rest.end(), [](char c) { return is_name_char(c) || c == ':'; });
}

bool is_ip_literal(std::string_view literal) {
  if (is_future_literal(literal)) return true;
  // An IPv6 address. A zone identifier ("%25eth0") would name a link of the visitor's own
  // machine, no host of ours.
  boost::system::error_code ec;
  ip::make_address_v6(std::string(literal), ec);
  return !ec && literal.find('%') == std::string_view::npos;
}

}  // namespace

bool is_valid_host(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || !is_ip_literal(host.substr(1, close - 1))) return false;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
    port = after.empty() ? after : after.substr(1);
  } else {
    const std::size_t colon = host.find(':');
    if (!is_reg_name(host.substr(0, colon))) return false;
    port = colon == std::string_view::npos ? std::string_view{} : host.substr(colon + 1);
  }
  return port.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void add_connection_names(std::string_view value, std::vector<std::string_view>& names) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view name = value.substr(0, comma);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!name.empty()) names.push_back(name);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

bool is_listed(std::string_view name, const std::vector<std::string_view>& names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view listed) { return iequals(listed, name); });
}

std::optional<std::string_view> framing_fault(const RequestHead& head, unsigned version) {
  const auto trimmed = [](std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
  };
  int encodings = 0, lengths = 0, hosts = 0;
  for (const auto& [name, value] : head.headers) {
    if (iequals(name, "transfer-encoding")) {
      ++encodings;
      if (!iequals(trimmed(value), "chunked")) return "bad Transfer-Encoding";
    } else if (iequals(name, "content-length")) {
      ++lengths;
      const std::string_view digits = trimmed(value);
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return "bad Content-Length";
      }
    } else if (iequals(name, "host")) {
      ++hosts;
    }
  }
  if (encodings > 1) return "several Transfer-Encoding fields";
  if (encodings == 1 && version < 11) return "Transfer-Encoding in an HTTP/1.0 request";
  if (encodings == 1 && lengths > 0) return "Transfer-Encoding with Content-Length";
  if (lengths > 1) return "several Content-Length fields";
  if (hosts > 1) return "several Host fields";
  return std::nullopt;
}

std::optional<std::string_view> settle_target(RequestHead& head) {
  if (head.method == "CONNECT") return "CONNECT is not served";
  // A fragment is for the visitor's own use: a request target carries none on (RFC 9112
  // section 3.2), and the resource must not see one.
  const std::string_view target = head.target.substr(0, head.target.find('#'));
  head.target = target;
  if (target.starts_with('/')) return std::nullopt;
  if (target == "*") return "request target in asterisk form";
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return "request target not in origin or absolute form";
  const std::string_view scheme = target.substr(0, scheme_end);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) {
    return "request target with a scheme other than http";
  }
  const std::string_view rest = target.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  // User information would make "open@locked" name one host to one reader, another to the next.
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return "request target without a usable authority";
  }
  const std::string_view path =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (path.starts_with('?')) {
    head.settled_target = std::string("/").append(path);
    head.target = head.settled_target;
  } else {
    head.target = path;
  }
  bool replaced = false;
  for (auto& [name, value] : head.headers) {
    if (iequals(name, "host")) {
      value = authority;
      replaced = true;
    }
  }
  if (!replaced) head.headers.emplace_back("Host", authority);
  return std::nullopt;
}

asio::awaitable<GatewayResponse> handle_gateway_request(const RequestHead& request,
                                                        const ip::tcp::endpoint& peer,
                                                        GatewayState& state, CredentialCache& cache,
                                                        RequestExchange& exchange) {
  const GatewayEnv& env = *state.env;
  // 1. The deployment's gateway, and nobody else.
  if (!carries_gateway_secret(request, state.request_view()->gateway_secret)) {
    co_return plain_response(403, "forbidden");
  }
  // 2. Host and slug.
  const auto* host_header = request.find("host");
  if (host_header == nullptr) co_return refused_head("missing Host header");
  // The host goes into the sign-in redirect's origin: one that is not a host name could name
  // another site there ("door.example.net@elsewhere.example").
  if (!is_valid_host(*host_header)) co_return refused_head("invalid host name");
  const std::string_view host = *host_header;
  std::string_view slug = host.substr(0, host.find('.'));
  slug = slug.substr(0, slug.find(':'));
  // 3. The service, from a view this request keeps.
  const std::shared_ptr<const RequestView> services = state.request_view();
  const auto found = services->http_services.find(slug);
  if (found == services->http_services.end()) co_return plain_response(404, "no such service");
  const HostedService& service = found->second;
  // From here on the service's own slug, as its door tokens and the door know it, whatever case
  // the visitor's host name came in.
  slug = service.slug;
  // 4, 5. The visitor's address against the rules.
  const ip::address client = client_address(request, peer);
  if (check_service_access(service.ip_rules, client) == Access::refused) {
    co_return plain_response(403, "forbidden");
  }
  const std::string_view return_path = return_path_of(request.target);
  const std::string_view path = path_of(return_path);
  // 6. The door.
  std::optional<DoorIdentity> identity;
  if (service.auth_mode == "signin") {
    const std::optional<Door> door = state.request_view()->door;
    if (!door) {
      env.write_visitor_log(fmt::format(
          "[tarnwick] reverse proxy: '{}' asks for a sign-in but this deployment has no door",
          slug));
      co_return plain_response(503, "sign-in is not available for this service");
    }
    if (path == kCallbackPath) co_return door_callback(*door, slug, host, query_of(return_path));
    if (path == kSignOutPath) co_return door_sign_out(*door, slug, host);
    // Other cookies may hold any bytes above 0x7F (sites set such cookies, and a browser
    // sends them all in one field): only control characters make them unreadable. Several
    // Cookie fields, as an HTTP/2 intermediary sends them, read as one (RFC 9113 section
    // 8.2.3).
    const std::string cookies = joined_cookie_fields(request);
    if (is_valid_header_value(cookies)) {
      if (auto token = door_cookie_value(cookies)) {
        identity = verify_door_token(*token, door->public_key, slug, unix_now_secs());
      }
    }
    if (!identity) co_return redirect_to_sign_in(*door, slug, host, return_path);
  }
  // 7. Basic authentication.
  if (service.password_hash) {
    std::optional<std::string_view> authorization;
    if (const auto* value = request.find("authorization")) authorization = *value;
    const BasicVerdict verdict =
        co_await cache.check(authorization, *service.password_hash,
                             PasswordSource{peer.address(), client}, env.blocking_pool());
    if (verdict == BasicVerdict::busy) {
      env.write_visitor_log(
          "password checks busy",
          fmt::format("[tarnwick] reverse proxy: too many password checks waiting - refusing "
                      "one from {}",
                      client.to_string()));
      co_return plain_response(503, "too many password checks - try again later");
    }
    if (verdict != BasicVerdict::right) co_return authentication_required();
  }

  // Relay.
  auto body = co_await exchange.read_body();
  if (!body) co_return unreadable_body(env, body.error());
  UpstreamRequest upstream;
  upstream.host = std::string(resource_host(service.resource_address));
  upstream.port = service.target_port;
  upstream.method = std::string(request.method);
  upstream.target = std::string(return_path);
  upstream.body = std::move(*body);
  upstream.headers.reserve(request.headers.size() + 2);
  // What the visitor's Connection fields name ends here too. It can only take the visitor's
  // own fields away: the gateway's (Host, the body's framing, its Connection and the door's
  // identity) are added after these, whatever the visitor listed.
  std::vector<std::string_view> connection_names;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "connection")) add_connection_names(value, connection_names);
  }
  for (const auto& [name, value] : request.headers) {
    // Bytes above 0x7F (obs-text) pass as sent. The parser refuses a control character; the
    // head goes out as written, so one that got this far must not reach the resource either.
    if (!is_valid_header_value(value)) co_return refused_head("bad header value");
    if (iequals(name, "host") || iequals(name, kGatewayHeader) || iequals(name, kUserHeader) ||
        iequals(name, kGroupsHeader)) {
      continue;
    }
    if (is_hop_by_hop(name) || is_listed(name, connection_names)) continue;
    // The body goes out with a framing of its own: the visitor's length does not apply.
    if (iequals(name, "content-length")) continue;
    if (service.password_hash && iequals(name, "authorization") && is_basic_authorization(value)) {
      continue;
    }
    if (iequals(name, "cookie")) {
      std::string rebuilt = foreign_cookies(value);
      if (!rebuilt.empty()) upstream.headers.emplace_back(std::string(name), std::move(rebuilt));
      continue;
    }
    upstream.headers.emplace_back(std::string(name), std::string(value));
  }
  if (identity) {
    std::string groups = join(identity->groups, ",");
    if (!is_valid_header_value(identity->sub) || !is_valid_header_value(groups)) {
      co_return plain_response(500, "internal error");
    }
    upstream.headers.emplace_back(std::string(kUserHeader), identity->sub);
    upstream.headers.emplace_back(std::string(kGroupsHeader), std::move(groups));
  }
  auto answer = co_await exchange.send_upstream(std::move(upstream));
  // A large body goes on coming while it is relayed: it can still break off.
  if (answer.body_failed) co_return unreadable_body(env, answer.error);
  if (!answer.response) {
    env.write_visitor_log(
        fmt::format("[tarnwick] reverse proxy: failed to reach resource {}:{}: {}",
                    outside_text(service.resource_address), service.target_port, answer.error));
    co_return plain_response(502, "upstream unreachable");
  }
  co_return std::move(*answer.response);
}

}  // namespace tarnwick_core::reverse_proxy
