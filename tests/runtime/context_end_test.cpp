// A task waiting for another thread (the blocking pool, the resolver, the HTTP client's
// driver) whose io_context is destroyed as that thread wakes it. Tests and tools that end an
// io_context early do this; a wake-up landing while the context's services shut down must
// find nothing to complete.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "resolver/resolver.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"
#include "support/coro.hpp"
#include "tls/http_client.hpp"

namespace {

namespace asio = boost::asio;
namespace tc = tarnwick_core;
using namespace std::chrono_literals;

// A loopback port bound but not listening: a connect to it is refused at once, and no other
// program can take the port while the test holds it.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

struct WaitingTask {
  const char* name;
  // Spawns a task on the context that waits for another thread.
  std::function<void(asio::io_context&)> start;
  // Lets the other thread wake it; empty where that thread answers on its own at once.
  std::function<void()> fire;
};

// Made after the task's strand and before the task's first wait makes the channels' service.
// Services shut down newest first, so this one runs after the channels' service and before the
// strands' service destroys the task's frame: it lets the other thread fire, and gives the fire
// a moment to land, in the gap where the waited-on channel has lost its waiter.
class FireInTheGap : public asio::execution_context::service {
 public:
  using key_type = FireInTheGap;
  static asio::execution_context::id id;
  explicit FireInTheGap(asio::execution_context& context)
      : asio::execution_context::service(context) {}
  std::function<void()> fire;

 private:
  void shutdown() override {
    if (fire) fire();
    std::this_thread::sleep_for(5ms);
  }
};
asio::execution_context::id FireInTheGap::id;

TEST(ContextEnd, AWakeUpFromAnotherThreadAsTheContextGoesCompletesNothing) {
  tc::runtime::BlockingPool pool(1);
  tc::resolver::Resolver resolver;
  auto client = tc::tls::coordination_http_client();
  const RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";

  std::promise<void> release;
  const WaitingTask sources[] = {
      {"blocking pool",
       [&](asio::io_context& ioc) {
         release = std::promise<void>();
         tc::runtime::Task::spawn(
             ioc.get_executor(),
             tarnwick_test::keep(
                 [&pool, held = release.get_future().share()]() -> asio::awaitable<void> {
                   // Its own copy: the work may outlive the task's frame.
                   auto work = [held] { held.wait(); };
                   co_await pool.run(std::move(work));
                 }));
       },
       [&] { release.set_value(); }},
      {"resolver",
       [&](asio::io_context& ioc) {
         tc::runtime::Task::spawn(ioc.get_executor(),
                                  tarnwick_test::keep([&]() -> asio::awaitable<void> {
                                    (void)co_await resolver.look_up("localhost", 10s);
                                  }));
       },
       {}},
      {"HTTP client",
       [&](asio::io_context& ioc) {
         tc::runtime::Task::spawn(ioc.get_executor(),
                                  tarnwick_test::keep([&]() -> asio::awaitable<void> {
                                    tc::tls::HttpRequest request;
                                    request.url = url;
                                    request.timeout = 10s;
                                    (void)co_await client->send(std::move(request));
                                  }));
       },
       {}},
  };
  // The resolver and the driver answer within the gap's moment (a name of the hosts file, a
  // refused connect); a fire that misses it only makes a round prove less.
  constexpr int kRounds = 10;
  for (const WaitingTask& source : sources) {
    SCOPED_TRACE(source.name);
    for (int round = 0; round < kRounds; ++round) {
      auto ioc = std::make_unique<asio::io_context>();
      source.start(*ioc);
      asio::use_service<FireInTheGap>(*ioc).fire = source.fire;
      ioc->poll();
      ioc.reset();
    }
  }

  // Every one of them still serves a task that waits to the end.
  asio::io_context ioc;
  const auto answer = tarnwick_test::run_to_end(
      ioc, tarnwick_test::keep([&]() -> asio::awaitable<std::string> {
        auto work = [] { return 5; };
        const int ran = co_await pool.run(std::move(work));
        const auto local = co_await resolver.look_up("localhost", 10s);
        tc::tls::HttpRequest request;
        request.url = url;
        request.timeout = 10s;
        const auto sent = co_await client->send(std::move(request));
        co_return std::to_string(ran) + " " + (local.ok() ? "found" : local.error) + " " +
            (sent ? "answered" : "failed");
      }));
  EXPECT_EQ(answer, "5 found failed");
}

}  // namespace
