// Everything of the gateway that speaks HTTP on the wire lives in this file: the listener's
// server side and the client side towards the resource, both on Boost.Beast.
#include "reverse_proxy/http_listener.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "reverse_proxy/http_request.hpp"
#include "reverse_proxy/sockets.hpp"

namespace tarnwick_core::reverse_proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ip = boost::asio::ip;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

template <class View>
std::string_view sv(const View& v) {
  return std::string_view(v.data(), v.size());
}

// The header names a Connection value lists, besides the hop-by-hop headers themselves.
bool listed_in_connection(std::string_view name, const std::vector<std::string_view>& listed) {
  for (auto l : listed) {
    if (iequals(l, name)) return true;
  }
  return false;
}

std::vector<std::string_view> connection_tokens(const http::fields& fields) {
  std::vector<std::string_view> tokens;
  for (const auto& field : fields) {
    if (field.name() != http::field::connection) continue;
    std::string_view value = sv(field.value());
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      std::string_view token = value.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
        token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.remove_suffix(1);
      if (!token.empty()) tokens.push_back(token);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return tokens;
}

std::string host_header(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  const std::string bracketed = v6 ? fmt::format("[{}]", host) : host;
  return port == 80 ? bracketed : fmt::format("{}:{}", bracketed, port);
}

// The resource's answer to one relayed request. An error means no answer head came.
asio::awaitable<Result<GatewayResponse>> fetch_upstream(UpstreamRequest request,
                                                        const GatewayEnv& env) {
  const auto executor = co_await asio::this_coro::executor;
  auto addresses = co_await resolve_resource(request.host);
  if (!addresses) co_return std::move(addresses).take_error();
  std::vector<ip::tcp::endpoint> endpoints;
  for (const auto& address : *addresses) endpoints.emplace_back(address, request.port);
  beast::tcp_stream stream(executor);
  stream.expires_after(env.upstream_timeout);
  auto [connect_error, connected] = co_await stream.async_connect(endpoints, kNoThrow);
  if (connect_error) co_return Error{connect_error.message()};
  close_on_exec(stream.socket().native_handle());
  boost::system::error_code ignored;
  stream.socket().set_option(ip::tcp::no_delay(true), ignored);

  const bool is_head = request.method == "HEAD";
  http::request<http::string_body> out;
  out.version(11);
  out.method_string(request.method);
  out.target(request.target);
  for (auto& [name, value] : request.headers) out.insert(name, value);
  out.set(http::field::host, host_header(request.host, request.port));
  out.body() = std::move(request.body);
  out.prepare_payload();
  // A new connection per request: the resource closes it after its answer, so the closed
  // connection waits out TIME_WAIT there instead of holding one of this host's ports for a
  // minute (at a few hundred requests a second they would run out).
  out.keep_alive(false);
  stream.expires_after(env.upstream_timeout);
  auto [write_error, written] = co_await http::async_write(stream, out, kNoThrow);
  if (write_error) co_return Error{write_error.message()};

  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  for (;;) {
    parser.emplace();
    parser->body_limit(boost::none);
    parser->skip(is_head);
    stream.expires_after(env.upstream_timeout);
    auto [head_error, n] = co_await http::async_read_header(stream, buffer, *parser, kNoThrow);
    if (head_error) co_return Error{head_error.message()};
    const unsigned status = parser->get().result_int();
    // Interim answers (100 Continue and the like) precede the real one.
    if (status >= 100 && status < 200 && status != 101) continue;
    break;
  }
  bool body_complete = true;
  while (!parser->is_done()) {
    stream.expires_after(env.upstream_timeout);
    auto [body_error, n] = co_await http::async_read_some(stream, buffer, *parser, kNoThrow);
    if (body_error) {
      body_complete = false;
      break;
    }
  }

  auto& in = parser->get();
  GatewayResponse response;
  response.status = in.result_int();
  response.reason = std::string(sv(in.reason()));
  response.keep_content_length = is_head || response.status == 204 || response.status == 304;
  // The body goes out whole: the resource's framing and its hop-by-hop headers do not apply.
  const auto listed = connection_tokens(in.base());
  for (const auto& field : in.base()) {
    const std::string_view name = sv(field.name_string());
    if (field.name() == http::field::transfer_encoding || field.name() == http::field::connection ||
        listed_in_connection(name, listed)) {
      continue;
    }
    if (field.name() == http::field::content_length && !response.keep_content_length) continue;
    response.headers.emplace_back(std::string(name), std::string(sv(field.value())));
  }
  if (body_complete) response.body = std::move(in.body());
  co_return response;
}

class BeastExchange final : public RequestExchange {
 public:
  BeastExchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                http::request_parser<http::string_body>& parser, const GatewayEnv& env)
      : stream_(stream), buffer_(buffer), parser_(parser), env_(env) {}

  asio::awaitable<Result<std::string>> read_body() override {
    auto& request = parser_.get();
    if (!parser_.is_done() && request.version() >= 11) {
      const auto expect = request.find(http::field::expect);
      if (expect != request.end() && iequals(sv(expect->value()), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream_.expires_after(env_.http_idle_timeout);
        auto [error, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kNoThrow);
        if (error) co_return Error{error.message()};
      }
    }
    while (!parser_.is_done()) {
      stream_.expires_after(env_.http_idle_timeout);
      auto [error, n] = co_await http::async_read_some(stream_, buffer_, parser_, kNoThrow);
      if (error) co_return Error{error.message()};
    }
    co_return std::move(request.body());
  }

  asio::awaitable<Result<GatewayResponse>> send_upstream(UpstreamRequest request) override {
    co_return co_await fetch_upstream(std::move(request), env_);
  }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::string_body>& parser_;
  const GatewayEnv& env_;
};

http::response<http::string_body> to_wire(GatewayResponse&& from, unsigned version, bool head) {
  http::response<http::string_body> out;
  out.version(version);
  out.result(from.status);
  if (!from.reason.empty()) out.reason(from.reason);
  for (auto& [name, value] : from.headers) out.insert(name, value);
  if (!from.keep_content_length) out.content_length(from.body.size());
  if (!head && !from.keep_content_length) out.body() = std::move(from.body);
  return out;
}

}  // namespace

asio::awaitable<void> run_http_listener(ip::tcp::endpoint address, GatewayHandle state) {
  const GatewayEnv& env = *state->env;
  ip::tcp::acceptor acceptor = co_await bind_listener_with_retry("HTTP", address, env);
  auto cache = std::make_shared<CredentialCache>(env.steady_clock());
  const auto connections = io_executor(co_await asio::this_coro::executor);
  for (;;) {
    ip::tcp::endpoint peer;
    auto [error, socket] = co_await acceptor.async_accept(peer, kNoThrow);
    if (error) {
      if (error == asio::error::operation_aborted) co_return;
      env.write_log(fmt::format("[tarnwick] reverse proxy: accept error: {}", error.message()));
      co_await pause_after_accept_error(env);
      continue;
    }
    close_on_exec(socket.native_handle());
    runtime::Task::spawn(connections, serve_http_connection(std::move(socket), peer, state, cache));
  }
}

asio::awaitable<void> serve_http_connection(ip::tcp::socket socket, ip::tcp::endpoint peer,
                                            GatewayHandle state,
                                            std::shared_ptr<CredentialCache> cache) {
  const std::shared_ptr<const GatewayEnv> env = state->env;
  boost::system::error_code ignored;
  socket.set_option(ip::tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  RequestHead head;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    stream.expires_after(env->http_idle_timeout);
    auto [error, n] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
    if (error) {
      // A visitor that closes or goes quiet between requests is not a failure.
      const bool quiet_end = error == http::error::end_of_stream ||
                             (error == beast::error::timeout && !parser.got_some());
      if (!quiet_end && error != asio::error::operation_aborted) {
        env->write_log(
            fmt::format("[tarnwick] reverse proxy: connection error: {}", error.message()));
      }
      break;
    }
    auto& request = parser.get();
    head.method = sv(request.method_string());
    head.target = sv(request.target());
    head.headers.clear();
    for (const auto& field : request)
      head.headers.emplace_back(sv(field.name_string()), sv(field.value()));

    BeastExchange exchange(stream, buffer, parser, *env);
    GatewayResponse answer = co_await handle_gateway_request(head, peer, *state, *cache, exchange);
    // An answer given without reading the request's body leaves it on the wire: close.
    const bool keep_alive = request.keep_alive() && parser.is_done();
    auto response =
        to_wire(std::move(answer), request.version(), request.method() == http::verb::head);
    response.keep_alive(keep_alive);
    stream.expires_after(env->http_idle_timeout);
    auto [write_error, written] = co_await http::async_write(stream, response, kNoThrow);
    if (write_error) {
      if (write_error != asio::error::operation_aborted) {
        env->write_log(
            fmt::format("[tarnwick] reverse proxy: connection error: {}", write_error.message()));
      }
      break;
    }
    if (!keep_alive) break;
  }
  stream.socket().shutdown(ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace tarnwick_core::reverse_proxy
