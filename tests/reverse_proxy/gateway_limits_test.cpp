// The gateway's bounds without sockets: which connection a full listener lets go, in which
// order a listener's password verifications take their turns, how many pipes the relays hold.
#include <gtest/gtest.h>

#include <deque>
#include <list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "resolver/resolver.hpp"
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
  enum Op { admit, answer, body, idle, vouch, touch, close, wait } op;
  char from = 0;    // admit: the source
  int ticket = -1;  // the others: which ticket
  // admit: the ticket it evicts (-1: none), or kRefused when there is no room.
  int evicts = -1;
  std::size_t cost = kConnectionDescriptors;  // admit: descriptors
};
constexpr int kRefused = -2;

Step admit(char from, int evicts = -1) {
  return {Step::admit, from, -1, evicts};
}
// A UDP session's place: one descriptor.
Step session(char from, int evicts = -1) {
  return {Step::admit, from, -1, evicts, kSessionDescriptors};
}
Step on(Step::Op op, int ticket) {
  return {op, 0, ticket, -1};
}

// Caps for `all` connections, `per_source` of them from one address.
ConnectionCaps connections(std::size_t all, std::size_t per_source) {
  return {all * kConnectionDescriptors, per_source * kConnectionDescriptors};
}

TEST(ConnectionTable, EvictsTheOldestIdleConnectionOfTheBusiestSource) {
  const struct {
    const char* what;
    ConnectionCaps caps;
    std::vector<Step> steps;
  } cases[] = {
      {"a source at its cap loses its own oldest",
       connections(4, 2),
       {admit('A'), admit('A'), admit('A', 0), admit('B'), admit('B'), admit('A', 1)}},
      {"a connection answering a request stays; none idle: refused",
       connections(4, 2),
       {admit('A'), admit('A'), on(Step::answer, 0), on(Step::answer, 1), admit('A', kRefused),
        on(Step::idle, 0), admit('A', 0)}},
      {"a full table: the busiest source gives way, whoever comes",
       connections(4, 3),
       {admit('A'), admit('A'), admit('A'), admit('B'), admit('C', 0), admit('B', 1),
        admit('D', 3)}},
      {"activity makes a connection the newest of its source",
       connections(3, 3),
       {admit('A'), admit('A'), admit('A'), on(Step::touch, 0), admit('B', 1)}},
      {"the busiest source with an idle connection",
       connections(3, 3),
       {admit('A'), admit('A'), admit('B'), on(Step::answer, 0), on(Step::answer, 1), admit('C', 2),
        on(Step::answer, 3), admit('C', kRefused)}},
      {"a closed connection gives its place back",
       connections(2, 2),
       {admit('A'), admit('A'), on(Step::close, 0), admit('B'), admit('B', 1)}},
      {"a connection on a slow body is pushed out like an idle one",
       connections(2, 2),
       {admit('A'), admit('A'), on(Step::body, 0), on(Step::answer, 1), admit('B', 0),
        on(Step::answer, 2), admit('C', kRefused)}},
      {"a connection that showed the secret leaves its source's share, not the table",
       connections(4, 2),
       {admit('A'), admit('A'), on(Step::vouch, 0), admit('A'), admit('A', 1), admit('B'),
        admit('C', 0)}},
      {"a wait on a resource goes after every idle connection, the longest first",
       connections(3, 3),
       {admit('A'), admit('A'), admit('A'), on(Step::wait, 1), on(Step::wait, 0), admit('B', 2),
        on(Step::answer, 3), admit('B', 1), on(Step::answer, 4), admit('C', 0), on(Step::answer, 5),
        admit('C', kRefused)}},
      {"sessions and connections share the descriptors",
       {5, 5},
       {admit('A'), admit('A'), session('B'), session('C', 0), session('C'), admit('D', 1)}},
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
        using Use = ConnectionTable::Use;
        bool in_place = true;
        switch (step.op) {
          case Step::answer:
            in_place = ticket->set_use(Use::answer);
            break;
          case Step::body:
            in_place = ticket->set_use(Use::body);
            break;
          case Step::idle:
            in_place = ticket->set_use(Use::idle);
            break;
          case Step::wait:
            in_place = ticket->set_use(Use::waiting);
            break;
          case Step::vouch:
            in_place = ticket->set_use(Use::idle, true);
            break;
          case Step::touch:
            ticket->touch();
            break;
          case Step::close:
            ticket.reset();
            break;
          case Step::admit:
            break;
        }
        EXPECT_TRUE(in_place);
        continue;
      }
      std::vector<bool> evicted_before;
      for (const auto& t : tickets) evicted_before.push_back(t && t->evicted());
      auto ticket = table->admit(source(step.from), step.cost);
      EXPECT_EQ(ticket.has_value(), step.evicts != kRefused);
      for (std::size_t t = 0; t < tickets.size(); ++t) {
        const bool now = tickets[t] && tickets[t]->evicted();
        EXPECT_EQ(now && !evicted_before[t], static_cast<int>(t) == step.evicts) << "ticket " << t;
      }
      tickets.push_back(std::move(ticket));
      EXPECT_LE(table->descriptors(), c.caps.descriptors);
    }
  }
}

// An evicted connection's task is aborted and its own clean-up runs, also when the eviction
// came before the task was attached; a task attached after its connection ended is left
// alone. A connection pushed out cannot start on a request any more.
TEST(ConnectionTable, EvictionAbortsTheConnectionsTask) {
  asio::io_context ioc;
  auto table = std::make_shared<ConnectionTable>(connections(1, 1));
  const auto sleeper = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(ioc, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  };
  int cleaned_up = 0;
  auto first = table->admit(source('A'));
  ASSERT_TRUE(first);
  const runtime::Task first_task = runtime::Task::spawn(ioc.get_executor(), sleeper());
  first->task_slot().attach(first_task, [&] { ++cleaned_up; });
  settle(ioc);
  auto slot = std::optional<ConnectionTable::TaskSlot>();
  auto second = table->admit(source('B'));  // evicts the first
  ASSERT_TRUE(second);
  EXPECT_EQ(cleaned_up, 1);
  EXPECT_FALSE(first->set_use(ConnectionTable::Use::answer));
  slot.emplace(second->task_slot());
  auto third = table->admit(source('C'));  // evicts the second before its task is attached
  ASSERT_TRUE(third);
  const runtime::Task second_task = runtime::Task::spawn(ioc.get_executor(), sleeper());
  slot->attach(second_task, [&] { ++cleaned_up; });
  EXPECT_EQ(cleaned_up, 2);
  settle(ioc);
  EXPECT_EQ(first_task.outcome(), runtime::Task::Outcome::aborted);
  EXPECT_EQ(second_task.outcome(), runtime::Task::Outcome::aborted);
  EXPECT_EQ(table->evictions(), 2u);
  EXPECT_EQ(table->size(), 1u);
  third->task_slot().attach(runtime::Task{});
  ioc.stop();
}

// A connection waiting on a resource that is made room with is told so and left to answer,
// not aborted; one that grows (a connect's sockets) takes room as an admission does, never
// from itself, and gives it back when it shrinks.
TEST(ConnectionTable, AWaitCutShortIsToldAndAConnectionGrowsAndShrinksInPlace) {
  asio::io_context ioc;
  auto table = std::make_shared<ConnectionTable>(ConnectionCaps{4, 4});
  const auto sleeper = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(ioc, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  };
  auto a = table->admit(source('A'), kVisitorDescriptors);
  auto b = table->admit(source('A'), kVisitorDescriptors);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->set_use(ConnectionTable::Use::waiting));
  ASSERT_TRUE(b->set_use(ConnectionTable::Use::waiting));
  const runtime::Task a_task = runtime::Task::spawn(ioc.get_executor(), sleeper());
  a->task_slot().attach(a_task);
  bool told = false;
  // Named: a coroutine of a lambda reads its captures through the lambda, which must outlive it.
  const auto wait_for_the_cut = [&]() -> asio::awaitable<void> {
    co_await a->cut_short();
    told = true;
  };
  const runtime::Task a_waits = runtime::Task::spawn(ioc.get_executor(), wait_for_the_cut());
  settle(ioc);
  // b connects: three descriptors, room for all.
  EXPECT_TRUE(b->set_cost(3));
  EXPECT_EQ(table->descriptors(), 4u);
  EXPECT_FALSE(a->evicted());
  // A newcomer: a, which has waited longest, is cut short; its task goes on to answer.
  runtime::Task pushed_out;
  auto c = table->admit(source('B'), kVisitorDescriptors, &pushed_out);
  ASSERT_TRUE(c);
  settle(ioc);
  EXPECT_TRUE(told);
  EXPECT_TRUE(a->evicted());
  EXPECT_EQ(a_task.outcome(), runtime::Task::Outcome::running);
  EXPECT_TRUE(pushed_out) << "the accept loop waits for it to end";
  EXPECT_TRUE(a->set_cost(2)) << "a connection pushed out counts nothing";
  EXPECT_EQ(table->descriptors(), 4u);
  // b cannot grow past the table: nothing else may go (c answers), and b never goes for itself.
  ASSERT_TRUE(c->set_use(ConnectionTable::Use::answer));
  EXPECT_FALSE(b->set_cost(4));
  EXPECT_FALSE(b->evicted());
  EXPECT_EQ(table->descriptors(), 4u);
  EXPECT_TRUE(b->set_cost(kVisitorDescriptors));
  EXPECT_EQ(table->descriptors(), 2u);
  a_task.abort();
  settle(ioc);
  ioc.stop();
}

// The budget is in descriptors and leaves the relays' pipes, the name lookups' share and a
// share for the rest of the process within the open-file limit.
TEST(ConnectionTable, TheBudgetFollowsTheOpenFileLimit) {
  const struct {
    std::size_t open_files;
    std::size_t descriptors;
  } rows[] = {
      {64, 16},          // nothing left: the fewest
      {256, 88},         // 256 - 8 for pipes - 64 for lookups - 96 kept
      {1024, 608},       // 1024 - 32 for pipes - 256 for lookups - 128 kept
      {4096, 2432},      // 4096 - 128 - 1024 - 512
      {1 << 20, 32768},  // the most
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.open_files);
    const ConnectionCaps caps = descriptor_budget(row.open_files);
    EXPECT_EQ(caps.descriptors, row.descriptors);
    EXPECT_EQ(caps.per_source, row.descriptors / 2);
    if (row.open_files >= 256) {
      EXPECT_LE(caps.descriptors + 2 * relay_pipe_count(row.open_files) +
                    resolver::lookup_descriptor_share(row.open_files) + 96,
                row.open_files);
    }
  }
}

// One request's wait for its turn: the order of turns goes to `served` (refusals, which come
// at once, at the front), the turn itself to `held`. `who`: the TCP peer's letter, then the
// digit of the address it forwards (none: its own).
asio::awaitable<void> ask_for_turn(std::shared_ptr<PasswordGate> gate, std::string who,
                                   std::string& served, std::list<PasswordGate::Turn>& held) {
  const ip::address peer = source(who.front());
  const ip::address forwarded =
      who.size() > 1 ? ip::make_address(std::string("198.51.100.") + who.substr(1)) : peer;
  auto turn = co_await gate->enter({peer, forwarded});
  if (!turn) {
    served.insert(served.begin(), '-');
    co_return;
  }
  served += who;
  held.push_back(std::move(*turn));
}

// Verifications of one listener: the turns go round the waiting TCP peers, one each, and
// under each peer round the addresses it forwards, so a source with many waits behind its
// own, and a peer that makes up addresses waits behind its own too; the queue and the share
// of it of each source and each peer are bounded.
TEST(PasswordGate, TurnsGoRoundTheSourcesAndTheQueueIsBounded) {
  const struct {
    const char* what;
    PasswordCheckLimits limits;
    std::string arrivals;  // the requests in order (see ask_for_turn), apart
    std::string served;    // the order of turns, "-" for a request refused at once
  } cases[] = {
      {"one at once", {1, 8, 8, 8}, "A A A A B C", "AABCAA"},
      {"two at once", {2, 8, 8, 8}, "A A A A A A B", "AAABAAA"},
      {"a source's share of the queue", {1, 8, 2, 8}, "A A A A B", "-AAB A"},
      {"the whole queue", {1, 3, 3, 3}, "A B C D E", "-ABCD"},
      {"a peer's forwarded addresses take turns under it",
       {1, 64, 8, 32},
       "A1 A1 A1 A2 A3 B",
       "A1 A1 B A2 A3 A1"},
      {"made-up addresses fill no more than their peer's share",
       {1, 8, 8, 2},
       "A1 A2 A3 A4 A5 B",
       "- - A1 A2 B A3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context ioc;
    auto gate = std::make_shared<PasswordGate>(c.limits);
    std::string served;
    std::list<PasswordGate::Turn> held;
    std::istringstream arrivals(c.arrivals);
    for (std::string who; arrivals >> who;) {
      (void)runtime::Task::spawn(ioc.get_executor(), ask_for_turn(gate, who, served, held));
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
  auto gate = std::make_shared<PasswordGate>(PasswordCheckLimits{1, 8, 8, 8});
  std::string served;
  std::list<PasswordGate::Turn> held;
  (void)runtime::Task::spawn(ioc.get_executor(), ask_for_turn(gate, "A", served, held));
  const runtime::Task b =
      runtime::Task::spawn(ioc.get_executor(), ask_for_turn(gate, "B", served, held));
  const runtime::Task c =
      runtime::Task::spawn(ioc.get_executor(), ask_for_turn(gate, "C", served, held));
  (void)runtime::Task::spawn(ioc.get_executor(), ask_for_turn(gate, "D", served, held));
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
