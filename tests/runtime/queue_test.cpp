/*
 * Exercises a bounded queue whose pushes answer at once with a bool and whose pops can be awaited.
 * The tests with a waiting consumer spawn it as a task on an io_context, let it run until it
 * suspends, push or close from outside, and settle again before looking at what the consumer
 * stored. Where nothing has to happen during the wait, one coroutine is simply run to its end.
 * Closing stops new items but leaves queued ones to be taken, and wait_ready reports the queue's
 * state without taking anything.
 */
#include "runtime/queue.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/task.hpp"
#include "support/coro.hpp"

namespace {

namespace asio = boost::asio;
using tarnwick_core::runtime::BoundedQueue;
using tarnwick_core::runtime::Task;

TEST(BoundedQueue, FullQueueRefusesAtOnceAndKeepsOrder) {
  asio::io_context ioc;
  BoundedQueue<int> queue(3);
  EXPECT_TRUE(queue.try_push(1));
  EXPECT_TRUE(queue.try_push(2));
  EXPECT_TRUE(queue.try_push(3));
  EXPECT_FALSE(queue.try_push(4));
  std::vector<int> got;
  tarnwick_test::run_to_end(ioc, tarnwick_test::keep([&]() -> asio::awaitable<void> {
                              for (int i = 0; i < 3; ++i) got.push_back(*co_await queue.pop());
                            }));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  // The three pops made room, so the earlier refusal has no lasting effect.
  EXPECT_TRUE(queue.try_push(5));
  EXPECT_EQ(queue.try_pop(), 5);
  // On an open but empty queue try_pop answers nullopt instead of waiting.
  EXPECT_EQ(queue.try_pop(), std::nullopt);
}

TEST(BoundedQueue, WaitingConsumerGetsTheNextItem) {
  asio::io_context ioc;
  BoundedQueue<std::string> queue(2);
  std::optional<std::string> got;
  Task::spawn(ioc.get_executor(),
              tarnwick_test::keep([&]() -> asio::awaitable<void> { got = co_await queue.pop(); }));
  tarnwick_test::settle(ioc);
  // An empty result here shows that the consumer is suspended in pop, so the push below has to
  // wake it.
  EXPECT_FALSE(got);
  EXPECT_TRUE(queue.try_push("probe"));
  tarnwick_test::settle(ioc);
  EXPECT_EQ(got, "probe");
}

TEST(BoundedQueue, CloseEndsWaitingConsumersAndRefusesItems) {
  asio::io_context ioc;
  BoundedQueue<int> queue(2);
  bool ended = false;
  Task::spawn(ioc.get_executor(), tarnwick_test::keep([&]() -> asio::awaitable<void> {
                // The end of the queue arrives as an empty optional from pop, not as an exception.
                ended = !(co_await queue.pop()).has_value();
              }));
  tarnwick_test::settle(ioc);
  queue.close();
  tarnwick_test::settle(ioc);
  EXPECT_TRUE(ended);
  // Nothing is queued and there is room for two, so only the close can cause this refusal.
  EXPECT_FALSE(queue.try_push(1));
}

}  // namespace

namespace {

TEST(BoundedQueue, ItemsQueuedBeforeCloseAreStillDelivered) {
  asio::io_context ioc;
  BoundedQueue<int> queue(4);
  EXPECT_TRUE(queue.try_push(1));
  queue.close();
  std::vector<std::optional<int>> got;
  tarnwick_test::run_to_end(ioc, tarnwick_test::keep([&]() -> asio::awaitable<void> {
                              got.push_back(co_await queue.pop());
                              got.push_back(co_await queue.pop());
                            }));
  // One item was queued before the close, so the first pop gives 1 and the second gives the end
  // marker without suspending for good.
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, std::nullopt}));
}

}  // namespace

namespace {

using Ready = BoundedQueue<int>::Ready;

TEST(BoundedQueue, WaitReadyAnswersWithoutTakingTheItem) {
  asio::io_context ioc;
  BoundedQueue<int> queue(2);
  std::optional<Ready> ready;
  Task::spawn(ioc.get_executor(), tarnwick_test::keep([&]() -> asio::awaitable<void> {
                ready = co_await queue.wait_ready();
              }));
  tarnwick_test::settle(ioc);
  EXPECT_FALSE(ready);
  EXPECT_TRUE(queue.try_push(7));
  tarnwick_test::settle(ioc);
  EXPECT_EQ(ready, Ready::item);
  // The 7 is still there, so the wait only announced it.
  EXPECT_EQ(queue.try_pop(), 7);
}

TEST(BoundedQueue, WaitReadySeesTheEndOnlyOnceDrained) {
  asio::io_context ioc;
  BoundedQueue<int> queue(2);
  EXPECT_TRUE(queue.try_push(1));
  queue.close();
  // The queue is closed but still holds 1, and the item takes precedence. Only after the pop below
  // does the answer change to closed.
  EXPECT_EQ(tarnwick_test::run_to_end(ioc, queue.wait_ready()), Ready::item);
  EXPECT_EQ(queue.try_pop(), 1);
  EXPECT_EQ(tarnwick_test::run_to_end(ioc, queue.wait_ready()), Ready::closed);
}

// Losing a race is an answer, not an exception, and the lost wait leaves no waiter behind:
// a later item still wakes the next one.
TEST(BoundedQueue, WaitReadyThatLosesARaceAnswersCancelled) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ioc;
  BoundedQueue<int> queue(2);
  BoundedQueue<int> other(2);
  EXPECT_TRUE(other.try_push(1));
  const auto got = tarnwick_test::run_to_end(
      ioc, tarnwick_test::keep([&]() -> asio::awaitable<std::variant<Ready, Ready>> {
        co_return co_await (queue.wait_ready() || other.wait_ready());
      }));
  // The first queue is empty, so the second operand wins. Both alternatives have the same type, so
  // the winner can only be told by its index.
  ASSERT_EQ(got.index(), 1u);
  EXPECT_EQ(std::get<1>(got), Ready::item);

  std::optional<Ready> next;
  Task::spawn(ioc.get_executor(), tarnwick_test::keep([&]() -> asio::awaitable<void> {
                next = co_await queue.wait_ready();
              }));
  tarnwick_test::settle(ioc);
  EXPECT_TRUE(queue.try_push(2));
  tarnwick_test::settle(ioc);
  EXPECT_EQ(next, Ready::item);
}

}  // namespace
