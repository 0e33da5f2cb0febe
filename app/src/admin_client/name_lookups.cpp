#include "admin_client/name_lookups.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/blocking_pool.hpp"
#include "runtime/stop_signal.hpp"
#include "tls/server_lookup.hpp"

namespace tarnwick_app::admin {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using Found = tarnwick_core::Result<std::vector<tcp::endpoint>>;

// One lookup of a name, shared by every call that asks for the name while it runs.
struct Lookup {
  tarnwick_core::runtime::StopSignal done;
  std::optional<Found> found;  // set before `done`
};

struct Lookups {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Lookup>> running;  // under `mutex`, by "host port"
};

// Never destroyed: a lookup's thread may still end while the process exits.
Lookups& lookups() {
  static auto* all = new Lookups;  // NOLINT: lives for the process
  return *all;
}
tarnwick_core::runtime::detail::ThreadBudget& lookup_threads() {
  static auto* budget =  // NOLINT: lives for the process
      new tarnwick_core::runtime::detail::ThreadBudget(tarnwick_core::runtime::kMaxOwnThreads);
  return *budget;
}

// The running lookup of `host` and `port`, started when none runs.
std::shared_ptr<Lookup> join_or_start(const std::string& host, const std::string& port) {
  Lookups& all = lookups();
  const std::string key = host + " " + port;
  std::lock_guard lock(all.mutex);
  std::shared_ptr<Lookup>& slot = all.running[key];
  if (slot) return slot;
  slot = std::make_shared<Lookup>();
  lookup_threads().start([lookup = slot, key, host, port] {
    Found found = tarnwick_core::tls::lookup_server_blocking(host, port);
    Lookups& shared = lookups();
    {
      std::lock_guard held(shared.mutex);
      lookup->found.emplace(std::move(found));
      const auto it = shared.running.find(key);
      if (it != shared.running.end() && it->second == lookup) shared.running.erase(it);
    }
    lookup->done.set();
  });
  return slot;
}

}  // namespace

asio::awaitable<std::optional<Found>> look_up_server(std::string host, std::string port,
                                                     std::chrono::milliseconds limit) {
  const std::shared_ptr<Lookup> lookup = join_or_start(host, port);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto answered = lookup->done.wait();
  auto waited = timer.async_wait(asio::use_awaitable);
  (void)co_await (std::move(answered) || std::move(waited));
  if (!lookup->done.is_set()) co_return std::nullopt;
  std::lock_guard lock(lookups().mutex);
  co_return lookup->found;
}

std::size_t lookups_running() {
  Lookups& all = lookups();
  std::lock_guard lock(all.mutex);
  return all.running.size();
}

}  // namespace tarnwick_app::admin
