// Runs the probe responder double as a child process and a probe on its own io thread, with
// the test's hand on a manual clock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "nat_probe/probe_env.hpp"
#include "runtime/clock.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick_test {

// The responder, started with `prefix` (e.g. "ip netns exec NAME") before python.
class ProbeResponder {
 public:
  explicit ProbeResponder(const std::vector<std::string>& args,
                          const std::vector<std::string>& prefix = {});
  ~ProbeResponder();
  ProbeResponder(const ProbeResponder&) = delete;
  ProbeResponder& operator=(const ProbeResponder&) = delete;

  bool ready() const { return port_ != 0; }
  boost::asio::ip::udp::endpoint endpoint() const;
  std::uint16_t other_port() const { return other_port_; }
  // The request lines it printed after the first.
  std::vector<std::string> requests() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
  std::uint16_t port_ = 0;
  std::uint16_t other_port_ = 0;
};

// Log lines kept for the test; written from the io thread.
class Lines {
 public:
  void add(std::string_view line);
  std::vector<std::string> all() const;
  bool wait_for(std::string_view part, std::chrono::seconds limit = std::chrono::seconds(10));
  tarnwick_core::nat_probe::ProbeEnv env(tarnwick_core::runtime::Clock& clock);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Waits (in real time, bounded) until something sleeps on the clock.
bool wait_for_sleeper(const tarnwick_core::runtime::ManualClock& clock,
                      std::chrono::seconds limit = std::chrono::seconds(10));

// Advances the clock in small steps whenever something sleeps on it, until `done`.
void pump_clock(tarnwick_core::runtime::ManualClock& clock, const std::atomic<bool>& done,
                std::chrono::seconds limit = std::chrono::seconds(20));

// One io_context on one thread. The body is spawned by start(); `done` is set when it ends.
class IoThread {
 public:
  IoThread() = default;
  ~IoThread() { stop(); }

  boost::asio::io_context& ioc() { return ioc_; }
  void start(boost::asio::awaitable<void> body);
  bool wait(std::chrono::seconds limit = std::chrono::seconds(20));
  void stop();
  const std::atomic<bool>& done() const { return done_; }

 private:
  boost::asio::io_context ioc_;
  std::thread thread_;
  std::atomic<bool> done_{false};
};

// Stops the io thread when it goes out of scope, so that nothing the body uses is destroyed
// under a body that is still running (a test that failed half way).
struct StopOnExit {
  IoThread& io;
  ~StopOnExit() { io.stop(); }
};

}  // namespace tarnwick_test
