#include "reverse_proxy/name_lookups.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/log.hpp"
#include "tls/server_lookup.hpp"

namespace tarnwick_core::reverse_proxy {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

namespace {

Error timed_out(std::chrono::milliseconds after) {
  return fail("name lookup timed out after {} ms", after.count());
}

}  // namespace

NameLookups::NameLookups(runtime::detail::ThreadBudget& threads) : threads_(threads) {}

asio::awaitable<Result<NameLookups::Addresses>> NameLookups::resolve(std::string name,
                                                                     Rules rules) {
  using namespace asio::experimental::awaitable_operators;
  // The table outlives the wait even when its last other owner lets go meanwhile.
  const auto self = shared_from_this();
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Flight> flight;
  std::shared_ptr<runtime::detail::Wakeup> wakeup;
  bool start = false;
  std::optional<Result<Addresses>> at_once;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    auto it = names_.find(name);
    if (it == names_.end()) {
      if (names_.size() >= kNames) forget_idle(now);
      if (names_.size() < kNames) it = names_.emplace(name, Name{}).first;
    }
    if (it == names_.end()) {
      at_once = fail("too many names being looked up at once");
    } else {
      Name& entry = it->second;
      if (entry.timed_out_until > now) {
        at_once = timed_out(entry.timed_out_after);
      } else if (!entry.flight && entry.lookups >= kLookupsPerName) {
        // Every thread the name may have still waits on lookups that timed out.
        at_once = timed_out(entry.timed_out_after);
      } else {
        if (!entry.flight) {
          entry.flight = std::make_shared<Flight>();
          entry.flight->limit = rules.limit;
          entry.flight->asked = now;
          ++entry.lookups;
          start = true;
        }
        flight = entry.flight;
        ++flight->waiting;
        wakeup = flight->waiters.add(executor);
      }
    }
  }
  if (at_once) co_return std::move(*at_once);

  // Leaves the flight on every way out, an ended task's included.
  struct Leave {
    std::mutex& mutex;
    Flight& flight;
    const std::shared_ptr<runtime::detail::Wakeup>& wakeup;
    ~Leave() {
      std::lock_guard lock(mutex);
      --flight.waiting;
      if (!flight.answer) flight.waiters.leave(wakeup);
    }
  } leave{mutex_, *flight, wakeup};
  if (start) {
    try {
      threads_.start([self, name, flight] { self->look_up(name, flight); });
    } catch (const std::system_error& e) {
      // No thread to be had: this lookup ends here, for all who joined it meanwhile.
      std::lock_guard lock(mutex_);
      Name& entry = names_.at(name);
      --entry.lookups;
      if (entry.flight == flight) entry.flight.reset();
      flight->answer = fail("{}", e.what());
      flight->waiters.notify_all();
    }
  }
  asio::steady_timer timer(executor);
  for (;;) {
    std::string line;
    std::optional<Result<Addresses>> answer;
    {
      std::lock_guard lock(mutex_);
      if (!flight->answer && Clock::now() >= flight->due()) {
        // Whoever notices first ends it for all: its thread may wait for minutes yet.
        line = time_out(names_.at(name), *flight, rules.keep_timeout, name);
      }
      if (flight->answer) {
        answer = *flight->answer;
      } else {
        timer.expires_at(flight->due());
      }
    }
    if (!line.empty() && rules.log) rules.log(line);
    if (answer) co_return std::move(*answer);
    co_await (wakeup->wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) runtime::detail::throw_cancelled();
  }
}

void NameLookups::look_up(const std::string& name, const std::shared_ptr<Flight>& flight) {
  {
    std::lock_guard lock(mutex_);
    if (flight->answer || flight->waiting == 0) {
      // Ended while it waited for a thread, or nobody waits for it any more.
      Name& entry = names_.at(name);
      --entry.lookups;
      if (entry.flight == flight) entry.flight.reset();
      return;
    }
    flight->began = Clock::now();
  }
  auto found = tls::lookup_server_blocking(name, "0");
  Result<Addresses> answer = [&]() -> Result<Addresses> {
    if (!found) return std::move(found).take_error();
    Addresses addresses;
    for (const auto& endpoint : *found) addresses.push_back(endpoint.address());
    return addresses;
  }();
  std::lock_guard lock(mutex_);
  Name& entry = names_.at(name);
  --entry.lookups;
  // An answer after the limit is dropped: its visitors have had theirs.
  if (flight->answer) return;
  flight->answer = std::move(answer);
  if (entry.flight == flight) entry.flight.reset();
  entry.timeout_logged = false;
  flight->waiters.notify_all();
}

std::string NameLookups::time_out(Name& entry, Flight& flight,
                                  std::chrono::milliseconds keep_timeout, std::string_view name) {
  flight.answer = timed_out(flight.limit);
  flight.waiters.notify_all();
  if (entry.flight.get() == &flight) entry.flight.reset();
  entry.timed_out_after = flight.limit;
  // A lookup that never got a thread says nothing about the name.
  if (!flight.began) return {};
  entry.timed_out_until = Clock::now() + keep_timeout;
  if (entry.timeout_logged) return {};
  entry.timeout_logged = true;
  return fmt::format(
      "[tarnwick] reverse proxy: name lookup of {} timed out after {} ms - its visitors get "
      "that answer at once for {} ms",
      outside_text(name), flight.limit.count(), keep_timeout.count());
}

void NameLookups::forget_idle(Clock::time_point now) {
  // Names with a lookup on a thread stay: their count is what bounds the threads.
  for (bool keep_timeouts : {true, false}) {
    for (auto it = names_.begin(); it != names_.end();) {
      const Name& entry = it->second;
      const bool idle = !entry.flight && entry.lookups == 0;
      if (idle && !(keep_timeouts && entry.timed_out_until > now)) {
        it = names_.erase(it);
      } else {
        ++it;
      }
    }
    if (names_.size() < kNames) return;
  }
}

const std::shared_ptr<NameLookups>& process_name_lookups() {
  // Never destroyed: a lookup's thread may still end while the process exits.
  static const auto* table = new std::shared_ptr<NameLookups>(std::make_shared<NameLookups>());
  return *table;
}

}  // namespace tarnwick_core::reverse_proxy
