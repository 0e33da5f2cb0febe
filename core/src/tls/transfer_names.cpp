#include "tls/transfer_names.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "resolver/resolver.hpp"
#include "tls/transport_error.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core::tls {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

namespace {

struct UrlParts {
  std::string scheme;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  bool has_credentials = false;  // a user name or password
};

std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string without_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

// The parts of a URL as libcurl reads it; `default_port` when it names none (0: the scheme's).
std::optional<UrlParts> url_parts(const std::string& url, std::uint16_t default_port = 0) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::nullopt;
  std::optional<UrlParts> parts;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  const unsigned port_flags = default_port == 0 ? CURLU_DEFAULT_PORT : 0U;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    UrlParts p{lower_case(scheme), without_brackets(host), default_port};
    for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
      char* given = nullptr;
      if (curl_url_get(parsed, part, &given, 0) == CURLUE_OK && given != nullptr && *given != 0)
        p.has_credentials = true;
      curl_free(given);
    }
    if (curl_url_get(parsed, CURLUPART_PORT, &port, port_flags) == CURLUE_OK) {
      const std::string_view text(port);
      std::uint16_t number = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (error == std::errc{} && end == text.data() + text.size()) p.port = number;
    }
    parts = std::move(p);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return parts;
}

const char* env_value(const GetEnv& getenv, const char* name) {
  return getenv ? getenv(name) : std::getenv(name);
}

// Whether one no_proxy entry names `host` (a name without its trailing dot, or an address).
bool no_proxy_entry_matches(std::string_view entry, const std::string& host,
                            const std::optional<ip::address>& address) {
  if (address) {
    if (entry.find('/') != std::string_view::npos) {
      const auto network = parse_cidr(entry);
      return network && network->contains(*address);
    }
    boost::system::error_code ec;
    const ip::address exact = ip::make_address(without_brackets(std::string(entry)), ec);
    return !ec && exact == *address;
  }
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.ends_with('.')) entry.remove_suffix(1);
  if (entry.empty()) return false;
  const std::string token = lower_case(entry);
  if (token.size() == host.size()) return token == host;
  return token.size() < host.size() && host[host.size() - token.size() - 1] == '.' &&
         host.ends_with(token);
}

bool no_proxy_names(const char* no_proxy, std::string host) {
  if (no_proxy == nullptr) return false;
  const std::string_view list(no_proxy);
  if (list == "*") return true;
  host = lower_case(host);
  if (host.ends_with('.')) host.pop_back();
  boost::system::error_code ec;
  const ip::address parsed = ip::make_address(host, ec);
  const std::optional<ip::address> address = ec ? std::nullopt : std::optional(parsed);
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = list.find_first_of(", \t", at);
    const std::string_view entry =
        list.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!entry.empty() && no_proxy_entry_matches(entry, host, address)) return true;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

bool is_address(const std::string& host) {
  boost::system::error_code ec;
  (void)ip::make_address(host, ec);
  return !ec;
}

// "+HOST:PORT:ADDRESS,..." for CURLOPT_RESOLVE.
std::string resolve_entry(const std::string& host, std::uint16_t port,
                          const std::vector<ip::address>& addresses) {
  std::string entry = fmt::format("+{}:{}:", host, port);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ',';
    const auto& a = addresses[i];
    entry += a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  }
  return entry;
}

// The resolver's text, with the time waited when no name server answered, as the gateway and
// the control channel tell it.
std::string lookup_failure_text(const resolver::Answer& found) {
  if (found.failure != resolver::Failure::kNoAnswer) return found.error;
  return fmt::format("{} (waited {} ms)", found.error, found.waited.count());
}

}  // namespace

std::string Proxy::authority() const {
  return host.find(':') == std::string::npos ? fmt::format("{}:{}", host, port)
                                             : fmt::format("[{}]:{}", host, port);
}

bool Proxy::scheme_known() const {
  for (const char* known : {"http", "https", "socks", "socks4", "socks4a", "socks5", "socks5h"})
    if (scheme == known) return true;
  return false;
}

std::optional<Proxy> proxy_for(std::string_view url, const GetEnv& getenv) {
  const std::optional<UrlParts> target = url_parts(std::string(url));
  if (!target || (target->scheme != "http" && target->scheme != "https")) return std::nullopt;
  std::string variable = fmt::format("{}_proxy", target->scheme);
  const char* value = env_value(getenv, variable.c_str());
  // libcurl takes HTTP_PROXY in upper case from no one: a web server's CGI sets it from a
  // visitor's "Proxy:" header.
  const auto fall_back = [&](const char* name) {
    if (value != nullptr) return;
    value = env_value(getenv, name);
    variable = name;
  };
  if (target->scheme == "https") fall_back("HTTPS_PROXY");
  fall_back("all_proxy");
  fall_back("ALL_PROXY");
  if (value == nullptr || *value == '\0') return std::nullopt;
  const char* no_proxy = env_value(getenv, "no_proxy");
  if (no_proxy == nullptr) no_proxy = env_value(getenv, "NO_PROXY");
  if (no_proxy_names(no_proxy, target->host)) return std::nullopt;

  Proxy proxy;
  proxy.url = value;
  proxy.variable = std::move(variable);
  const bool has_scheme = proxy.url.find("://") != std::string::npos;
  const std::string full = has_scheme ? proxy.url : "http://" + proxy.url;
  proxy.scheme = lower_case(full.substr(0, full.find("://")));
  const std::optional<UrlParts> parts = url_parts(full, proxy.scheme == "https" ? 443 : 1080);
  if (!parts) return proxy.scheme_known() ? std::nullopt : std::optional(proxy);
  proxy.host = parts->host;
  proxy.port = parts->port;
  proxy.has_credentials = parts->has_credentials;
  return proxy;
}

asio::awaitable<Result<TransferNames>> look_up_transfer_names(CURL* easy, std::string url,
                                                              std::chrono::milliseconds limit) {
  TransferNames names;
  CurlList& list = names.addresses;
  const std::optional<UrlParts> target = url_parts(url);
  if (!target || (target->scheme != "http" && target->scheme != "https")) co_return names;
  names.proxy = proxy_for(url);
  const std::optional<Proxy>& proxy = names.proxy;
  // libcurl would refuse it with a text of its own, naming no variable.
  if (proxy && !proxy->scheme_known()) {
    co_return fail(
        "{} names a proxy of the scheme '{}', which is not one for proxies (http, https, "
        "socks4, socks4a, socks5, socks5h)",
        proxy->variable, proxy->scheme);
  }
  // Only what is decided here reaches libcurl: it reads the same variables otherwise.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->url.c_str() : "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");

  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto add = [&list](const std::string& entry) {
    curl_slist* next = curl_slist_append(list.get(), entry.c_str());
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  // Rounded up: a lookup must not give up before the caller's limit has passed.
  const auto left = [&] {
    return std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  if (proxy && !is_address(proxy->host)) {
    auto looking = resolver::look_up(proxy->host, left());
    const resolver::Answer found = co_await std::move(looking);
    if (!found.ok())
      co_return fail("could not reach the proxy at {}: {}", proxy->authority(),
                     lookup_failure_text(found));
    add(resolve_entry(proxy->host, proxy->port, found.addresses));
  }
  if ((!proxy || proxy->needs_server_address()) && !is_address(target->host)) {
    auto looking = resolver::look_up(target->host, left());
    const resolver::Answer found = co_await std::move(looking);
    if (!found.ok()) co_return Error{lookup_error_text(url, lookup_failure_text(found))};
    add(resolve_entry(target->host, target->port, found.addresses));
  }
  if (list) curl_easy_setopt(easy, CURLOPT_RESOLVE, list.get());
  co_return names;
}

}  // namespace tarnwick_core::tls
