#include "runtime/blocking_pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/wakeup.hpp"

namespace tarnwick_core::runtime {

namespace asio = boost::asio;

BlockingPool::BlockingPool(std::size_t threads) : pool_(threads == 0 ? 1 : threads) {}

BlockingPool::~BlockingPool() {
  pool_.join();
}

asio::awaitable<void> BlockingPool::run_erased(std::function<void()> work) {
  auto done = std::make_shared<detail::Wakeup>(co_await asio::this_coro::executor);
  asio::post(pool_, [done, work = std::move(work)] {
    work();
    done->fire();
  });
  if (!co_await done->wait()) detail::throw_cancelled();
}

}  // namespace tarnwick_core::runtime
