// tarnwick-bridge-endpoint: the desktop program's command dispatcher behind a loopback HTTP
// endpoint, so that the page tests can drive the real commands from a browser stand-in.
// Test-only; never installed.
//
//   tarnwick-bridge-endpoint
//
// Listens on 127.0.0.1 at a port the kernel picks and prints one JSON line on stdout:
//   {"port": 40001, "token": "<per-run random token>"}
// Every request must be `POST /invoke` with the header `X-Tarnwick-Token: <token>` (403
// otherwise) and the body {"cmd": NAME, "args": {...}}; the answer is what the shell's bridge
// hands the page: {"ok": true, "value": ...} or {"ok": false, "error": TEXT}. No CORS headers
// are sent, so no web page can make the custom-header call itself: the test harness forwards.
// The configuration folder is ${XDG_DATA_HOME:-$HOME/.local/share}/tarnwick, as in the
// program; run it with a temporary HOME. It ends when its standard input closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "bridge/command_args.hpp"
#include "bridge/dispatcher.hpp"
#include "crypto/random.hpp"
#include "crypto/secret.hpp"
#include "runtime/blocking_roles.hpp"
#include "support/local_helper.hpp"
#include "util/base64.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxBody = 1024 * 1024;
constexpr int kMaxConnections = 64;
constexpr int kReadTimeoutSecs = 10;
// Longer than any command's own deadline: a command that never answers must not hold a
// connection for ever.
constexpr auto kAnswerTimeout = std::chrono::seconds(120);

class NoDesktop final : public tarnwick_app::ShellServices {
 public:
  tarnwick_core::Result<void> open_url(std::string_view) override {
    return tarnwick_core::fail("no browser in the test endpoint");
  }
  void notify(std::string_view, std::string_view) override {}
  tarnwick_core::Result<tarnwick_app::OpenerEnd> run_opener(const std::vector<std::string>&,
                                                            std::chrono::milliseconds) override {
    return tarnwick_core::fail("nothing is started from the test endpoint");
  }
};

fs::path config_folder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && *data == '/') return fs::path(data) / "tarnwick";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/nonexistent") / ".local" / "share" / "tarnwick";
}

struct Endpoint {
  tarnwick_core::runtime::BlockingRoles pools;
  // The tunnel helper's service in this process, over a real socket pair.
  tarnwick_test::LocalHelper helper;
  NoDesktop shell;
  tarnwick_app::CommandContext context{helper.link(), pools, config_folder(), shell};
  boost::asio::io_context io;
  std::vector<tarnwick_app::CommandTable> modules = tarnwick_app::command_modules();
  tarnwick_app::Dispatcher dispatcher{context, io.get_executor(), modules};
  // Commands answered at once run on the delivering thread; the window delivers them one at
  // a time from its main thread, and so does this.
  std::mutex dispatch_mutex;
  std::string token;
  std::atomic<int> connections{0};
};

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void respond(int fd, int status, std::string_view reason, std::string_view body) {
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  out += body;
  send_all(fd, out);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Request {
  std::string method;
  std::string target;
  std::string token;
  std::string body;
};

// One request of at most kMaxHead + kMaxBody bytes; none on a malformed or oversized one.
std::optional<Request> read_request(int fd, int& status) {
  std::string buffer;
  std::size_t head_end = std::string::npos;
  char chunk[4096];
  while (head_end == std::string::npos) {
    if (buffer.size() > kMaxHead) {
      status = 431;
      return std::nullopt;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
    head_end = buffer.find("\r\n\r\n");
  }
  Request request;
  std::string_view head(buffer.data(), head_end);
  const std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) {
    status = 400;
    return std::nullopt;
  }
  request.method = line.substr(0, sp1);
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::optional<std::size_t> length;
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lower(field.substr(0, colon));
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (name == "x-tarnwick-token") request.token = value;
    if (name == "content-length") {
      std::size_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9' || n > kMaxBody) {
          status = 400;
          return std::nullopt;
        }
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      length = n;
    }
  }
  if (request.method != "POST") return request;  // refused by the caller, body unread
  if (!length) {
    status = 411;
    return std::nullopt;
  }
  if (*length > kMaxBody) {
    status = 413;
    return std::nullopt;
  }
  request.body = buffer.substr(head_end + 4);
  while (request.body.size() < *length) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    request.body.append(chunk, static_cast<std::size_t>(n));
  }
  request.body.resize(*length);
  return request;
}

std::string_view refusal_reason(int status) {
  switch (status) {
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Bad Request";
  }
}

bool token_matches(const Endpoint& endpoint, std::string_view given) {
  const auto* a = reinterpret_cast<const std::uint8_t*>(given.data());
  const auto* b = reinterpret_cast<const std::uint8_t*>(endpoint.token.data());
  return tarnwick_core::crypto::constant_time_equal({a, given.size()}, {b, endpoint.token.size()});
}

// The shell's reply to the page; a value that is not JSON is refused as the window refuses it.
std::string checked_page_reply(const tarnwick_app::CommandResult& result) {
  boost::system::error_code ec;
  if (result.ok()) (void)boost::json::parse(*result, ec);
  if (ec) return tarnwick_app::page_reply(tarnwick_core::fail("invalid reply"));
  return tarnwick_app::page_reply(result);
}

std::string invoke(Endpoint& endpoint, std::string_view body) {
  boost::system::error_code ec;
  boost::json::value message = boost::json::parse(body, ec);
  std::string name;
  std::string args;
  if (!ec && message.is_object()) {
    const boost::json::object& object = message.as_object();
    if (const auto* cmd = object.if_contains("cmd"); cmd != nullptr && cmd->is_string()) {
      name = cmd->as_string();
    }
    if (const auto* a = object.if_contains("args"); a != nullptr) args = boost::json::serialize(*a);
  }
  auto answer = std::make_shared<std::promise<tarnwick_app::CommandResult>>();
  std::future<tarnwick_app::CommandResult> future = answer->get_future();
  {
    std::lock_guard lock(endpoint.dispatch_mutex);
    tarnwick_app::dispatch_ui_command(
        endpoint.dispatcher, name, std::move(args),
        [answer](tarnwick_app::CommandResult result) { answer->set_value(std::move(result)); });
  }
  if (future.wait_for(kAnswerTimeout) != std::future_status::ready) {
    return tarnwick_app::page_reply(tarnwick_core::fail("no answer from {}", name));
  }
  return checked_page_reply(future.get());
}

void serve(Endpoint& endpoint, int fd) {
  timeval timeout{kReadTimeoutSecs, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  int status = 0;
  std::optional<Request> request = read_request(fd, status);
  if (!request) {
    if (status != 0) respond(fd, status, refusal_reason(status), R"({"error":"refused"})");
  } else if (!token_matches(endpoint, request->token)) {
    respond(fd, 403, "Forbidden", R"({"error":"forbidden"})");
  } else if (request->method != "POST" || request->target != "/invoke") {
    respond(fd, 404, "Not Found", R"({"error":"not found"})");
  } else {
    respond(fd, 200, "OK", invoke(endpoint, request->body));
  }
  ::close(fd);
}

}  // namespace

int main() {
  auto endpoint = std::make_unique<Endpoint>();
  std::uint8_t raw[32];
  tarnwick_core::crypto::random_bytes(raw);
  endpoint->token = tarnwick_core::base64url_encode(raw);

  auto work = boost::asio::make_work_guard(endpoint->io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { endpoint->io.run(); });

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("tarnwick-bridge-endpoint: listen");
    return 1;
  }
  std::printf("{\"port\": %u, \"token\": \"%s\"}\n", ntohs(address.sin_port),
              endpoint->token.c_str());
  std::fflush(stdout);

  // The test that started it is gone when its standard input closes.
  std::thread([] {
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();

  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (endpoint->connections.fetch_add(1) >= kMaxConnections) {
      endpoint->connections.fetch_sub(1);
      respond(fd, 503, "Service Unavailable", R"({"error":"busy"})");
      ::close(fd);
      continue;
    }
    std::thread([&endpoint = *endpoint, fd] {
      serve(endpoint, fd);
      endpoint.connections.fetch_sub(1);
    }).detach();
  }
}
