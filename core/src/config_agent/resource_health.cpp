/*
 * Probes a list of resources concurrently and turns the raw answers into reports of lasting
 * changes. A run starts in spawn_health_checks, fans out to one probe task per check, gathers the
 * answers by position and hands them over through the result sender. report_health later takes
 * them into the streak counters of ControlSessionState. Probing does not read that state, so a
 * list replaced meanwhile is noticed only when the results are taken in.
 */
#include "config_agent/resource_health.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/log.hpp"
#include "connect/address_race.hpp"
#include "control_msg/client_msg.hpp"
#include "os_routes/command.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"

namespace tarnwick_core {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(3);
// The ping's own 5 s and a moment to start it.
constexpr auto kPingLimit = std::chrono::seconds(6);
// Streak lengths, not totals: with 2, the answers ok, fail, ok, fail leave a reachable resource
// reachable, as each success sets the failure streak back to 0.
constexpr std::uint32_t kFailuresToGoDown = 2;
constexpr std::uint32_t kSuccessesToComeBack = 3;

// Through the program's one connector: its socket is closed to the pings run meanwhile.
asio::awaitable<bool> tcp_answers(asio::ip::address_v4 address, std::uint16_t port) {
  auto racing = connect::race_connect({asio::ip::address(address)}, port, kConnectLimit);
  const connect::RaceResult raced = co_await std::move(racing);
  // The race holds a socket only if a connection was made; nothing is sent over it, and it closes
  // together with `raced`.
  co_return std::holds_alternative<asio::ip::tcp::socket>(raced);
}

// One echo request with a 2 s wait for the reply; ping's own deadline ends it within 5 s.
asio::awaitable<bool> ping_answers(asio::ip::address_v4 address) {
  // The closure owns its target text, because the wait below may give up while the command is
  // still running on its thread.
  auto ping = [target = address.to_string()] {
    const std::vector<std::string> args{"-c", "1", "-W", "2", "-w", "5", target};
    return os_routes::run_command_blocking("/usr/bin/ping", args);
  };
  // Waiting for a thread counts against the probe's time: with none free, or none that can
  // start, the probe fails rather than hold its run, and every later run, for ever.
  auto output = co_await runtime::run_on_own_thread_within(runtime::health_probe_threads(),
                                                           kPingLimit, std::move(ping));
  if (!output || !*output) co_return false;
  std::string text = os_routes::utf8_lossy(**output);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  co_return text.find("ttl=") != std::string::npos;
}

}  // namespace

asio::awaitable<bool> probe_resource(Check check) {
  boost::system::error_code ec;
  // Only the parsed address goes further: a host name fails here, and the ping target is printed
  // from the parsed number, so the received text never reaches the command line.
  const auto address = asio::ip::make_address_v4(check.address, ec);
  if (ec) co_return false;
  if (check.port) co_return co_await tcp_answers(address, *check.port);
  co_return co_await ping_answers(address);
}

asio::awaitable<void> check_resource_health(std::vector<Check> checks,
                                            ResultSender<HealthRun> results) {
  const auto executor = co_await asio::this_coro::executor;
  // One slot per check, fixed before any probe starts, so the answers may arrive in any order.
  // vector<bool> packs neighbouring slots into one word, so the executor must run the probes one
  // at a time.
  auto answers = std::make_shared<std::vector<bool>>(checks.size(), false);
  std::vector<runtime::Task> probes;
  probes.reserve(checks.size());
  for (std::size_t i = 0; i < checks.size(); ++i) {
    // The lambda captures nothing: it is gone after this pass of the loop, while its parameters
    // live on in the coroutine's frame.
    auto probe = [](Check check, std::shared_ptr<std::vector<bool>> out,
                    std::size_t at) -> asio::awaitable<void> {
      (*out)[at] = co_await probe_resource(std::move(check));
    };
    probes.push_back(runtime::Task::spawn(executor, probe(checks[i], answers, i)));
  }
  for (const runtime::Task& probe : probes) co_await probe.join();

  HealthRun run;
  run.reserve(checks.size());
  for (std::size_t i = 0; i < checks.size(); ++i) {
    run.push_back({checks[i].resource_id, (*answers)[i]});
  }
  results.send(std::move(run));
}

bool spawn_health_checks(const asio::any_io_executor& executor, const std::vector<Check>& checks,
                         ResultSender<HealthRun> results) {
  if (checks.empty()) return false;
  (void)runtime::Task::spawn(executor, check_resource_health(checks, std::move(results)));
  return true;
}

asio::awaitable<Result<void>> report_health(const HealthRun& run, ControlSessionState& state,
                                            MessageSender& sender,
                                            const std::function<void(std::string_view)>& log) {
  for (const HealthResult& result : run) {
    // The list may have been replaced while the run was going on.
    const bool listed =
        std::any_of(state.health_checks.begin(), state.health_checks.end(),
                    [&](const Check& c) { return c.resource_id == result.resource_id; });
    if (!listed) continue;
    HealthEntry& entry = state.health_state[result.resource_id];
    const Reachability before = entry.state;
    if (result.reachable) {
      ++entry.ok_streak;
      entry.fail_streak = 0;
      // The first success settles an unknown state at once. From unreachable, the answers ok, ok,
      // fail, ok give streaks 1, 2, 0, 1 and change nothing; it takes three successes in a row.
      if (before == Reachability::unknown ||
          (before == Reachability::unreachable && entry.ok_streak >= kSuccessesToComeBack)) {
        entry.state = Reachability::reachable;
      }
    } else {
      ++entry.fail_streak;
      entry.ok_streak = 0;
      // An unknown state also needs two failures, so a resource whose very first probe fails is
      // not reported yet.
      if (entry.fail_streak >= kFailuresToGoDown && before != Reachability::unreachable) {
        entry.state = Reachability::unreachable;
      }
    }
    if (entry.state == before) continue;

    const bool reachable = entry.state == Reachability::reachable;
    log_line_to(log, fmt::format("[tarnwick] health check: Resource {} is {}", result.resource_id,
                                 reachable ? "reachable" : "UNREACHABLE from this router"));
    const ClientMsg message = client::ResourceHealth{result.resource_id, reachable};
    auto sent = co_await sender.send(message);
    if (!sent) co_return sent;
  }
  co_return Result<void>{};
}

}  // namespace tarnwick_core
