// What the gateway's namespace tests share: the gateway's event loops, a resource that answers
// every request, a visit of a live name from the test process, and a hard open-file limit.
// Everything runs on the lab's thread, inside its namespace.
#pragma once

#include <sys/resource.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runtime/io_thread.hpp"

namespace tarnwick_test::gateway_lab {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The gateway's event loops, made on the namespace's thread so that their sockets are there.
inline asio::awaitable<std::unique_ptr<tarnwick_core::runtime::IoLoops>> make_loops() {
  co_return std::make_unique<tarnwick_core::runtime::IoLoops>(2);
}

// A resource that answers every request with 200 and closes.
inline asio::awaitable<void> serve_resource(std::shared_ptr<ip::tcp::acceptor> acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor->async_accept(kNoThrow);
    if (error) co_return;
    std::array<char, 4096> head;
    (void)co_await socket.async_read_some(asio::buffer(head), kNoThrow);
    static constexpr std::string_view kOk =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)co_await asio::async_write(socket, asio::buffer(kOk), kNoThrow);
  }
}

// That resource on `address`; close its acceptor on the lab's thread.
inline asio::awaitable<std::shared_ptr<ip::tcp::acceptor>> start_resource(
    ip::tcp::endpoint address) {
  auto acceptor = std::make_shared<ip::tcp::acceptor>(co_await asio::this_coro::executor, address);
  asio::co_spawn(acceptor->get_executor(), serve_resource(acceptor), asio::detached);
  co_return acceptor;
}

// A request for `slug`.example.net carrying the gateway's `secret`, as real traffic does.
inline std::string head_for(std::string_view slug, std::string_view secret) {
  return fmt::format(
      "GET / HTTP/1.1\r\nHost: {}.example.net\r\nx-tarnwick-gateway: {}\r\nConnection: "
      "close\r\n\r\n",
      slug, secret);
}

// One visit of `slug` on 127.0.0.1:`port`: its status, 0 when none came within 5 s.
inline asio::awaitable<int> visit(std::uint16_t port, std::string slug, std::string secret) {
  using namespace std::chrono_literals;
  ip::tcp::socket socket(co_await asio::this_coro::executor);
  asio::steady_timer limit(socket.get_executor(), 5s);
  limit.async_wait([&socket](boost::system::error_code error) {
    if (!error) socket.close();
  });
  auto [error] = co_await socket.async_connect({ip::address_v4::loopback(), port}, kNoThrow);
  if (error) co_return 0;
  const std::string head = head_for(slug, secret);
  (void)co_await asio::async_write(socket, asio::buffer(head), kNoThrow);
  std::string answer;
  (void)co_await asio::async_read(socket, asio::dynamic_buffer(answer), kNoThrow);
  limit.cancel();
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) co_return 0;
  co_return std::stoi(answer.substr(9, 3));
}

// How many of 20 visits of `slug`, one after the other, were served.
inline asio::awaitable<int> served_20_times(std::uint16_t port, std::string slug,
                                            std::string secret) {
  int served = 0;
  for (int i = 0; i < 20; ++i) served += co_await visit(port, slug, secret) == 200 ? 1 : 0;
  co_return served;
}

// The process's hard limit of open files, as where the system allows no more, for as long as
// the object lives.
class HardFileLimit {
 public:
  explicit HardFileLimit(rlim_t files) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const rlimit lowered{files, files};
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~HardFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  HardFileLimit(const HardFileLimit&) = delete;
  HardFileLimit& operator=(const HardFileLimit&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace tarnwick_test::gateway_lab
