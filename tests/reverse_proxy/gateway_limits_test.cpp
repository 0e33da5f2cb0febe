// The gateway's bounds without sockets: which connection a full listener lets go, in which
// order a listener's password verifications take their turns, how many pipes the relays hold.
#include <gtest/gtest.h>

#include <deque>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "reverse_proxy/connection_table.hpp"
#include "reverse_proxy/password_gate.hpp"
#include "reverse_proxy/pipe_pool.hpp"
#include "runtime/task.hpp"

namespace tarnwick_core::reverse_proxy {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

ip::address source(char name) {
  return ip::make_address(std::string("192.0.2.") + std::to_string(name - 'A' + 1));
}

// Runs whatever is ready, also after the context ran out of work once.
void settle(asio::io_context& ioc) {
  ioc.restart();
  ioc.poll();
}

// One step of a table run: `admit` a connection from a source (it becomes the next ticket),
// or do something to ticket `ticket`.
struct Step {
  enum Op { admit, busy, idle, touch, close } op;
  char from = 0;    // admit: the source
  int ticket = -1;  // busy, idle, touch, close: which ticket
  // admit: the ticket it evicts (-1: none), or kRefused when there is no room.
  int evicts = -1;
};
constexpr int kRefused = -2;

Step admit(char from, int evicts = -1) {
  return {Step::admit, from, -1, evicts};
}
Step on(Step::Op op, int ticket) {
  return {op, 0, ticket, -1};
}

TEST(ConnectionTable, EvictsTheOldestIdleConnectionOfTheBusiestSource) {
  const struct {
    const char* what;
    ConnectionCaps caps;
    std::vector<Step> steps;
  } cases[] = {
      {"a source at its cap loses its own oldest",
       {4, 2},
       {admit('A'), admit('A'), admit('A', 0), admit('B'), admit('B'), admit('A', 1)}},
      {"a connection serving a request stays; none idle: refused",
       {4, 2},
       {admit('A'), admit('A'), on(Step::busy, 0), on(Step::busy, 1), admit('A', kRefused),
        on(Step::idle, 0), admit('A', 0)}},
      {"a full listener: the busiest source gives way, whoever comes",
       {4, 3},
       {admit('A'), admit('A'), admit('A'), admit('B'), admit('C', 0), admit('B', 1),
        admit('D', 3)}},
      {"activity makes a connection the newest of its source",
       {3, 3},
       {admit('A'), admit('A'), admit('A'), on(Step::touch, 0), admit('B', 1)}},
      {"the busiest source with an idle connection",
       {3, 3},
       {admit('A'), admit('A'), admit('B'), on(Step::busy, 0), on(Step::busy, 1), admit('C', 2),
        on(Step::busy, 3), admit('C', kRefused)}},
      {"a closed connection gives its place back",
       {2, 2},
       {admit('A'), admit('A'), on(Step::close, 0), admit('B'), admit('B', 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto table = std::make_shared<ConnectionTable>(c.caps);
    std::vector<std::optional<ConnectionTable::Ticket>> tickets;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(i);
      if (step.op != Step::admit) {
        auto& ticket = tickets.at(static_cast<std::size_t>(step.ticket));
        ASSERT_TRUE(ticket);
        if (step.op == Step::busy) ticket->set_busy(true);
        if (step.op == Step::idle) ticket->set_busy(false);
        if (step.op == Step::touch) ticket->touch();
        if (step.op == Step::close) ticket.reset();
        continue;
      }
      std::vector<bool> evicted_before;
      for (const auto& t : tickets) evicted_before.push_back(t && t->evicted());
      auto ticket = table->admit(source(step.from));
      EXPECT_EQ(ticket.has_value(), step.evicts != kRefused);
      for (std::size_t t = 0; t < tickets.size(); ++t) {
        const bool now = tickets[t] && tickets[t]->evicted();
        EXPECT_EQ(now && !evicted_before[t], static_cast<int>(t) == step.evicts) << "ticket " << t;
      }
      tickets.push_back(std::move(ticket));
      EXPECT_LE(table->size(), c.caps.per_listener);
    }
  }
}

// An evicted connection's task is aborted, also when the eviction came before the task was
// attached; a task attached after its connection ended is left alone.
TEST(ConnectionTable, EvictionAbortsTheConnectionsTask) {
  asio::io_context ioc;
  auto table = std::make_shared<ConnectionTable>(ConnectionCaps{1, 1});
  const auto sleeper = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(ioc, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  };
  auto first = table->admit(source('A'));
  ASSERT_TRUE(first);
  const runtime::Task first_task = runtime::Task::spawn(ioc.get_executor(), sleeper());
  first->task_slot().attach(first_task);
  settle(ioc);
  auto slot = std::optional<ConnectionTable::TaskSlot>();
  auto second = table->admit(source('B'));  // evicts the first
  ASSERT_TRUE(second);
  slot.emplace(second->task_slot());
  auto third = table->admit(source('C'));  // evicts the second before its task is attached
  ASSERT_TRUE(third);
  const runtime::Task second_task = runtime::Task::spawn(ioc.get_executor(), sleeper());
  slot->attach(second_task);
  settle(ioc);
  EXPECT_EQ(first_task.outcome(), runtime::Task::Outcome::aborted);
  EXPECT_EQ(second_task.outcome(), runtime::Task::Outcome::aborted);
  EXPECT_EQ(table->evictions(), 2u);
  EXPECT_EQ(table->size(), 1u);
  third->task_slot().attach(runtime::Task{});
  ioc.stop();
}

TEST(ConnectionTable, CapsFollowTheOpenFileLimit) {
  const ConnectionCaps derived = connection_caps(0, 0);
  EXPECT_GE(derived.per_listener, 64u);
  EXPECT_LE(derived.per_listener, 4096u);
  EXPECT_EQ(derived.per_source, derived.per_listener / 2);
  const ConnectionCaps given = connection_caps(10, 3);
  EXPECT_EQ(given.per_listener, 10u);
  EXPECT_EQ(given.per_source, 3u);
}

// One request's wait for its turn: the order of turns goes to `served` (refusals, which come
// at once, at the front), the turn itself to `held`.
asio::awaitable<void> ask_for_turn(std::shared_ptr<PasswordGate> gate, char from,
                                   std::string& served, std::list<PasswordGate::Turn>& held) {
  auto turn = co_await gate->enter(source(from));
  if (!turn) {
    served.insert(served.begin(), '-');
    co_return;
  }
  served.push_back(from);
  held.push_back(std::move(*turn));
}

// Verifications of one listener: the turns go round the waiting sources, one each, so a
// source with many waits behind its own; the queue and each source's share of it are bounded.
TEST(PasswordGate, TurnsGoRoundTheSourcesAndTheQueueIsBounded) {
  const struct {
    const char* what;
    PasswordCheckLimits limits;
    std::string arrivals;  // one source letter per request, in order
    std::string served;    // the order of turns, "-" for a request refused at once
  } cases[] = {
      {"one at once", {1, 8, 8}, "AAAABC", "AABCAA"},
      {"two at once", {2, 8, 8}, "AAAAAAB", "AAABAAA"},
      {"a source's share of the queue", {1, 8, 2}, "AAAAB", "-AAB A"},
      {"the whole queue", {1, 3, 3}, "ABCDE", "-ABCD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context ioc;
    auto gate = std::make_shared<PasswordGate>(c.limits);
    std::string served;
    std::list<PasswordGate::Turn> held;
    for (const char from : c.arrivals) {
      (void)runtime::Task::spawn(ioc.get_executor(), ask_for_turn(gate, from, served, held));
      settle(ioc);
    }
    // Each ended verification hands its turn on.
    while (!held.empty()) {
      held.pop_front();
      settle(ioc);
    }
    std::string expected = c.served;
    std::erase(expected, ' ');
    EXPECT_EQ(served, expected);
    EXPECT_EQ(gate->running(), 0u);
    EXPECT_EQ(gate->waiting(), 0u);
  }
}

// A request aborted while it waits leaves the queue; one aborted just as its turn came passes
// the turn on.
TEST(PasswordGate, AnAbortedWaiterGivesUpItsPlace) {
  asio::io_context ioc;
  auto gate = std::make_shared<PasswordGate>(PasswordCheckLimits{1, 8, 8});
  std::string served;
  std::list<PasswordGate::Turn> held;
  (void)runtime::Task::spawn(ioc.get_executor(), ask_for_turn(gate, 'A', served, held));
  const runtime::Task b =
      runtime::Task::spawn(ioc.get_executor(), ask_for_turn(gate, 'B', served, held));
  const runtime::Task c =
      runtime::Task::spawn(ioc.get_executor(), ask_for_turn(gate, 'C', served, held));
  (void)runtime::Task::spawn(ioc.get_executor(), ask_for_turn(gate, 'D', served, held));
  settle(ioc);
  b.abort();
  settle(ioc);
  EXPECT_EQ(gate->waiting(), 2u);
  held.clear();  // C's turn, handed over ...
  c.abort();     // ... just as C is aborted
  settle(ioc);
  while (!held.empty()) {
    held.pop_front();
    settle(ioc);
  }
  // C may or may not have run its turn before the abort reached it; D gets one either way.
  EXPECT_TRUE(served == "AD" || served == "ACD") << served;
  EXPECT_EQ(gate->running(), 0u);
  EXPECT_EQ(gate->waiting(), 0u);
}

// The relays' pipes: never more than the pool's number open, idle ones used again, and a
// pipe closed with bytes in it makes room for a new one.
TEST(PipePool, HoldsAtMostItsNumberOfPipes) {
  PipePool pool(2, 256 * 1024);
  auto first = pool.take();
  auto second = pool.take();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(pool.take());
  EXPECT_EQ(pool.out(), 2u);
  const int reused = first->read_end();
  pool.give_back(std::move(*first));
  auto again = pool.take();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->read_end(), reused);
  EXPECT_FALSE(pool.take());
  pool.discard(std::move(*second));
  EXPECT_EQ(pool.out(), 1u);
  EXPECT_TRUE(pool.take());
  EXPECT_FALSE(pool.take());
}

}  // namespace
}  // namespace tarnwick_core::reverse_proxy
