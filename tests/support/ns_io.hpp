// An io_context run by one thread inside a network namespace, with blocking pools whose
// threads live there too: sockets, packet devices and the commands a tunnel start runs all
// land in that namespace while the rest of the test process stays outside.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "resolver/resolver.hpp"
#include "runtime/blocking_roles.hpp"
#include "support/netns_lab.hpp"

namespace tarnwick_test {

class NsIo {
 public:
  // With `resolv_conf`, the thread and every thread it starts also see that file as
  // /etc/resolv.conf (in a mount namespace of their own), and the process's resolver is made
  // there, so that name lookups ask the namespace's own name server; with `hosts` too, that
  // file as /etc/hosts, and with `nsswitch` that file as /etc/nsswitch.conf.
  explicit NsIo(const std::string& ns, const std::filesystem::path& resolv_conf = {},
                const std::filesystem::path& hosts = {},
                const std::filesystem::path& nsswitch = {}) {
    std::promise<bool> ready;
    thread_ = std::thread([this, ns, resolv_conf, hosts, nsswitch, &ready] {
      const bool entered = enter_namespace(ns, resolv_conf, hosts, nsswitch);
      roles_.emplace();  // their threads inherit this thread's namespace
      // So does the process's resolver, when this is the first to use it (each test runs as a
      // process of its own).
      if (entered && !resolv_conf.empty()) (void)tarnwick_core::resolver::process_resolver();
      auto work = boost::asio::make_work_guard(io_);
      ready.set_value(entered);
      io_.run();
    });
    entered_ = ready.get_future().get();
  }
  ~NsIo() {
    io_.stop();
    thread_.join();
    roles_.reset();
  }
  NsIo(const NsIo&) = delete;
  NsIo& operator=(const NsIo&) = delete;

  bool entered() const { return entered_; }
  boost::asio::io_context& io() { return io_; }
  tarnwick_core::runtime::BlockingRoles& roles() { return *roles_; }

  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> body) {
    return boost::asio::co_spawn(io_, std::move(body), boost::asio::use_future);
  }

  // Runs `body` there and waits (at most a minute) for its result.
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    auto future = spawn(std::move(body));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  }

 private:
  boost::asio::io_context io_;
  std::optional<tarnwick_core::runtime::BlockingRoles> roles_;
  std::thread thread_;
  bool entered_ = false;
};

}  // namespace tarnwick_test
