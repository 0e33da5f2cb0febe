/*
 * Signs a user in through the system browser with PKCE and hands back the code and the verifier.
 * browser_sign_in binds a loopback listener, opens the browser on a URL carrying the bound port,
 * the challenge and a state token, and then waits. serve_oidc_callback accepts connections and
 * spawns a serve_connection task for each; the task passes its request head to answer_callback,
 * which picks the response and returns the query pairs only when the state matches. The tasks and
 * the accept loop share one Wait: the first matching pairs are stored there under its mutex, and
 * found_signal then wakes the loop.
 */
#include "enrolment/oidc_login.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bridge/link_commands.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "runtime/close_on_exec.hpp"
#include "runtime/stop_signal.hpp"
#include "runtime/task.hpp"
#include "util/base64.hpp"

namespace tarnwick_app {

namespace asio = boost::asio;
namespace tc = tarnwick_core;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Errors come back as values instead of exceptions. The || races below depend on it: an operand
// that throws does not win a race, so a failed accept would go unnoticed until the other side
// finished.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::array<std::uint8_t, 32> sha256_digest(std::string_view text) {
  return tc::crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string base64url_32(std::span<const std::uint8_t, 32> bytes) {
  return tc::key_to_base64(bytes, tc::Base64Form::kUrlSafe);
}

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t len;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0)
    len = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    len = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    len = 4, cp = c & 0x07;
  else
    return 0;
  // A sequence cut off by the end of the text counts as invalid, which also keeps the loop below
  // inside s.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The smallest code point allowed for each length, indexed by len, rejects overlong forms: C0 80
  // decodes to 0, below the two-byte minimum of 0x80, while C3 A9 decodes to 0xE9 and passes with
  // length 2.
  const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_length(s, i);
    if (n == 0) {
      // U+FFFD replaces one rejected byte and scanning resumes at the next, so the truncated
      // sequence E2 82 becomes two replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first of several equal keys wins. The pointer refers into pairs, so it is usable only until
// pairs is moved from or changed.
const std::string* first_value(const QueryPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return &v;
  return nullptr;
}

// Compares without leaking through timing how much of the token a guess got right.
bool same_token(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// Doubled braces are fmt's escape for the literal ones in the CSS. The message enters the HTML
// unescaped; answer_callback passes only fixed sentences, and text from a request would need
// escaping first.
std::string page(std::string_view message) {
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tarnwick</title><style>body{{"
      "font-family:system-ui,sans-serif;background:#0f1d2b;color:#e8eef5;display:grid;place-"
      "items:center;min-height:100vh;margin:0}}</style></head><body><p>{}</p></body></html>",
      message);
}

// The shared state of one wait: the first matching callback's pairs.
struct Wait {
  std::string state;
  tc::runtime::Clock* clock = nullptr;
  tc::runtime::StopSignal found_signal;
  std::mutex mutex;  // connections may finish on several threads at once
  // Filled at most once and before found_signal is set, so the accept loop can dereference it
  // after waking.
  std::optional<QueryPairs> found;
};

// One accepted connection as the accept loop sees it: its task, and whether it has sent
// anything yet.
struct Connection {
  tc::runtime::Task task;
  // Shared with the connection's task, which sets it on the first bytes; the accept loop reads it
  // to choose which connection to evict.
  std::shared_ptr<std::atomic<bool>> heard;
};

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Wait> wait,
                                       std::shared_ptr<std::atomic<bool>> heard) {
  std::string head;
  std::array<char, 2048> chunk;
  auto read_head = [&]() -> asio::awaitable<void> {
    while (head.size() < kCallbackHeadBytes && head.find("\r\n\r\n") == std::string::npos) {
      // Keeps head from growing past kCallbackHeadBytes: with 7000 bytes held, room is min(2048,
      // 1192) = 1192.
      const std::size_t room = std::min(chunk.size(), kCallbackHeadBytes - head.size());
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk.data(), room), kTuple);
      if (ec || n == 0) break;
      heard->store(true, std::memory_order_relaxed);
      head.append(chunk.data(), n);
    }
  };
  const auto read = co_await (read_head() || wait->clock->sleep_for(kCallbackReadLimit));
  if (read.index() == 1) co_return;  // silent too long: dropped without an answer
  CallbackReply reply = answer_callback(head, wait->state);
  // The answer goes out before the pairs are published. Setting found_signal ends the accept loop,
  // whose AbortAll aborts the listed tasks, so in the reverse order the browser could lose its
  // page. The write's error is discarded: a matching callback counts even when the browser has
  // already gone.
  co_await asio::async_write(socket, asio::buffer(reply.response), kTuple);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  if (reply.pairs) {
    std::lock_guard lock(wait->mutex);
    if (!wait->found) wait->found = std::move(reply.pairs);
    wait->found_signal.set();
  }
}

// Accepts until a connection brings the matching callback; the error text of a failed
// accept otherwise.
asio::awaitable<Result<QueryPairs>> serve_oidc_callback(tcp::acceptor& acceptor,
                                                        std::shared_ptr<Wait> wait) {
  const auto executor = co_await asio::this_coro::executor;
  std::vector<Connection> connections;  // in the order they were accepted
  // Its destructor runs on every way out of the coroutine, including cancellation by the sign-in
  // limit. It is declared after connections and so destroyed first, while the list still exists.
  struct AbortAll {
    std::vector<Connection>& connections;
    ~AbortAll() {
      for (const auto& c : connections) c.task.abort();
    }
  } abort_all{connections};
  for (;;) {
    auto accepted = co_await (acceptor.async_accept(kTuple) || wait->found_signal.wait());
    if (accepted.index() == 1) {
      // The task stores found and sets the signal while holding this mutex, so taking it here
      // orders the read after the store.
      std::lock_guard lock(wait->mutex);
      co_return std::move(*wait->found);
    }
    auto [ec, socket] = std::move(std::get<0>(accepted));
    if (ec) {
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      co_return tc::Error{ec.message()};
    }
    tc::runtime::set_close_on_exec(socket.native_handle());
    // Finished tasks leave the list first, so that they neither count towards the limit nor cause
    // a live connection to be evicted.
    std::erase_if(connections, [](const Connection& c) { return c.task.finished(); });
    if (connections.size() >= kMaxCallbackConnections) {
      // Full: the newcomer may be the browser, which sends its request at once. The oldest
      // connection that has sent nothing makes room (else the oldest of all), so connections
      // that are merely held open cannot keep the callback out.
      auto evicted = std::find_if(connections.begin(), connections.end(), [](const Connection& c) {
        return !c.heard->load(std::memory_order_relaxed);
      });
      if (evicted == connections.end()) evicted = connections.begin();
      evicted->task.abort();
      connections.erase(evicted);
    }
    auto heard = std::make_shared<std::atomic<bool>>(false);
    connections.push_back(
        {tc::runtime::Task::spawn(executor, serve_connection(std::move(socket), wait, heard)),
         heard});
  }
}

asio::awaitable<Result<QueryPairs>> wait_oidc_callback(tcp::acceptor& acceptor,
                                                       std::shared_ptr<Wait> wait) {
  // The loser of the race is cancelled. When time runs out, serve_oidc_callback unwinds and its
  // AbortAll stops the open connections.
  auto outcome =
      co_await (serve_oidc_callback(acceptor, wait) || wait->clock->sleep_for(kSignInLimit));
  if (outcome.index() == 1)
    co_return tc::fail("the sign-in was not finished in the browser within 5 minutes");
  co_return std::move(std::get<0>(outcome));
}

Result<tcp::acceptor> bind_callback_listener(const asio::any_io_executor& executor) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, which browser_sign_in reads back for the URL. Each
  // later step runs only while ec is clear, so the first failure is the one reported.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  tc::runtime::open_close_on_exec(acceptor, loopback.protocol(), ec);
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return tc::Error{ec.message()};
  return acceptor;
}

}  // namespace

std::string random_url_token() {
  std::array<std::uint8_t, 32> raw;
  tc::crypto::random_bytes(raw);
  return tc::key_to_base64(raw, tc::Base64Form::kUrlSafe);
}

std::string pkce_challenge(std::string_view verifier) {
  return base64url_32(sha256_digest(verifier));
}

std::string sign_in_start_url(std::string_view server_url, unsigned port,
                              std::string_view challenge, std::string_view state) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  // The challenge and state are inserted without percent-encoding, which works because both are
  // URL-safe base64.
  return fmt::format("{}/oidc/start?purpose=app&port={}&code_challenge={}&app_state={}", server_url,
                     port, challenge, state);
}

std::optional<std::string> percent_decode(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    const char c = component[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < component.size()) {
      // For "%41" the digits give 4 * 16 + 1 = 65, the letter A. A non-hex digit, as in "%zz",
      // fails the whole component, whereas a "%" too close to the end is copied as it stands.
      const int hi = hex_value(component[i + 1]);
      const int lo = hex_value(component[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  // Checked on the complete output, because one character may span several escapes: "%C3%A9" is
  // valid only once both bytes are there.
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

// Splits on "&" and "=" before decoding, so an escaped "%26" or "%3D" stays inside its key or
// value. A piece without "=" gets an empty value, and an empty query yields one pair of empty
// strings.
QueryPairs parse_query(std::string_view query) {
  QueryPairs pairs;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = query.find('&', start);
    const std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Only the first "=" separates: "a=b=c" gives the key "a" and the value "b=c".
    const std::size_t eq = piece.find('=');
    auto key = percent_decode(piece.substr(0, eq));
    auto value =
        percent_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (key && value) pairs.emplace_back(std::move(*key), std::move(*value));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

CallbackReply answer_callback(std::string_view head, std::string_view expected_state) {
  // The head may hold arbitrary bytes, so it is made valid UTF-8 before being parsed. The views
  // below point into text, which must outlive them.
  const std::string text = lossy_utf8(head);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The second word of the request line.
  std::string_view target;
  {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    // a is the start of the first word, b its end and c the start of the second; npos carries
    // through, so a line with fewer than two words leaves target empty. For "GET /callback?code=x
    // HTTP/1.1", a is 0, b is 3 and c is 4.
    std::size_t a = line.find_first_not_of(kSpace);
    std::size_t b = a == std::string_view::npos ? a : line.find_first_of(kSpace, a);
    std::size_t c = b == std::string_view::npos ? b : line.find_first_not_of(kSpace, b);
    if (c != std::string_view::npos) target = line.substr(c, line.find_first_of(kSpace, c) - c);
  }
  constexpr std::string_view kCallback = "/callback?";
  // The prefix includes the "?", so a plain "/callback" gets a 404, like a browser's request for
  // an icon. Neither reply carries pairs, and the sign-in goes on waiting.
  if (!target.starts_with(kCallback)) return {std::string(kNotFound), std::nullopt};
  QueryPairs pairs = parse_query(target.substr(kCallback.size()));
  const std::string* state = first_value(pairs, "state");
  if (state == nullptr || !same_token(*state, expected_state))
    return {std::string(kBadRequest), std::nullopt};
  // A reported error still returns the pairs: it ends the wait, and browser_sign_in passes the
  // error's text to its caller.
  const std::string body = page(first_value(pairs, "error") != nullptr
                                    ? "Sign-in did not complete. Go back to Tarnwick to see why."
                                    : "You are signed in to Tarnwick. You can close this tab.");
  return {
      fmt::format("HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\n"
                  "content-length: {}\r\ncache-control: no-store\r\nconnection: close\r\n\r\n{}",
                  body.size(), body),
      std::move(pairs)};
}

asio::awaitable<Result<SignInCode>> browser_sign_in(ShellServices& shell, std::string server_url,
                                                    tc::runtime::Clock& clock) {
  // The opener takes any scheme (file:, a desktop entry, a custom handler): only a web
  // address may reach it from a server address the user or a setup page typed.
  if (!is_web_address(server_url))
    co_return tc::fail(
        "could not open the browser: the server address '{}' is not an http:// or "
        "https:// address",
        server_url);
  // Listening must start before the browser is opened: the URL needs the bound port, and a browser
  // that returns quickly then queues until the accept loop runs.
  Result<tcp::acceptor> listener = bind_callback_listener(co_await asio::this_coro::executor);
  if (!listener) co_return tc::fail("could not listen for the sign-in: {}", listener.error());
  tcp::acceptor& acceptor = *listener;
  boost::system::error_code ec;
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) co_return tc::Error{ec.message()};

  auto wait = std::make_shared<Wait>();
  wait->clock = &clock;
  SignInCode result;
  // The verifier stays in this process; the URL carries only its hash. The separate state token
  // ties the callback to this one wait.
  result.verifier = random_url_token();
  wait->state = random_url_token();
  const std::string url =
      sign_in_start_url(server_url, bound.port(), pkce_challenge(result.verifier), wait->state);
  if (auto opened = shell.open_url(url); !opened)
    co_return tc::fail("could not open the browser: {}", opened.error());

  Result<QueryPairs> pairs = co_await wait_oidc_callback(acceptor, wait);
  // Closed as soon as the wait ends, whatever its outcome, so the port takes no further
  // connections while the result is examined.
  acceptor.close(ec);
  if (!pairs) co_return std::move(pairs).take_error();
  // Checked before the code, so a callback naming both counts as a failure.
  if (const std::string* error = first_value(*pairs, "error")) co_return tc::Error{*error};
  const std::string* code = first_value(*pairs, "code");
  if (code == nullptr) co_return tc::fail("the server sent no sign-in code");
  result.code = *code;
  co_return result;
}

}  // namespace tarnwick_app
