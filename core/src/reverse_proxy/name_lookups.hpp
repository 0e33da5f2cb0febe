// The lookups of the resource names the gateway forwards visitors to, one entry per name, so
// that a name that never resolves holds no other name's visitors:
//
//  - the visitors of a name share one lookup and wait for its answer, whatever it is; a name
//    has at most kLookupsPerName lookups on threads at once, counting those that ran out of
//    time and still wait on the system's resolver, which cannot be stopped;
//  - a name whose lookup ran out of time is answered so at once for a while, without a
//    lookup, and the first such time-out of a run of them is logged;
//  - each lookup runs on a thread of its own, and its time limit counts from when it starts
//    there, not from when a visitor asked: a thread it waited for is no fault of the name's.
//
// The table holds at most kNames names, and kNames * kLookupsPerName threads are all the
// gateway's lookup budget has: a lookup never queues behind another name's.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "runtime/blocking_pool.hpp"
#include "runtime/wakeup.hpp"
#include "util/result.hpp"

namespace tarnwick_core::reverse_proxy {

class NameLookups : public std::enable_shared_from_this<NameLookups> {
 public:
  static constexpr std::size_t kNames = 32;
  static constexpr std::size_t kLookupsPerName = 2;
  static_assert(kNames * kLookupsPerName <= runtime::kMaxOwnThreads);

  // How one visitor's lookup is run: `limit` for the lookup from its start on its thread
  // (and as long again at most for a thread to start it); `keep_timeout` for how long a name
  // whose lookup timed out is answered so at once; `log` for the line about that.
  struct Rules {
    std::chrono::milliseconds limit;
    std::chrono::milliseconds keep_timeout;
    std::function<void(std::string_view)> log;
  };

  // Lookups start threads counted against `threads`, which must outlive every lookup.
  explicit NameLookups(runtime::detail::ThreadBudget& threads = runtime::gateway_lookup_threads());
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // The addresses `name` resolves to, by the system's resolver. Errors: "name lookup timed out
  // after {} ms" (when the name's lookup ran out of its limit, and at once while the name is
  // answered so, or while its lookups that timed out still hold all its threads), "too many
  // names being looked up at once" (every place of the table taken by a name in work), and
  // the resolver's own texts. A task ended meanwhile ends here with operation_aborted.
  boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> resolve(std::string name,
                                                                                Rules rules);

 private:
  using Clock = std::chrono::steady_clock;
  using Addresses = std::vector<boost::asio::ip::address>;

  // One lookup of a name and the visitors waiting for it.
  struct Flight {
    std::chrono::milliseconds limit;
    Clock::time_point asked;                 // when the visitor who started it asked
    std::optional<Clock::time_point> began;  // when its thread took it up
    std::optional<Result<Addresses>> answer;
    std::size_t waiting = 0;
    runtime::detail::WaitList waiters;
    Clock::time_point due() const { return (began ? *began : asked) + limit; }
  };

  struct Name {
    std::shared_ptr<Flight> flight;  // the lookup new visitors join; empty once it is answered
    std::size_t lookups = 0;         // its lookups queued or on their threads, answered or not
    Clock::time_point timed_out_until{};
    std::chrono::milliseconds timed_out_after{};
    bool timeout_logged = false;  // since the last answer in time
  };

  // The job of one lookup, on its own thread.
  void look_up(const std::string& name, const std::shared_ptr<Flight>& flight);
  // Ends `flight` as timed out (called with `mutex_` held); the line to log, if any.
  static std::string time_out(Name& entry, Flight& flight, std::chrono::milliseconds keep_timeout,
                              std::string_view name);
  // Makes room for a new name by forgetting those with nothing in work (called with `mutex_`
  // held).
  void forget_idle(Clock::time_point now);

  runtime::detail::ThreadBudget& threads_;
  std::mutex mutex_;
  std::map<std::string, Name, std::less<>> names_;  // under `mutex_`, at most kNames
};

// The process's table, which every gateway shares unless its GatewayEnv brings its own.
const std::shared_ptr<NameLookups>& process_name_lookups();

}  // namespace tarnwick_core::reverse_proxy
