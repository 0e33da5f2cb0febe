#include "resolver/resolver.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "resolver/dns_lookup.hpp"
#include "resolver/host_sources.hpp"
#include "resolver/other_sources_lane.hpp"
#include "runtime/io_thread.hpp"
#include "runtime/wakeup.hpp"

namespace tarnwick_core::resolver {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using Clock = std::chrono::steady_clock;

namespace {

// Callers of one name within this moment share one lookup and its answer; a later caller
// gets a fresh lookup, so that a name server that answers again is heard within it.
constexpr std::chrono::milliseconds kShareFor{500};
// Lookups in flight at most: past it the oldest, all but surely a dead name, is given up (its
// callers hear that no name server answered). Each holds a socket or two.
constexpr std::size_t kMaxLookups = 1024;
// The lane for other nsswitch sources: its threads, and the lookups that may wait for them.
constexpr std::size_t kLaneThreads = 2;
constexpr std::size_t kLaneQueue = 64;

std::string_view failure_text(Failure failure) {
  switch (failure) {
    case Failure::kNoAnswer:
      return kNoAnswerText;
    case Failure::kNoSuchName:
      return kNoSuchNameText;
    case Failure::kNoAddress:
      return kNoAddressText;
    default:
      return {};
  }
}

}  // namespace

Answer Answer::found(std::vector<ip::address> addresses) {
  std::vector<ip::address> once;
  for (auto& address : addresses) {
    if (std::find(once.begin(), once.end(), address) == once.end()) once.push_back(address);
  }
  if (once.empty()) return failed(Failure::kNoAddress);
  Answer answer;
  answer.addresses = std::move(once);
  return answer;
}

Answer Answer::failed(Failure failure, std::string text) {
  Answer answer;
  answer.failure = failure;
  answer.error = text.empty() ? std::string(failure_text(failure)) : std::move(text);
  return answer;
}

// One caller: woken once its answer is in. Its wake-up lives and dies with the waiting task,
// on that task's io_context: the resolver's thread may hold the Caller longer (a handler not yet
// destroyed, a leave on its way) and must never be the one to destroy a channel whose
// io_context may be gone by then.
struct Caller {
  std::mutex waiting_mutex;
  runtime::detail::Wakeup* wakeup = nullptr;  // while the task waits; under waiting_mutex
  std::atomic<bool> answered{false};
  Answer answer;  // written before `answered`
};

struct Flight {
  std::string name;
  Family family = Family::kAny;
  Clock::time_point started;
  std::vector<std::shared_ptr<Caller>> callers;
  std::optional<Answer> answer;
  bool cancelled = false;
  std::shared_ptr<DnsLookup> dns;
  std::shared_ptr<OtherSourcesLane::Job> lane_job;
  std::list<std::shared_ptr<Flight>>::iterator running_at;
  bool running = false;
};

struct Resolver::Impl : std::enable_shared_from_this<Resolver::Impl> {
  using Key = std::pair<std::string, Family>;

  OtherSourcesLane lane{kLaneThreads, kLaneQueue};
  // Only on the thread:
  std::map<Key, std::shared_ptr<Flight>> recent;  // the newest lookup of each name
  std::deque<std::pair<Clock::time_point, Key>> sharing_ends;
  std::list<std::shared_ptr<Flight>> running;  // oldest first
  std::atomic<std::size_t> lookups{0};
  std::atomic<std::size_t> channels{0};
  // Last: stopped first, before the lookups its handlers hold.
  runtime::IoThread thread;

  asio::any_io_executor executor() { return thread.executor(); }

  // Forgets the lookups whose moment of sharing has passed and that are over.
  void forget_old(Clock::time_point now) {
    while (!sharing_ends.empty() && sharing_ends.front().first <= now) {
      auto it = recent.find(sharing_ends.front().second);
      if (it != recent.end() && it->second->started + kShareFor <= now && !it->second->running)
        recent.erase(it);
      sharing_ends.pop_front();
    }
  }

  void join(std::string name, Family family, std::shared_ptr<Caller> caller,
            std::shared_ptr<std::weak_ptr<Flight>> joined) {
    const auto now = Clock::now();
    forget_old(now);
    Key key{std::move(name), family};
    auto it = recent.find(key);
    if (it != recent.end()) {
      const std::shared_ptr<Flight>& flight = it->second;
      if (!flight->cancelled && now - flight->started < kShareFor) {
        if (flight->answer) {
          answer(*caller, *flight->answer);
        } else {
          flight->callers.push_back(std::move(caller));
          *joined = flight;
        }
        return;
      }
    }
    auto flight = std::make_shared<Flight>();
    flight->name = key.first;
    flight->family = family;
    flight->started = now;
    flight->callers.push_back(std::move(caller));
    *joined = flight;
    recent[key] = flight;
    sharing_ends.emplace_back(now + kShareFor, std::move(key));
    if (running.size() >= kMaxLookups) {
      std::shared_ptr<Flight> oldest = running.front();
      finish(oldest, Answer::failed(Failure::kNoAnswer));
    }
    flight->running = true;
    flight->running_at = running.insert(running.end(), flight);
    lookups.store(running.size(), std::memory_order_relaxed);
    start(flight);
  }

  void start(const std::shared_ptr<Flight>& flight) {
    const HostSources sources = read_host_sources();
    if (sources.has_mdns() && is_mdns_name(flight->name)) {
      to_lane(flight, Answer::failed(Failure::kNoSuchName));
      return;
    }
    const bool other_sources = sources.has_other_source();
    std::weak_ptr<Flight> weak = flight;
    auto done = [this, weak, other_sources](Answer found) {
      auto alive = weak.lock();
      if (!alive || !alive->running) return;
      alive->dns.reset();
      channels.fetch_sub(1, std::memory_order_relaxed);
      const bool unknown =
          found.failure == Failure::kNoSuchName || found.failure == Failure::kNoAddress;
      if (unknown && other_sources) {
        to_lane(alive, std::move(found));
      } else {
        finish(alive, std::move(found));
      }
    };
    channels.fetch_add(1, std::memory_order_relaxed);
    // A name of the hosts file is answered inside start, and the flight may be over on return.
    auto dns = DnsLookup::start(executor(), flight->name, flight->family, read_retry_options(),
                                std::move(done));
    if (flight->running && !flight->answer && !flight->lane_job) flight->dns = std::move(dns);
  }

  // The name is asked of getaddrinfo; `otherwise` is the answer when the lane is full.
  void to_lane(const std::shared_ptr<Flight>& flight, Answer otherwise) {
    auto job = std::make_shared<OtherSourcesLane::Job>();
    job->name = flight->name;
    job->family = flight->family;
    std::weak_ptr<Impl> weak_self = weak_from_this();
    std::weak_ptr<Flight> weak_flight = flight;
    job->done = [weak_self, weak_flight](Answer found) {
      auto self = weak_self.lock();
      if (!self) return;
      asio::post(self->executor(), [weak_self, weak_flight, found = std::move(found)]() mutable {
        auto alive = weak_self.lock();
        auto asked = weak_flight.lock();
        if (alive && asked && asked->running) alive->finish(asked, std::move(found));
      });
    };
    flight->lane_job = job;
    if (!lane.submit(std::move(job))) {
      flight->lane_job.reset();
      finish(flight, std::move(otherwise));
    }
  }

  static void answer(Caller& caller, const Answer& found) {
    caller.answer = found;
    caller.answered.store(true, std::memory_order_release);
    std::lock_guard lock(caller.waiting_mutex);
    if (caller.wakeup) caller.wakeup->fire();
  }

  void stop_running(Flight& flight) {
    if (!flight.running) return;
    flight.running = false;
    running.erase(flight.running_at);
    lookups.store(running.size(), std::memory_order_relaxed);
    if (flight.dns) {
      flight.dns->cancel();
      flight.dns.reset();
      channels.fetch_sub(1, std::memory_order_relaxed);
    }
    if (flight.lane_job) {
      flight.lane_job->abandoned.store(true, std::memory_order_release);
      flight.lane_job.reset();
    }
  }

  void finish(const std::shared_ptr<Flight>& flight, Answer found) {
    stop_running(*flight);
    for (auto& caller : flight->callers) answer(*caller, found);
    flight->callers.clear();
    flight->answer = std::move(found);
    if (flight->started + kShareFor <= Clock::now()) {
      auto it = recent.find({flight->name, flight->family});
      if (it != recent.end() && it->second == flight) recent.erase(it);
    }
  }

  // A caller that stopped waiting; the lookup goes when it was the last.
  void leave(const std::shared_ptr<Caller>& caller, const std::weak_ptr<Flight>& joined) {
    auto flight = joined.lock();
    if (!flight || !flight->running) return;
    std::erase(flight->callers, caller);
    if (!flight->callers.empty()) return;
    flight->cancelled = true;
    stop_running(*flight);
    auto it = recent.find({flight->name, flight->family});
    if (it != recent.end() && it->second == flight) recent.erase(it);
  }

  void shut_down() {
    while (!running.empty()) {
      const std::shared_ptr<Flight> oldest = running.front();  // finish takes it off the list
      finish(oldest, Answer::failed(Failure::kNoAnswer));
    }
    recent.clear();
    sharing_ends.clear();
  }
};

Resolver::Resolver() : impl_(std::make_shared<Impl>()) {}

Resolver::~Resolver() {
  // The lookups end on their thread, and the waits they had end there too, before it stops.
  for (int round = 0; round < 2; ++round) {
    std::promise<void> done;
    asio::post(impl_->executor(), [impl = impl_.get(), &done, round] {
      if (round == 0) impl->shut_down();
      done.set_value();
    });
    done.get_future().wait();
  }
}

ResolverCounts Resolver::counts() const {
  ResolverCounts counts;
  counts.lookups = impl_->lookups.load(std::memory_order_relaxed);
  counts.open_channels = impl_->channels.load(std::memory_order_relaxed);
  counts.lane_threads = impl_->lane.threads_started();
  return counts;
}

asio::awaitable<Answer> Resolver::look_up(std::string name, std::chrono::milliseconds limit,
                                          Family family) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  const ip::address literal = ip::make_address(name, ec);
  if (!ec) {
    if (family == Family::kIpv4 && !literal.is_v4()) co_return Answer::failed(Failure::kNoAddress);
    co_return Answer::found({literal});
  }
  if (name.empty()) co_return Answer::failed(Failure::kNoSuchName);

  const auto executor = co_await asio::this_coro::executor;
  auto caller = std::make_shared<Caller>();
  runtime::detail::Wakeup wakeup(executor);
  const runtime::detail::LentWakeup lent(wakeup, caller->waiting_mutex, caller->wakeup);
  auto joined = std::make_shared<std::weak_ptr<Flight>>();
  std::weak_ptr<Impl> weak = impl_;
  asio::post(impl_->executor(), [weak, name = std::move(name), family, caller, joined]() mutable {
    if (auto impl = weak.lock()) impl->join(std::move(name), family, caller, joined);
  });
  // Leaves on every way out, an ended task's included, unless the answer came.
  struct Leave {
    std::weak_ptr<Impl> impl;
    std::shared_ptr<Caller> caller;
    std::shared_ptr<std::weak_ptr<Flight>> joined;
    ~Leave() {
      if (caller->answered.load(std::memory_order_acquire)) return;
      auto alive = impl.lock();
      if (!alive) return;
      asio::post(alive->executor(), [weak = impl, caller = caller, joined = joined] {
        if (auto owner = weak.lock()) owner->leave(caller, *joined);
      });
    }
  } leave{weak, caller, joined};

  asio::steady_timer timer(executor, std::max(limit, std::chrono::milliseconds(1)));
  auto waiting = wakeup.wait();
  auto timing = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)co_await (std::move(waiting) || std::move(timing));
  if (caller->answered.load(std::memory_order_acquire)) co_return caller->answer;
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) runtime::detail::throw_cancelled();
  co_return Answer::failed(Failure::kNoAnswer);
}

Resolver& process_resolver() {
  static Resolver* const resolver = new Resolver();
  return *resolver;
}

asio::awaitable<Answer> look_up(std::string name, std::chrono::milliseconds limit, Family family) {
  return process_resolver().look_up(std::move(name), limit, family);
}

}  // namespace tarnwick_core::resolver
