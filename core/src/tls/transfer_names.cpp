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

struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextFree>;

CurlText url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return CurlText();
  return CurlText(text);
}

// The parts of a URL as libcurl reads it, the port filled in from the scheme.
std::optional<UrlParts> url_parts(const std::string& url) {
  const std::unique_ptr<CURLU, CurlUrlFree> parsed(curl_url());
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  const CurlText scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  const CurlText host = url_part(parsed.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  UrlParts parts{lower_case(scheme.get()), without_brackets(host.get())};
  if (const CurlText port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    const std::string_view text(port.get());
    (void)std::from_chars(text.data(), text.data() + text.size(), parts.port);
  }
  return parts;
}

const char* env_value(const GetEnv& getenv, const char* name) {
  return getenv ? getenv(name) : std::getenv(name);
}

// A variable's value; an empty one counts as unset, as libcurl reads it.
const char* set_value(const GetEnv& getenv, const char* name) {
  const char* value = env_value(getenv, name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// What is wrong with a proxy URL, in words that never repeat the value: it may hold a
// password.
std::string proxy_url_fault(CURLUcode code) {
  switch (code) {
    case CURLUE_BAD_PORT_NUMBER:
      return "its port is not a number from 0 to 65535";
    case CURLUE_BAD_IPV6:
      return "its IPv6 address is not one, or not in brackets";
    case CURLUE_BAD_LOGIN:
    case CURLUE_BAD_USER:
    case CURLUE_BAD_PASSWORD:
      return "its user name or password holds a character that must be escaped (%40 for @, "
             "%3A for :, %25 for %)";
    case CURLUE_BAD_HOSTNAME:
      return "its host is not a valid name or address";
    case CURLUE_NO_HOST:
      return "it names no host";
    default:
      return fmt::format("it is not a proxy URL ({})", curl_url_strerror(code));
  }
}

// The proxy a variable's value names, parsed as libcurl parses it for a proxy: a value
// without a scheme is http's (unless its host guesses another, as "ftp.corp" does), the port
// 1080 unless given (443 for https). A value that does not parse refuses the request: going
// around a proxy the user set could send it where a network's rules forbid.
Result<std::optional<Proxy>> parse_proxy(const char* value, std::string variable) {
  const std::unique_ptr<CURLU, CurlUrlFree> parsed(curl_url());
  if (!parsed) return fail("the proxy variable {} cannot be used: out of memory", variable);
  const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, value,
                                      CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
  const CurlText scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  const CurlText host = url_part(parsed.get(), CURLUPART_HOST);
  // Two colons or more with no bracket can only be an IPv6 address written bare, whatever
  // the parser stumbled on first.
  std::string_view authority(value);
  if (const std::size_t at = authority.find("://"); at != std::string_view::npos)
    authority.remove_prefix(at + 3);
  authority = authority.substr(0, authority.find('/'));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (code != CURLUE_OK && authority.find('[') == std::string_view::npos &&
      std::count(authority.begin(), authority.end(), ':') >= 2) {
    return fail("the proxy variable {} cannot be used: its IPv6 address is not in brackets",
                variable);
  }
  if (code != CURLUE_OK || !scheme || !host) {
    return fail("the proxy variable {} cannot be used: {}", variable,
                proxy_url_fault(code != CURLUE_OK ? code : CURLUE_NO_HOST));
  }
  Proxy proxy;
  proxy.url = value;
  proxy.variable = std::move(variable);
  proxy.scheme = lower_case(scheme.get());
  proxy.host = without_brackets(host.get());
  proxy.port = proxy.scheme == "https" ? 443 : 1080;
  if (const CurlText port = url_part(parsed.get(), CURLUPART_PORT)) {
    const std::string_view text(port.get());
    (void)std::from_chars(text.data(), text.data() + text.size(), proxy.port);
  }
  for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    const CurlText given = url_part(parsed.get(), part);
    if (given && *given != '\0') proxy.has_credentials = true;
  }
  return std::optional<Proxy>(std::move(proxy));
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

Result<std::optional<Proxy>> proxy_for(std::string_view url, const GetEnv& getenv) {
  const std::optional<UrlParts> target = url_parts(std::string(url));
  if (!target || (target->scheme != "http" && target->scheme != "https"))
    return std::optional<Proxy>();
  // libcurl takes HTTP_PROXY in upper case from no one: a web server's CGI sets it from a
  // visitor's "Proxy:" header. An empty variable counts as unset, so an empty https_proxy
  // leaves HTTPS_PROXY in force.
  const std::string own = fmt::format("{}_proxy", target->scheme);
  std::vector<std::string> names{own};
  if (target->scheme == "https") names.emplace_back("HTTPS_PROXY");
  names.emplace_back("all_proxy");
  names.emplace_back("ALL_PROXY");
  const char* value = nullptr;
  std::string variable;
  for (const std::string& name : names) {
    value = set_value(getenv, name.c_str());
    variable = name;
    if (value != nullptr) break;
  }
  if (value == nullptr) return std::optional<Proxy>();
  const char* no_proxy = set_value(getenv, "no_proxy");
  if (no_proxy == nullptr) no_proxy = set_value(getenv, "NO_PROXY");
  if (no_proxy_names(no_proxy, target->host)) return std::optional<Proxy>();
  return parse_proxy(value, std::move(variable));
}

asio::awaitable<Result<TransferNames>> look_up_transfer_names(CURL* easy, std::string url,
                                                              std::chrono::milliseconds limit) {
  TransferNames names;
  CurlList& list = names.addresses;
  const std::optional<UrlParts> target = url_parts(url);
  if (!target || (target->scheme != "http" && target->scheme != "https")) co_return names;
  Result<std::optional<Proxy>> chosen = proxy_for(url);
  if (!chosen) co_return std::move(chosen).take_error();
  names.proxy = std::move(*chosen);
  const std::optional<Proxy>& proxy = names.proxy;
  // libcurl would refuse it with a text of its own, naming no variable.
  if (proxy && !proxy->scheme_known()) {
    co_return fail(
        "{} names a proxy of the scheme '{}', which is not one for proxies (http, https, "
        "socks, socks4, socks4a, socks5, socks5h)",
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
