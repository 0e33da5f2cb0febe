#include "tunnel_link/supervisor.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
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
// Clean-up helpers started in a row after one another ended before they were done.
constexpr std::size_t kCleanUpsInARow = 3;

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
      if (outcome.kind == tunnel::RestartOutcome::Kind::GaveUp) gave_up = outcome.error;
    };
    dog.observe = [this](runtime::Instant) { return observe(); };
    // The restart's first half: from here until it is over the overview says so.
    dog.teardown = [this](AppState&) {
      link.set_reconnecting(true);
      return link.teardown();
    };
    dog.start = [this](AppState&, TunnelConfig config,
                       AppSettings settings) -> asio::awaitable<Result<void>> {
      co_return co_await link.restart(std::move(config), std::move(settings));
    };
    return tunnel::Watchdog(link.state(), env.config, std::move(dog), now);
  }

  runtime::Clock& clock() { return env.clock ? *env.clock : runtime::system_clock(); }

  // Whether the watchdog would refuse a restart now; read on the link's executor.
  bool capped() { return clock().now().time_since_epoch().count() <= cap_until.load(); }

  // A tick's look at the helper; the watchdog holds `evaluating`. A look that finds no helper
  // may come before the end's own turn in `helper_ends`: the watchdog then hears how it ended
  // from here, rather than guessing that the tunnel just went down.
  asio::awaitable<std::optional<bool>> observe() {
    std::optional<bool> health = co_await link.health();
    std::optional<std::string> why;
    {
      std::lock_guard lock(end_mutex);
      why = std::exchange(last_end, std::nullopt);
    }
    if (!health && why) watchdog.note_reason(std::move(*why));
    co_return health;
  }

  // On the link's executor, as soon as the helper is reaped, before its pending requests fail.
  void on_end(const HelperEnd& end) {
    {
      std::lock_guard lock(end_mutex);
      last_end = helper_end_failure(end, false);
    }
    const bool wanted = link.state().tunnel_wanted.load();
    const bool again = wanted && !capped();
    log_line_to(env.log, helper_end_line(end, again));
    if (wanted) {
      link.set_failure(helper_end_failure(end, again));
      link.set_reconnecting(again);
    }
    (void)ends.try_push(end);
  }

  // A connect by hand, on the link's executor.
  void on_started() {
    watchdog.rearm();
    cap_until.store(kNotCapped);
  }

  // One evaluation, with what follows a give-up. The caller holds `evaluating`.
  asio::awaitable<void> evaluate() {
    const runtime::Instant now = clock().now();
    co_await watchdog.evaluate(now);
    cap_until.store(watchdog.at_cap(now) ? watchdog.window_end().time_since_epoch().count()
                                         : kNotCapped);
    if (!gave_up) co_return;
    const std::string failure = gave_up_text(watchdog.config(), *gave_up);
    gave_up.reset();
    notify_gave_up(env.load_settings, env.show_notification, failure);
    // Unless the user connected meanwhile.
    std::function<bool()> still = [this] { return !watchdog.rearm_pending(); };
    co_await link.abandon(failure, std::move(still));
  }

  asio::awaitable<void> ticks() {
    runtime::Interval interval(clock(), env.config.check_interval,
                               runtime::MissedTicks::burst_missed);
    co_await interval.tick();  // due at once: the first look comes a full interval later
    for (;;) {
      co_await interval.tick();
      auto turn = co_await evaluating.lock();
      co_await evaluate();
    }
  }

  asio::awaitable<void> helper_ends() {
    // Clean-up helpers that ended before they were done, in a row.
    std::size_t clean_ups_ended = 0;
    for (;;) {
      std::optional<HelperEnd> end = co_await ends.pop();
      if (!end) co_return;
      auto turn = co_await evaluating.lock();
      // What the dead helper left (forwarding, its NAT table, resolver files naming a resolver
      // that is gone) is undone at once, also while a restart waits out its back-off, so that
      // the restart starts clean. A clean-up helper that ended on the way is followed by
      // another; one that cannot run at all is not started for ever.
      clean_ups_ended = end->clean_up ? clean_ups_ended + 1 : 0;
      const bool wanted = link.state().tunnel_wanted.load();
      if (wanted && watchdog.restarts_at_once(clock().now())) {
        // The restart's helper undoes it before it starts the tunnel: no wait to fill.
        clean_ups_ended = 0;
      } else if (clean_ups_ended <= kCleanUpsInARow) {
        if (co_await link.clean_up()) clean_ups_ended = 0;
      } else if (clean_ups_ended == kCleanUpsInARow + 1) {
        log_line_to(env.log,
                    fmt::format("[tarnwick] {} tunnel helpers in a row ended while undoing "
                                "what the last one left - the next start undoes it",
                                clean_ups_ended));
      }
      if (link.state().tunnel_wanted.load()) {
        // Without waiting for a tick: the tunnel is wanted and no helper holds it.
        watchdog.note_reason(helper_end_failure(*end, false));
        co_await evaluate();
      }
    }
  }

  static constexpr runtime::Duration::rep kNotCapped =
      std::numeric_limits<runtime::Duration::rep>::min();

  HelperLink& link;
  SupervisorEnv env;
  tunnel::Watchdog watchdog;
  runtime::AsyncMutex evaluating;
  runtime::BoundedQueue<HelperEnd> ends{kWaitingEnds};
  // How the last helper ended, until a tick's look takes it; the link's executor has more than
  // one thread.
  std::mutex end_mutex;
  std::optional<std::string> last_end;
  // Set by the restart hook when the watchdog gave up: the reason.
  std::optional<std::string> gave_up;
  // Until when the watchdog refuses restarts (the end of its window), as a count of the
  // clock's ticks; kNotCapped while it would restart.
  std::atomic<runtime::Duration::rep> cap_until{kNotCapped};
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

std::string gave_up_text(const tunnel::WatchdogConfig& config, std::string_view reason) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(config.restart_window);
  return fmt::format(
      "Stopped reconnecting after {} restarts in {} minutes: {}. Turn the tunnel on to try "
      "again.",
      config.restarts_per_window, minutes.count(), reason);
}

void notify_gave_up(const std::function<AppSettings()>& load_settings,
                    const std::function<void(std::string_view, std::string_view)>& show,
                    std::string_view text) {
  const AppSettings settings = load_settings ? load_settings() : AppSettings{};
  if (settings.desktop_notifications && show) show(kGaveUpTitle, text);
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
  link.set_started([weak = std::weak_ptr<Supervisor>(supervisor)] {
    if (auto s = weak.lock()) s->on_started();
  });
  return runtime::Task::spawn(executor, supervise(std::move(supervisor)));
}

void watchdog_restart_hook(HelperLink& link, const SupervisorEnv& env,
                           const tunnel::RestartOutcome& outcome) {
  switch (outcome.kind) {
    case tunnel::RestartOutcome::Kind::Restarted:
      link.set_failure(std::nullopt);
      link.set_reconnecting(false);
      tunnel::notify_recovered(env.load_settings, env.show_notification);
      return;
    case tunnel::RestartOutcome::Kind::Failed:
      // Still reconnecting: the next attempt comes under the back-off.
      return;
    case tunnel::RestartOutcome::Kind::GaveUp:
      // Nothing starts it again now but the user; the supervisor says so and cleans up.
      return;
  }
}

}  // namespace tarnwick_core::tunnel_link
