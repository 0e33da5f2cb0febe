// A whole service gateway on loopback for tests: its state on a runtime of two threads, log
// lines recorded, short time-outs; real programs as visitors and resources.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include "reverse_proxy/state.hpp"
#include "runtime/io_thread.hpp"
#include "support/free_port.hpp"
#include "support/netns_lab.hpp"
#include "support/recording.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick_test {

namespace asio = boost::asio;

// Whether something accepts TCP connections on 127.0.0.1:port.
inline bool tcp_listening(std::uint16_t port) {
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

class GatewayRun {
  // The connections' loops, first so that they go last. Their threads end with the runtime's,
  // while the log and the pool are still there; what is left on them is destroyed after the
  // runtime's pending accepts (whose new sockets are theirs) and after the gateway state,
  // whose locks their tasks may wait on.
  tarnwick_core::runtime::IoLoops loops_{2};

 public:
  // `udp_idle_limit`: how long a UDP session may be silent before the reaper drops it. The
  // HTTP listener's limits stay the real ones unless a test asks for shorter ones, and so do
  // the connections all listeners hold together (`max_connections`, 0: the process's budget).
  // `adjust` may change any other limit last.
  explicit GatewayRun(
      std::chrono::milliseconds udp_idle_limit = std::chrono::milliseconds(400),
      std::chrono::milliseconds http_idle_timeout = std::chrono::milliseconds(60'000),
      std::chrono::milliseconds upstream_timeout = std::chrono::milliseconds(300'000),
      std::size_t max_connections = 0,
      const std::function<void(tarnwick_core::reverse_proxy::GatewayEnv&)>& adjust = {})
      : pool_(2), work_(ioc_.get_executor()) {
    tarnwick_core::reverse_proxy::GatewayEnv env;
    env.pool = &pool_;
    env.loops = &loops_;
    env.log = [this](std::string_view line) { log.add(line); };
    env.bind_retry = std::chrono::milliseconds(100);
    env.hello_read_timeout = std::chrono::milliseconds(300);
    env.hello_total_timeout = std::chrono::milliseconds(600);
    env.udp_reap_interval = std::chrono::milliseconds(100);
    env.udp_idle_limit = udp_idle_limit;
    env.http_idle_timeout = http_idle_timeout;
    env.upstream_timeout = upstream_timeout;
    // A table of its own when sized: a relayed connection holds two descriptors.
    if (max_connections != 0) {
      env.connections = std::make_shared<tarnwick_core::reverse_proxy::ConnectionTable>(
          tarnwick_core::reverse_proxy::ConnectionCaps{
              max_connections * tarnwick_core::reverse_proxy::kConnectionDescriptors,
              max_connections * tarnwick_core::reverse_proxy::kConnectionDescriptors});
    }
    if (adjust) adjust(env);
    state = std::make_shared<tarnwick_core::reverse_proxy::GatewayState>(std::move(env));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~GatewayRun() {
    stop();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    loops_.stop();
  }

  void apply(const tarnwick_core::HostedServices& push) {
    asio::co_spawn(ioc_, tarnwick_core::reverse_proxy::apply_hosted_services(state, push),
                   asio::use_future)
        .get();
  }
  void stop() {
    asio::co_spawn(ioc_, tarnwick_core::reverse_proxy::stop_gateway(state), asio::use_future).get();
  }

  LogLines log;
  tarnwick_core::reverse_proxy::GatewayHandle state;

 private:
  asio::io_context ioc_;
  tarnwick_core::runtime::BlockingPool pool_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tarnwick_test
