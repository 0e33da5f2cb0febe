#include "tunnel_link/supervisor.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/log.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/interval.hpp"
#include "runtime/queue.hpp"

namespace tarnwick_core::tunnel_link {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kAgain = "; starting it again";
// Ends of helpers waiting for the watchdog; each is looked at in turn, and more at once than
// this say nothing the last of them does not.
constexpr std::size_t kWaitingEnds = 4;

struct Supervisor {
  Supervisor(HelperLink& helper_link, SupervisorEnv supervisor_env, runtime::Instant now)
      : link(helper_link), env(std::move(supervisor_env)), watchdog(make_watchdog(now)) {}

  tunnel::Watchdog make_watchdog(runtime::Instant now) {
    tunnel::WatchdogEnv dog;
    dog.clock = env.clock;
    dog.log = env.log;
    dog.load_settings = env.load_settings;
    dog.restart_hook = [this](const tunnel::RestartOutcome& outcome) {
      watchdog_restart_hook(link, env, outcome);
    };
    dog.observe = [this](runtime::Instant) { return link.health(); };
    dog.teardown = [this](AppState&) { return link.teardown(); };
    dog.start = [this](AppState&, TunnelConfig config,
                       AppSettings settings) -> asio::awaitable<Result<void>> {
      co_return co_await link.restart(std::move(config), std::move(settings));
    };
    return tunnel::Watchdog(link.state(), env.config, std::move(dog), now);
  }

  runtime::Clock& clock() { return env.clock ? *env.clock : runtime::system_clock(); }

  // On the link's executor, as soon as the helper is reaped.
  void on_end(const HelperEnd& end) {
    const bool wanted = link.state().tunnel_wanted.load();
    log_line_to(env.log, helper_end_line(end, wanted));
    if (wanted) link.set_failure(helper_end_failure(end, true));
    (void)ends.try_push(end);
  }

  asio::awaitable<void> ticks() {
    runtime::Interval interval(clock(), env.config.check_interval,
                               runtime::MissedTicks::burst_missed);
    co_await interval.tick();  // due at once: the first look comes a full interval later
    for (;;) {
      co_await interval.tick();
      auto turn = co_await evaluating.lock();
      co_await watchdog.evaluate(clock().now());
    }
  }

  asio::awaitable<void> helper_ends() {
    for (;;) {
      std::optional<HelperEnd> end = co_await ends.pop();
      if (!end) co_return;
      auto turn = co_await evaluating.lock();
      if (link.state().tunnel_wanted.load()) {
        // Without waiting for a tick: the tunnel is wanted and no helper holds it.
        co_await watchdog.evaluate(clock().now());
      } else if (!end->clean_up) {
        co_await link.clean_up();
      }
    }
  }

  HelperLink& link;
  SupervisorEnv env;
  tunnel::Watchdog watchdog;
  runtime::AsyncMutex evaluating;
  runtime::BoundedQueue<HelperEnd> ends{kWaitingEnds};
};

asio::awaitable<void> supervise(std::shared_ptr<Supervisor> supervisor) {
  co_await (supervisor->ticks() && supervisor->helper_ends());
}

}  // namespace

std::string helper_end_line(const HelperEnd& end, bool restarting) {
  std::string line =
      end.unanswered
          ? fmt::format("[tarnwick] the tunnel helper did not answer {} and was ended ({})",
                        end.missed.empty() ? std::string("in time") : end.missed, end.how)
          : fmt::format("[tarnwick] the tunnel helper ended ({})", end.how);
  if (restarting) line += kAgain;
  if (!end.stderr_tail.empty()) line += " - its last lines: " + end.stderr_tail;
  return line;
}

std::string helper_end_failure(const HelperEnd& end, bool restarting) {
  std::string text = end.unanswered ? std::string(kHelperSilent)
                                    : fmt::format("the tunnel helper ended ({})", end.how);
  if (restarting) text += kAgain;
  return text;
}

runtime::Task spawn_watchdog(const asio::any_io_executor& executor, HelperLink& link,
                             SupervisorEnv env) {
  runtime::Clock& clock = env.clock ? *env.clock : runtime::system_clock();
  auto supervisor = std::make_shared<Supervisor>(link, std::move(env), clock.now());
  link.set_ended([weak = std::weak_ptr<Supervisor>(supervisor)](const HelperEnd& end) {
    if (auto s = weak.lock()) s->on_end(end);
  });
  return runtime::Task::spawn(executor, supervise(std::move(supervisor)));
}

void watchdog_restart_hook(HelperLink& link, const SupervisorEnv& env,
                           const tunnel::RestartOutcome& outcome) {
  switch (outcome.kind) {
    case tunnel::RestartOutcome::Kind::Restarted:
      link.set_failure(std::nullopt);
      tunnel::notify_recovered(env.load_settings, env.show_notification);
      return;
    case tunnel::RestartOutcome::Kind::Failed:
      return;
    case tunnel::RestartOutcome::Kind::GaveUp:
      // Nothing starts it again now but the user.
      link.set_failure(std::nullopt);
      return;
  }
}

}  // namespace tarnwick_core::tunnel_link
