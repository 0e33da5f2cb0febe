/*
 * Gets a sign-in code by way of the browser. browser_sign_in binds a loopback port, makes a
 * verifier and a state token, and opens a start URL that carries the port, the verifier's SHA-256
 * and the state. serve_callback then answers connections one after another, racing a timer, until
 * a request for /callback brings the same state back. The query pairs it returns hold an error,
 * which becomes the result, or a code, which goes to the caller with the verifier. The listener
 * must be bound before the browser opens, since the URL names its port.
 */
#include "admin_client/loopback_sign_in.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "admin_client/response.hpp"
#include "admin_client/url.hpp"
#include "bridge/command.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "util/base64.hpp"

namespace tarnwick_app::admin {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tarnwick_core::Error;
using tarnwick_core::fail;

constexpr std::size_t kHeadLimit = 8192;

// Both refusals have no body and announce the close, since a connection is served one request and
// then dropped.
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// The result goes into URLs unescaped, so "+" and "/" must be replaced: percent_decode would read
// a "+" in a returned state as a blank, and the state would no longer match.
std::string url_safe_base64(std::span<const std::uint8_t> bytes) {
  std::string text = tarnwick_core::base64_encode(bytes);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// The value 0 to 15 of a hexadecimal digit in either case, or -1 for another character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" as a blank, "%XX" as its byte, a "%" with fewer than two characters after it as itself;
// none when an escape is not hexadecimal or the bytes are not UTF-8.
std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%' && i + 2 < in.size()) {
      // "%2B" gives 2 and 11, so 2 * 16 + 11 = 43, which is "+". That byte goes straight to the
      // output and is not taken for a blank again.
      const int hi = hex_digit(in[i + 1]);
      const int lo = hex_digit(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += in[i];
    }
  }
  // lossy_utf8 returns well-formed text unchanged, so a difference means malformed bytes: "%FF"
  // alone is refused here.
  if (lossy_utf8(out) != out) return std::nullopt;
  return out;
}

std::string page(std::string_view message) {
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tarnwick</title><style>"
      "body{{font-family:system-ui,sans-serif;background:#0f1d2b;color:#e8eef5;display:grid;"
      "place-items:center;min-height:100vh;margin:0}}</style></head><body><p>{}</p></body>"
      "</html>",
      message);
}

// The request target of a request head: the second word of its first line.
std::string request_target(std::string_view head) {
  // Without a line feed the whole head counts as the line. "GET /callback?code=a HTTP/1.1" gives
  // "/callback?code=a"; a line of a single word gives an empty target, which the caller answers
  // with 404.
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
  };
  std::size_t i = 0;
  while (i < line.size() && is_space(line[i])) ++i;
  while (i < line.size() && !is_space(line[i])) ++i;
  while (i < line.size() && is_space(line[i])) ++i;
  std::size_t end = i;
  while (end < line.size() && !is_space(line[end])) ++end;
  return std::string(line.substr(i, end - i));
}

// The first of several equal keys wins, for the state check and for the later reading of "error"
// and "code" alike. The pointer leads into `pairs` and holds only while that list lives unchanged.
const std::string* first_value(const QueryPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Serves one connection at a time until one carries the callback with the expected state.
asio::awaitable<Result<QueryPairs>> serve_callback(tcp::acceptor& acceptor,
                                                   const std::string& state) {
  for (;;) {
    auto [accept_error, socket] =
        co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // These two mean that no connection was ready, not that the listener failed, so the wait goes
    // on; other accept errors end the sign-in.
    if (accept_error == asio::error::would_block || accept_error == asio::error::try_again) {
      continue;
    }
    if (accept_error) co_return Error{accept_error.message()};

    std::string head;
    std::array<char, 2048> chunk;
    // Reading stops at the blank line that ends the head, at the size limit, or when the
    // connection fails or closes. Whatever arrived by then is still parsed.
    while (head.size() < kHeadLimit && head.find("\r\n\r\n") == std::string::npos) {
      // Keeps the head from growing past the limit: with 8000 bytes read, room is 192 rather than
      // 2048.
      const std::size_t room = std::min(chunk.size(), kHeadLimit - head.size());
      auto [read_error, n] = co_await socket.async_read_some(asio::buffer(chunk.data(), room),
                                                             asio::as_tuple(asio::use_awaitable));
      head.append(chunk.data(), n);
      if (read_error) break;
    }
    const std::string target = request_target(lossy_utf8(head));
    constexpr std::string_view kCallback = "/callback?";
    if (!target.starts_with(kCallback)) {
      // A browser may ask for other paths too, such as an icon; those must not end the wait. The
      // write's outcome is ignored, as the next connection is awaited either way.
      co_await asio::async_write(socket, asio::buffer(kNotFound),
                                 asio::as_tuple(asio::use_awaitable));
      continue;
    }
    QueryPairs pairs = parse_query(std::string_view(target).substr(kCallback.size()));
    const std::string* got_state = first_value(pairs, "state");
    // The state is checked before "error" or "code" is looked at, so a callback that does not
    // belong to this sign-in can neither finish it nor make it fail.
    if (!got_state || *got_state != state) {
      co_await asio::async_write(socket, asio::buffer(kBadRequest),
                                 asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // The page says only how it went; the error's own text reaches the user through the app.
    const std::string body = page(first_value(pairs, "error")
                                      ? "Sign-in did not complete. Go back to Tarnwick to see why."
                                      : "You are signed in to Tarnwick. You can close this tab.");
    const std::string response = fmt::format(
        "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: {}\r\n"
        "cache-control: no-store\r\nconnection: close\r\n\r\n{}",
        body.size(), body);
    // A failed write does not matter here: the pairs are already in hand and are returned even if
    // the browser has gone.
    co_await asio::async_write(socket, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
    co_return pairs;
  }
}

}  // namespace

QueryPairs parse_query(std::string_view query) {
  QueryPairs pairs;
  for (;;) {
    // The text is split before it is decoded, so an escaped "&" or "=" stays inside its value.
    // "code=a%2Fb&flag" gives ("code", "a/b") and ("flag", ""), and "a=b=c" gives ("a", "b=c").
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    std::optional<std::string> key = percent_decode(piece.substr(0, eq));
    std::optional<std::string> value =
        percent_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (key && value) pairs.emplace_back(std::move(*key), std::move(*value));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

std::string random_url_token() {
  std::array<std::uint8_t, 32> bytes;
  tarnwick_core::crypto::random_bytes(bytes);
  return url_safe_base64(bytes);
}

std::string pkce_challenge(std::string_view verifier) {
  // The hash is taken over the verifier's characters as they are sent, not over the 32 bytes they
  // encode.
  const auto digest = tarnwick_core::crypto::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(verifier.data()), verifier.size()));
  return url_safe_base64(digest);
}

asio::awaitable<Result<SignInCode>> browser_sign_in(ShellServices& shell, std::string server_url,
                                                    std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  const std::string base(trim_trailing_slashes(server_url));

  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  // Port 0 lets the system choose. Each step runs only if the one before succeeded, so `ec` keeps
  // the first failure.
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail("could not listen for the sign-in: {}", ec.message());
  // The chosen port is known only after the bind, so it is read back here for the start URL.
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) co_return Error{ec.message()};

  // The verifier stays in this process until the caller redeems the code; the URL gets only its
  // hash.
  SignInCode out{.code = {}, .verifier = random_url_token()};
  const std::string challenge = pkce_challenge(out.verifier);
  const std::string state = random_url_token();
  const std::string start_url =
      fmt::format("{}/oidc/start?purpose=app&port={}&code_challenge={}&app_state={}", base,
                  local.port(), challenge, state);
  if (Result<void> opened = shell.open_url(start_url); !opened) {
    co_return fail("could not open the browser: {}", opened.error());
  }

  // The limit starts to run once the browser has been asked to open.
  asio::steady_timer timer(executor, limit);
  // Whichever ends first cancels the other, and the coroutine resumes once both have ended. That
  // matters because serve_callback holds references to `acceptor` and `state`, which live in this
  // frame. Index 0 is the listener's result, index 1 the timer.
  std::variant<Result<QueryPairs>, std::monostate> outcome =
      co_await (serve_callback(acceptor, state) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    co_return Error{"the sign-in was not finished in the browser within 5 minutes"};
  }
  Result<QueryPairs>& pairs = std::get<0>(outcome);
  if (!pairs) co_return std::move(pairs).take_error();
  // An error from the server goes before a code and is handed on in its own words.
  if (const std::string* error = first_value(*pairs, "error")) co_return Error{*error};
  const std::string* code = first_value(*pairs, "code");
  if (!code) co_return Error{"the server sent no sign-in code"};
  out.code = *code;
  co_return out;
}

}  // namespace tarnwick_app::admin
