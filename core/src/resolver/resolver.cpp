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

#include "config/log.hpp"
#include "platform/open_files.hpp"
#include "resolver/address_order.hpp"
#include "resolver/dns_lookup.hpp"
#include "resolver/host_sources.hpp"
#include "resolver/other_sources_lane.hpp"
#include "resolver/system_files.hpp"
#include "runtime/io_thread.hpp"
#include "runtime/wakeup.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core::resolver {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using Clock = std::chrono::steady_clock;

namespace {

// Callers of one name within this moment share one lookup and its answer; a later caller
// gets a fresh lookup, so that a name server that answers again is heard within it.
constexpr std::chrono::milliseconds kShareFor{500};
// Lookups that hold sockets at once, by default: as many as the lookups' share of the
// open-file limit holds, so that dead names with steady visitors do not fill it. Past it a
// lookup waits for room, which a silent name's lookup gives up between its tries; no lookup is
// ever given up for room while its caller waits, only a new one when as many wait already.
// A waiting lookup holds no descriptor: several times as many may wait as run.
constexpr std::size_t kFewestLookupDescriptors = 64;
constexpr std::size_t kMostLookupDescriptors = 32768;
constexpr std::size_t kWaitingPerRunning = 4;
// The log says that lookups were given up for room at most this often.
constexpr std::chrono::minutes kNoRoomLogEvery{1};
// The lane for other nsswitch sources: its threads, and the lookups that may wait for them.
// A lookup that finds it full takes the source as one that could not answer now.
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
    case Failure::kSystemBusy:
      return kSystemBusyText;
    case Failure::kNoRoom:
      return kNoRoomText;
    default:
      return {};
  }
}

}  // namespace

std::size_t lookup_descriptor_share(std::size_t open_files) {
  return std::clamp(open_files / 4, kFewestLookupDescriptors, kMostLookupDescriptors);
}

Answer Answer::found(std::vector<ip::address> addresses) {
  keep_first_of_each(addresses);
  if (addresses.empty()) return failed(Failure::kNoAddress);
  Answer answer;
  answer.addresses = std::move(addresses);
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
  std::shared_ptr<const SystemFilesSnapshot> files;  // as they were when it started
  // What the sources are asked for: the caller's family, or the only one the machine has an
  // address of, as the C library narrows a lookup of any family.
  Family asked = Family::kAny;
  bool ipv6_only = false;          // the machine has IPv6 addresses only
  std::size_t step = 0;            // the nsswitch source it is at
  std::vector<ip::address> found;  // of the last source asked, when it found the name
  std::optional<Answer> failure;   // of the last source that failed
  bool found_last = false;         // whether the last source asked found the name
  std::vector<std::shared_ptr<Caller>> callers;
  std::optional<Answer> answer;
  bool cancelled = false;
  std::shared_ptr<DnsLookup> dns;
  std::shared_ptr<OtherSourcesLane::Job> lane_job;
  std::list<std::shared_ptr<Flight>>::iterator running_at;  // in `running` or `queued`
  bool running = false;                                     // not over yet
  bool queued = false;                                      // waiting for room
};

struct Resolver::Impl : std::enable_shared_from_this<Resolver::Impl> {
  using Key = std::pair<std::string, Family>;

  OtherSourcesLane lane{kLaneThreads, kLaneQueue};
  // Only on the thread:
  SystemFiles system_files;
  std::map<std::string, std::shared_ptr<const NssModule>> modules;  // null: not there
  std::uint64_t modules_version = 0;  // the reading of nsswitch.conf they were loaded for
  std::map<Key, std::shared_ptr<Flight>> recent;  // the newest lookup of each name
  std::deque<std::pair<Clock::time_point, Key>> sharing_ends;
  std::list<std::shared_ptr<Flight>> running;  // oldest first
  std::list<std::shared_ptr<Flight>> queued;   // waiting for room, oldest first
  const ResolverRoom room;
  std::optional<Clock::time_point> no_room_logged;
  std::atomic<std::size_t> lookups{0};
  std::atomic<std::size_t> channels{0};
  // Last: stopped first, before the lookups its handlers hold.
  runtime::IoThread thread;

  explicit Impl(ResolverRoom given) : room(std::move(given)) {}

  // The room as given, or else as the process's open-file limit stands now: it follows the
  // limit as the gateway's budget does, which leaves the lookups' share free.
  std::size_t running_room() const {
    if (room.running != 0) return room.running;
    return lookup_descriptor_share(platform::open_file_limit()) / kLookupDescriptors;
  }
  std::size_t waiting_room(std::size_t running_room) const {
    return room.waiting != 0 ? room.waiting : kWaitingPerRunning * running_room;
  }

  asio::any_io_executor executor() { return thread.executor(); }

  void count_lookups() { lookups.store(running.size() + queued.size(), std::memory_order_relaxed); }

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
    // The files' stamps, once per new caller: a change is seen by the next lookup.
    std::shared_ptr<const SystemFilesSnapshot> files = system_files.current();
    if (it != recent.end()) {
      const std::shared_ptr<Flight>& flight = it->second;
      if (!flight->cancelled && now - flight->started < kShareFor && flight->files == files) {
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
    flight->files = std::move(files);
    flight->asked = family;
    if (family == Family::kAny) {
      const ConfiguredFamilies configured = configured_families();
      if (configured.ipv4 != configured.ipv6) {
        flight->asked = configured.ipv4 ? Family::kIpv4 : Family::kAny;
        flight->ipv6_only = configured.ipv6;
      }
    }
    // Settled by the sources that answer at once (the hosts file): no room taken, no sharing.
    if (auto settled = walk_at_once(*flight)) {
      answer(*caller, *settled);
      return;
    }
    flight->callers.push_back(std::move(caller));
    *joined = flight;
    recent[key] = flight;
    sharing_ends.emplace_back(now + kShareFor, std::move(key));
    const std::size_t may_run = running_room();
    if (running.size() >= may_run && queued.size() >= waiting_room(may_run)) {
      finish(flight, Answer::failed(Failure::kNoRoom));
      log_no_room(now);
      return;
    }
    flight->running = true;
    flight->queued = running.size() >= may_run;
    auto& list = flight->queued ? queued : running;
    flight->running_at = list.insert(list.end(), flight);
    count_lookups();
    if (!flight->queued) walk(flight);
  }

  void log_no_room(Clock::time_point now) {
    if (no_room_logged && now - *no_room_logged < kNoRoomLogEvery) return;
    no_room_logged = now;
    log_line_to(room.log, fmt::format("[tarnwick] name lookups: {} ({} in flight, {} waiting for "
                                      "room) - new ones are given up",
                                      kNoRoomText, running.size(), queued.size()));
  }

  // Starts the oldest lookups that wait, while there is room.
  void admit() {
    const std::size_t may_run = running_room();
    while (running.size() < may_run && !queued.empty()) {
      std::shared_ptr<Flight> next = queued.front();
      queued.pop_front();
      next->queued = false;
      next->running_at = running.insert(running.end(), next);
      count_lookups();
      if (next->dns) {
        next->dns->resume();  // one that made way
      } else {
        walk(next);
      }
    }
  }

  // A lookup whose name server was silent for a whole try gives its room to the oldest that
  // waits, and waits behind it for its next try: dead names take turns and never hold a live
  // one out for longer than a try.
  bool make_way(const std::shared_ptr<Flight>& flight) {
    if (queued.empty() || !flight->running || flight->queued) return false;
    running.erase(flight->running_at);
    flight->queued = true;
    flight->running_at = queued.insert(queued.end(), flight);
    asio::post(executor(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->admit();
    });
    return true;
  }

  // The module of an nsswitch source; null when the C library would find none.
  std::shared_ptr<const NssModule> module(const std::string& source,
                                          const SystemFilesSnapshot& files) {
    if (files.sources_version != modules_version) {
      modules.clear();
      modules_version = files.sources_version;
    }
    auto [it, fresh] = modules.try_emplace(source);
    if (fresh) it->second = NssModule::load(source);
    return it->second;
  }

  // Takes the answer of the source the flight is at; the lookup's answer when its action
  // ends the walk. As the C library does, each source starts afresh: what an earlier one found
  // counts only when the walk ends with it.
  static std::optional<Answer> take(Flight& flight, SourceAnswer got) {
    const auto& sources = flight.files->sources.sources;
    const HostSource& source = sources[flight.step++];
    flight.found_last = got.status == SourceStatus::kSuccess;
    flight.found.clear();
    if (flight.found_last) {
      flight.found = std::move(got.answer.addresses);
    } else if (got.status != SourceStatus::kUnavail || got.answer.failure != Failure::kNoSuchName ||
               !flight.failure) {
      // A source that is not there says less than one that answered before it.
      flight.failure = std::move(got.answer);
    }
    const SourceAction action = source.after(got.status);
    if (action == SourceAction::kReturn) return walked(flight);
    // The hosts database merges nothing: the C library ends the walk there with nothing found.
    if (action == SourceAction::kMerge && flight.step < sources.size()) {
      flight.found_last = false;
      flight.found.clear();
      return walked(flight);
    }
    return std::nullopt;
  }

  // As the C library ends a walk: the last source asked decides. Its addresses in
  // getaddrinfo's order; on a machine with IPv6 addresses only, IPv4 ones mapped into IPv6
  // when there is no other, as it gives them for any family there.
  static Answer walked(const Flight& flight) {
    if (!flight.found_last)
      return flight.failure ? *flight.failure : Answer::failed(Failure::kNoSuchName);
    std::vector<ip::address> addresses;
    if (flight.ipv6_only) {
      const bool has_v6 = std::any_of(flight.found.begin(), flight.found.end(),
                                      [](const ip::address& a) { return a.is_v6(); });
      for (const auto& address : flight.found) {
        if (!has_v6) {
          addresses.push_back(ip::make_address_v6(ip::v4_mapped, address.to_v4()));
        } else if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
          addresses.push_back(address);
        }
      }
    } else {
      for (const auto& address : flight.found) {
        if (flight.asked == Family::kAny || address.is_v4()) addresses.push_back(address);
      }
    }
    Answer answer = Answer::found(std::move(addresses));
    sort_addresses(answer.addresses, *flight.files->policy);
    return answer;
  }

  // The hosts file's answer, from its index, as the C library's files source gives it: for
  // IPv4, its IPv4 lines, those written mapped into IPv6 and ::1 as 127.0.0.1; on a machine
  // with IPv6 only, its IPv6 lines, or its IPv4 ones when it has none; without host.conf's
  // "multi", the first of those lines only.
  static SourceAnswer from_hosts_file(const Flight& flight) {
    const SystemFilesSnapshot& files = *flight.files;
    if (!files.hosts_readable)
      return {SourceStatus::kUnavail, Answer::failed(Failure::kNoSuchName)};
    const std::span<const ip::address> listed = files.hosts->find(flight.name);
    if (listed.empty()) return {SourceStatus::kNotFound, Answer::failed(Failure::kNoSuchName)};
    std::vector<ip::address> addresses;
    const auto take_all = [&](auto keep) {
      for (const auto& address : listed) {
        if (auto kept = keep(address)) addresses.push_back(*kept);
        if (!files.hosts_multi && !addresses.empty()) return;
      }
    };
    const auto any = [](const ip::address& a) { return std::optional<ip::address>(a); };
    const auto ipv4 = [](const ip::address& a) -> std::optional<ip::address> {
      if (a.is_v4()) return a;
      if (a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
      if (a.to_v6().is_loopback()) return ip::address_v4::loopback();
      return std::nullopt;
    };
    const auto ipv6 = [](const ip::address& a) -> std::optional<ip::address> {
      if (a.is_v6()) return a;
      return std::nullopt;
    };
    if (flight.asked == Family::kIpv4) {
      take_all(ipv4);
    } else if (flight.ipv6_only) {
      take_all(ipv6);
      if (addresses.empty()) take_all(ipv4);
    } else {
      take_all(any);
    }
    // Named without an address of that family: the next source may know one.
    if (addresses.empty()) return {SourceStatus::kNotFound, Answer::failed(Failure::kNoAddress)};
    return {SourceStatus::kSuccess, Answer::found(std::move(addresses))};
  }

  // Walks on while the sources answer at once: the hosts file, an mDNS source for a name
  // outside ".local" (its module would not ask either), a module that is not there. The
  // answer when the walk ended; none when the flight is at a source that answers later.
  std::optional<Answer> walk_at_once(Flight& flight) {
    const auto& sources = flight.files->sources.sources;
    while (flight.step < sources.size()) {
      const std::string& source = sources[flight.step].name;
      SourceAnswer now;
      if (source == "files") {
        now = from_hosts_file(flight);
      } else if (source == "dns") {
        return std::nullopt;
      } else if ((source.starts_with("mdns") && !is_mdns_name(flight.name)) ||
                 !module(source, *flight.files)) {
        now = {SourceStatus::kUnavail, Answer::failed(Failure::kNoSuchName)};
      } else {
        return std::nullopt;
      }
      if (auto end = take(flight, std::move(now))) return end;
    }
    return walked(flight);
  }

  // How DNS's answer stands among nsswitch's statuses, as the C library's DNS source gives it:
  // a name server that is silent, refuses the connection or fails to answer leaves the source
  // unavailable.
  static SourceAnswer dns_status(Answer found) {
    switch (found.failure) {
      case Failure::kNone:
        return {SourceStatus::kSuccess, std::move(found)};
      case Failure::kNoSuchName:
      case Failure::kNoAddress:
        return {SourceStatus::kNotFound, std::move(found)};
      default:
        return {SourceStatus::kUnavail, std::move(found)};
    }
  }

  // Walks the sources from where the flight is until one answers later or the walk ends.
  void walk(const std::shared_ptr<Flight>& flight) {
    for (;;) {
      if (auto end = walk_at_once(*flight)) {
        finish(flight, std::move(*end));
        return;
      }
      std::optional<SourceAnswer> now = ask(flight);
      if (!now) return;
      if (auto end = take(*flight, std::move(*now))) {
        finish(flight, std::move(*end));
        return;
      }
    }
  }

  // The source's answer, on the thread, when the flight still waits for it.
  void answered_by(const std::weak_ptr<Flight>& weak, std::size_t step, SourceAnswer got) {
    auto flight = weak.lock();
    if (!flight || !flight->running || flight->step != step) return;
    if (auto end = take(*flight, std::move(got))) {
      finish(flight, std::move(*end));
      return;
    }
    walk(flight);
  }

  // A source's answer, from whichever thread, handed to the resolver's thread; dropped when
  // the flight no longer waits for that source.
  static void hand_on(const std::weak_ptr<Impl>& weak_self,
                      const std::weak_ptr<Flight>& weak_flight, std::size_t step,
                      SourceAnswer found) {
    auto self = weak_self.lock();
    if (!self) return;
    asio::post(self->executor(),
               [weak_self, weak_flight, step, found = std::move(found)]() mutable {
                 auto alive = weak_self.lock();
                 auto asked = weak_flight.lock();
                 if (!alive || !asked || (!asked->dns && !asked->lane_job)) return;
                 if (asked->dns) {
                   asked->dns.reset();
                   alive->channels.fetch_sub(1, std::memory_order_relaxed);
                 }
                 asked->lane_job.reset();
                 alive->answered_by(asked, step, std::move(found));
               });
  }

  // Asks DNS or the lane for the source the flight is at; an answer only when one came at once.
  std::optional<SourceAnswer> ask(const std::shared_ptr<Flight>& flight) {
    const std::string& source = flight->files->sources.sources[flight->step].name;
    std::weak_ptr<Impl> weak_self = weak_from_this();
    std::weak_ptr<Flight> weak_flight = flight;
    const std::size_t step = flight->step;
    if (source == "dns") {
      // Handed on through the thread's queue: an answer inside start finds the lookup held.
      auto done = [weak_self, weak_flight, step](Answer found) {
        hand_on(weak_self, weak_flight, step, dns_status(std::move(found)));
      };
      channels.fetch_add(1, std::memory_order_relaxed);
      flight->dns = DnsLookup::start(executor(), flight->name, flight->asked, flight->files->resolv,
                                     std::move(done));
      flight->dns->on_silence([weak_self, weak_flight] {
        auto self = weak_self.lock();
        auto silent = weak_flight.lock();
        return self && silent && self->make_way(silent);
      });
      return std::nullopt;
    }
    auto job = std::make_shared<OtherSourcesLane::Job>();
    job->name = flight->name;
    job->family = flight->asked;
    job->module = module(source, *flight->files);
    job->done = [weak_self, weak_flight, step](SourceAnswer found) {
      hand_on(weak_self, weak_flight, step, std::move(found));
    };
    flight->lane_job = job;
    if (lane.submit(std::move(job))) return std::nullopt;
    flight->lane_job.reset();
    return SourceAnswer{SourceStatus::kTryAgain, Answer::failed(Failure::kSystemBusy)};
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
    (flight.queued ? queued : running).erase(flight.running_at);
    if (!flight.queued && !queued.empty()) {
      // Not inside the caller's own step.
      asio::post(executor(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->admit();
      });
    }
    flight.queued = false;
    count_lookups();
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
    for (auto* list : {&queued, &running}) {
      while (!list->empty()) {
        const std::shared_ptr<Flight> oldest = list->front();  // finish takes it off the list
        finish(oldest, Answer::failed(Failure::kNoAnswer));
      }
    }
    recent.clear();
    sharing_ends.clear();
  }
};

Resolver::Resolver(ResolverRoom room) : impl_(std::make_shared<Impl>(std::move(room))) {
  // The files are read now, on its thread, so that the first lookups do not wait behind a
  // block list's size of hosts file, nor for the kernel's list of addresses.
  std::promise<void> read;
  asio::post(impl_->executor(), [impl = impl_.get(), &read] {
    (void)impl->system_files.current();
    // And the machine's addresses, which the thread keeps from now on.
    (void)configured_families();
    read.set_value();
  });
  read.get_future().wait();
}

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
  const auto asked = Clock::now();
  const auto waited = [asked](Answer answer) {
    answer.waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    return answer;
  };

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
  if (caller->answered.load(std::memory_order_acquire)) co_return waited(caller->answer);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) runtime::detail::throw_cancelled();
  co_return waited(Answer::failed(Failure::kNoAnswer));
}

Resolver& process_resolver() {
  static Resolver* const resolver = new Resolver();
  return *resolver;
}

asio::awaitable<Answer> look_up(std::string name, std::chrono::milliseconds limit, Family family) {
  return process_resolver().look_up(std::move(name), limit, family);
}

}  // namespace tarnwick_core::resolver
