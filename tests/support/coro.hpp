// Small helpers for driving coroutines from tests.
#pragma once

#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick_test {

namespace asio = boost::asio;

// Runs one coroutine on `ioc` until it and everything else queued there is done.
template <class T>
T run_to_end(asio::io_context& ioc, asio::awaitable<T> body) {
  std::optional<T> out;
  std::exception_ptr error;
  // Through a wrapper, so that T need not be default-constructible.
  auto keep = [](asio::awaitable<T> b, std::optional<T>& o) -> asio::awaitable<void> {
    o.emplace(co_await std::move(b));
  };
  asio::co_spawn(ioc, keep(std::move(body), out), [&](std::exception_ptr e) { error = e; });
  ioc.restart();
  ioc.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline void run_to_end(asio::io_context& ioc, asio::awaitable<void> body) {
  std::exception_ptr error;
  asio::co_spawn(ioc, std::move(body), [&](std::exception_ptr e) { error = e; });
  ioc.restart();
  ioc.run();
  if (error) std::rethrow_exception(error);
}

// A body whose value has no empty state, as a future can hold it.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> body) {
  co_return co_await std::move(body);
}

// Runs whatever is ready on `ioc` without waiting for anything.
inline void settle(asio::io_context& ioc) {
  ioc.restart();
  ioc.poll();
}

// Lets other tasks run before continuing.
inline asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Runs `ioc` on `threads` threads until it runs out of work.
inline void run_on_threads(asio::io_context& ioc, int threads) {
  ioc.restart();
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  for (auto& t : pool) t.join();
}

}  // namespace tarnwick_test

namespace tarnwick_test {

// Runs a capturing lambda as a coroutine with the closure kept alive in this frame. Calling
// a temporary lambda directly leaves its coroutine with dangling captures after the first
// suspension.
template <class F>
auto keep(F f) -> decltype(f()) {
  co_return co_await f();
}

}  // namespace tarnwick_test
