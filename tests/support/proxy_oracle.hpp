// Proxy variables as curl(1) reads them, with curl itself as the oracle: the same variables
// are given to curl and to the program's HTTP client for a request to a local listener, and
// what each did is compared (through the proxy, direct, or refused before connecting). A
// second listener stands for the proxy. Both take each connection and close it at once, so a
// request ends quickly whichever way it went. Shared by the tests and the admin benchmark.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "support/coro.hpp"
#include "tls/http_client.hpp"

namespace tarnwick_test {

enum class Route { kProxy, kDirect, kRefused, kNeither };

inline const char* route_name(Route route) {
  switch (route) {
    case Route::kProxy:
      return "through the proxy";
    case Route::kDirect:
      return "direct";
    case Route::kRefused:
      return "refused";
    case Route::kNeither:
      return "neither";
  }
  return "?";
}

// One setting: the variables ("{P}" stands for the proxy listener's port) and the scheme of
// the request. A refusal by the program must name `named`.
struct ProxyCase {
  const char* what;
  bool https;
  std::vector<std::pair<const char*, const char*>> env;
  const char* named = "";
};

// The sixteen settings: five malformed proxy URLs, credentials with escaped and raw "@ : %",
// an empty lower-case variable beside the upper-case one for each kind, and what curl reads
// first.
inline const std::vector<ProxyCase>& proxy_cases() {
  static const std::vector<ProxyCase> cases = {
      {"bad brackets", true, {{"https_proxy", "http://[::1:{P}"}}, "https_proxy"},
      {"an IPv6 address without brackets",
       true,
       {{"https_proxy", "http://::1:{P}"}},
       "https_proxy"},
      {"a raw @ in the credentials",
       true,
       {{"https_proxy", "http://a@b:c@127.0.0.1:{P}"}},
       "https_proxy"},
      {"a port that is no number", true, {{"all_proxy", "http://127.0.0.1:{P}x9"}}, "all_proxy"},
      {"a port out of range", false, {{"http_proxy", "http://127.0.0.1:99999"}}, "http_proxy"},
      {"escaped @ : % in the credentials",
       true,
       {{"https_proxy", "http://a%40b:c%3Ad%25e@127.0.0.1:{P}"}}},
      {"a raw : in the password", true, {{"https_proxy", "http://a:b:c@127.0.0.1:{P}"}}},
      {"a raw % in the password", false, {{"http_proxy", "http://a:50%@127.0.0.1:{P}"}}},
      {"an empty https_proxy beside HTTPS_PROXY",
       true,
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://127.0.0.1:{P}"}}},
      {"an empty http_proxy beside HTTP_PROXY, which is never read",
       false,
       {{"http_proxy", ""}, {"HTTP_PROXY", "http://127.0.0.1:{P}"}}},
      {"an empty all_proxy beside ALL_PROXY",
       false,
       {{"all_proxy", ""}, {"ALL_PROXY", "http://127.0.0.1:{P}"}}},
      {"an empty no_proxy beside NO_PROXY",
       true,
       {{"https_proxy", "http://127.0.0.1:{P}"}, {"no_proxy", ""}, {"NO_PROXY", "127.0.0.1"}}},
      {"an empty https_proxy beside all_proxy",
       true,
       {{"https_proxy", ""}, {"all_proxy", "127.0.0.1:{P}"}}},
      {"no_proxy before NO_PROXY",
       true,
       {{"https_proxy", "http://127.0.0.1:{P}"},
        {"no_proxy", "other.example"},
        {"NO_PROXY", "127.0.0.1"}}},
      {"a scheme that is no proxy's",
       true,
       {{"https_proxy", "socks6://127.0.0.1:{P}"}},
       "https_proxy"},
      {"a host that guesses another scheme",
       false,
       {{"http_proxy", "ftp.example:{P}"}},
       "http_proxy"},
  };
  return cases;
}

// Two loopback listeners, the server and the proxy, each closing what it takes at once.
class RouteListeners {
 public:
  RouteListeners() {
    for (Side& side : sides_) {
      side.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      if (side.fd < 0 || ::bind(side.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
          ::listen(side.fd, 64) != 0 ||
          ::getsockname(side.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
      side.port = ntohs(address.sin_port);
    }
    if (::pipe2(stop_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~RouteListeners() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (const int fd : {sides_[0].fd, sides_[1].fd, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  RouteListeners(const RouteListeners&) = delete;
  RouteListeners& operator=(const RouteListeners&) = delete;

  bool ready() const { return thread_.joinable(); }
  int server_port() const { return sides_[0].port; }
  int proxy_port() const { return sides_[1].port; }
  void reset() {
    for (Side& side : sides_) side.taken = 0;
  }
  // Where what was sent since reset() went; kNeither when nowhere.
  Route reached() const {
    if (sides_[1].taken > 0) return Route::kProxy;
    if (sides_[0].taken > 0) return Route::kDirect;
    return Route::kNeither;
  }

 private:
  struct Side {
    int fd = -1;
    int port = 0;
    std::atomic<int> taken{0};
  };
  void serve() {
    for (;;) {
      pollfd fds[3] = {{sides_[0].fd, POLLIN, 0}, {sides_[1].fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const int taken = ::accept4(sides_[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (taken < 0) continue;
        ++sides_[i].taken;
        ::close(taken);
      }
    }
  }
  Side sides_[2];
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

inline std::string with_port(std::string text, int port) {
  const std::size_t at = text.find("{P}");
  if (at != std::string::npos) text.replace(at, 3, std::to_string(port));
  return text;
}

inline std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string case_url(const ProxyCase& c, const RouteListeners& listeners) {
  return fmt::format("{}://127.0.0.1:{}/", c.https ? "https" : "http", listeners.server_port());
}

// What curl(1) does with the case's variables and no others.
inline Route curl_route(const ProxyCase& c, RouteListeners& listeners) {
  std::string command = "env -i PATH=/usr/bin:/bin";
  for (const auto& [name, value] : c.env)
    command += fmt::format(" {}={}", name, shell_quoted(with_port(value, listeners.proxy_port())));
  command += " curl -s -o /dev/null -m 5 " + shell_quoted(case_url(c, listeners)) + " 2>/dev/null";
  listeners.reset();
  const int status = std::system(command.c_str());
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const Route reached = listeners.reached();
  // 5: the proxy's URL does not parse; 7: its scheme is none a proxy has.
  if (reached == Route::kNeither && (code == 5 || code == 7)) return Route::kRefused;
  return reached;
}

inline const char* const kProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                              "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                              "no_proxy",    "NO_PROXY"};

// What the program's HTTP client does with the same variables, in this process's environment;
// `text` gets its error. A refusal that does not name the case's variable is kNeither.
inline Route program_route(const ProxyCase& c, RouteListeners& listeners, std::string& text) {
  for (const char* name : kProxyVariables) ::unsetenv(name);
  for (const auto& [name, value] : c.env)
    ::setenv(name, with_port(value, listeners.proxy_port()).c_str(), 1);
  listeners.reset();
  boost::asio::io_context ioc;
  tarnwick_core::tls::HttpRequest request;
  request.url = case_url(c, listeners);
  request.timeout = std::chrono::seconds(5);
  auto client = tarnwick_core::tls::coordination_http_client();
  const auto sent = run_to_end(ioc, client->send(std::move(request)));
  for (const char* name : kProxyVariables) ::unsetenv(name);
  text = sent ? std::to_string(sent->status) : sent.error();
  const Route reached = listeners.reached();
  if (reached != Route::kNeither) return reached;
  return *c.named != '\0' && text.find(c.named) != std::string::npos ? Route::kRefused
                                                                     : Route::kNeither;
}

}  // namespace tarnwick_test
