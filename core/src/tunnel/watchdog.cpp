#include "tunnel/watchdog.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "config/log.hpp"
#include "config_agent/control_status.hpp"
#include "runtime/interval.hpp"
#include "tunnel/teardown.hpp"

namespace tarnwick_core::tunnel {

namespace asio = boost::asio;
using runtime::Duration;
using runtime::Instant;

bool tunnel_looks_healthy(bool tasks_alive, Duration age,
                          const std::vector<std::optional<Duration>>& handshake_ages) {
  if (!tasks_alive) return false;
  if (age < kHandshakeFreshness) return true;
  bool stale_seen = false;
  for (const auto& since : handshake_ages) {
    if (!since) continue;  // never completed one: says nothing either way
    if (*since < kHandshakeFreshness) return true;
    stale_seen = true;
  }
  return !stale_seen;
}

asio::awaitable<bool> assess_tunnel(RunningTunnel& tunnel, Instant now) {
  const bool alive = tunnel_tasks_alive(tunnel);
  const Duration age = now - tunnel.started_at;
  if (!alive || age < kHandshakeFreshness) co_return tunnel_looks_healthy(alive, age, {});

  // The peers' cells are copied out under the map's lock, which is released before any
  // session lock is taken.
  std::vector<std::shared_ptr<dataplane::PeerCells>> cells;
  {
    auto guard = co_await tunnel.table->peers.lock.read();
    cells.reserve(tunnel.table->peers.value.size());
    for (const auto& [key, peer] : tunnel.table->peers.value) cells.push_back(peer.cells);
  }
  std::vector<std::optional<Duration>> ages;
  ages.reserve(cells.size());
  for (const auto& peer : cells) {
    auto session = co_await peer->wg_session.lock();
    const auto since = peer->session->stats().since_last_handshake;
    ages.push_back(since ? std::optional<Duration>(std::chrono::duration_cast<Duration>(*since))
                         : std::nullopt);
    if (since && *since < kHandshakeFreshness) break;  // healthy: the rest cannot change it
  }
  co_return tunnel_looks_healthy(alive, age, ages);
}

Watchdog::Watchdog(AppState& state, WatchdogConfig config, WatchdogEnv env, Instant now)
    : state_(state), config_(std::move(config)), env_(std::move(env)), window_start_(now) {
  if (!env_.assess) env_.assess = assess_tunnel;
  if (!env_.teardown) {
    env_.teardown = [tunnel_env = env_.tunnel_env](AppState& s) {
      return tunnel_teardown(s, tunnel_env);
    };
  }
  if (!env_.start) {
    // A coroutine of its own: start_tunnel keeps a reference to the settings, which must live
    // in this frame until the start is over.
    env_.start = [tunnel_env = env_.tunnel_env](
                     AppState& s, TunnelConfig last,
                     AppSettings settings) -> asio::awaitable<Result<void>> {
      co_return co_await start_tunnel(s, std::move(last), settings, tunnel_env);
    };
  }
  if (!env_.load_settings) env_.load_settings = [] { return AppSettings{}; };
}

void Watchdog::log(std::string_view line) const {
  log_line_to(env_.log, line);
}

bool Watchdog::at_cap(Instant now) const {
  return restarts_in_window_ >= config_.restarts_per_window &&
         now - window_start_ <= config_.restart_window;
}

bool Watchdog::restarts_at_once(Instant now) const {
  if (rearm_pending()) return true;
  if (gave_up_ || control_rejected()) return false;
  if (now - window_start_ <= config_.restart_window &&
      restarts_in_window_ >= config_.restarts_per_window) {
    return false;
  }
  if (last_restart_ && !config_.backoff.empty()) {
    const std::size_t position = static_cast<std::size_t>(
        std::min<std::uint64_t>(backoff_step_, config_.backoff.size() - 1));
    if (now - *last_restart_ < config_.backoff[position]) return false;
  }
  return true;
}

asio::awaitable<void> Watchdog::evaluate(Instant now) {
  if (rearm_.exchange(false, std::memory_order_acq_rel)) {
    // The user connected by hand: what came before says nothing about this run.
    wedged_count_ = 0;
    backoff_step_ = 0;
    last_restart_.reset();
    gave_up_ = false;
    restarts_in_window_ = 0;
    window_start_ = now;
    last_reason_.clear();
  }
  std::shared_ptr<RunningTunnel> tunnel;
  std::optional<bool> observed;
  if (env_.observe) {
    observed = co_await env_.observe(now);
  } else {
    auto guard = co_await state_.tunnel_lock.lock();
    tunnel = state_.tunnel;
  }
  // Taken after the look, which may itself have learnt why the tunnel is gone.
  if (!noted_reason_.empty()) last_reason_ = std::exchange(noted_reason_, std::string());
  const bool held = observed.has_value() || tunnel != nullptr;
  const bool wanted = state_.tunnel_wanted.load(std::memory_order_acquire);

  if (!wanted && !held) {
    // The user stopped it: forget the wedge history but keep the window's count.
    wedged_count_ = 0;
    backoff_step_ = 0;
    gave_up_ = false;
    last_reason_.clear();
    co_return;
  }
  if (gave_up_) co_return;
  // A start would only be refused again with the same credentials: the device has to join
  // again, and the start that follows clears the refusal.
  if (control_rejected()) {
    if (!rejection_logged_) {
      log("[tarnwick] watchdog: the coordination server rejected this device - no restart "
          "until it joins again");
      rejection_logged_ = true;
    }
    wedged_count_ = 0;
    co_return;
  }
  rejection_logged_ = false;

  if (!held) {
    log("[tarnwick] watchdog: tunnel is down but should still be running - treating as wedged");
    if (last_reason_.empty()) last_reason_.assign(kTunnelDownReason);
    wedged_count_ = config_.confirmations;
    co_await restart_if_due(now);
    co_return;
  }

  const bool healthy = observed ? *observed : co_await env_.assess(*tunnel, now);
  if (healthy) {
    if (last_restart_ && now - *last_restart_ >= config_.healthy_period && backoff_step_ > 0) {
      log("[tarnwick] watchdog: tunnel healthy since restart - resetting backoff");
      backoff_step_ = 0;
      last_restart_.reset();
    }
    wedged_count_ = 0;
    co_return;
  }

  ++wedged_count_;
  if (wedged_count_ < config_.confirmations) {
    log(fmt::format("[tarnwick] watchdog: tunnel looks wedged ({}/{}) - waiting for confirmation",
                    wedged_count_, config_.confirmations));
    co_return;
  }
  if (last_reason_.empty()) last_reason_.assign(kTunnelWedgedReason);
  co_await restart_if_due(now);
}

asio::awaitable<void> Watchdog::restart_if_due(Instant now) {
  // The cap before the back-off: a restart the cap refuses is refused at once, rather than
  // after a back-off of up to 5 minutes during which the tunnel seemed about to come back.
  if (now - window_start_ > config_.restart_window) {
    restarts_in_window_ = 0;
    window_start_ = now;
  }

  if (restarts_in_window_ >= config_.restarts_per_window) {
    log(fmt::format(
        "[tarnwick] watchdog: {} restarts without recovery - giving up until a manual reconnect",
        config_.restarts_per_window));
    gave_up_ = true;
    if (env_.restart_hook) env_.restart_hook({RestartOutcome::Kind::GaveUp, last_reason_});
    co_return;
  }

  if (last_restart_ && !config_.backoff.empty()) {
    const std::size_t position = static_cast<std::size_t>(
        std::min<std::uint64_t>(backoff_step_, config_.backoff.size() - 1));
    // Not yet: the wedge stays confirmed, so the next tick comes straight back here.
    if (now - *last_restart_ < config_.backoff[position]) co_return;
  }

  std::optional<TunnelConfig> config;
  {
    auto guard = co_await state_.last_config_lock.lock();
    config = state_.last_config;
  }
  if (!config) {
    log("[tarnwick] watchdog: tunnel wedged but no known config to restart with - skipping");
    wedged_count_ = 0;
    co_return;
  }

  log(fmt::format("[tarnwick] watchdog: restarting wedged tunnel (attempt {})", backoff_step_ + 1));
  co_await env_.teardown(state_);
  // Read afresh, so a changed settings file applies to the restarted tunnel.
  AppSettings settings = env_.load_settings();
  auto started = co_await env_.start(state_, std::move(*config), std::move(settings));
  if (started) {
    last_reason_.clear();
    log("[tarnwick] watchdog: tunnel restarted");
    if (env_.restart_hook) env_.restart_hook({RestartOutcome::Kind::Restarted, {}});
  } else {
    log(fmt::format("[tarnwick] watchdog: restart failed: {}", started.error()));
    last_reason_ = started.error();
    if (env_.restart_hook) env_.restart_hook({RestartOutcome::Kind::Failed, started.error()});
  }

  state_.restarts.fetch_add(1, std::memory_order_relaxed);
  ++restarts_in_window_;
  ++backoff_step_;
  last_restart_ = now;
  wedged_count_ = 0;
}

asio::awaitable<void> run_watchdog(AppState& state, WatchdogConfig config, WatchdogEnv env) {
  runtime::Clock& clock = env.clock ? *env.clock : runtime::system_clock();
  runtime::Interval ticks(clock, config.check_interval, runtime::MissedTicks::burst_missed);
  Watchdog watchdog(state, std::move(config), std::move(env), clock.now());
  co_await ticks.tick();  // due at once: the first evaluation comes a full interval later
  for (;;) {
    co_await ticks.tick();
    co_await watchdog.evaluate(clock.now());
  }
}

runtime::Task start_watchdog(const asio::any_io_executor& executor, AppState& state,
                             WatchdogEnv env) {
  return runtime::Task::spawn(executor, run_watchdog(state, WatchdogConfig{}, std::move(env)));
}

void notify_recovered(
    const std::function<AppSettings()>& load_settings,
    const std::function<void(std::string_view title, std::string_view body)>& show_notification) {
  const AppSettings settings = load_settings ? load_settings() : AppSettings{};
  if (settings.desktop_notifications && show_notification) {
    show_notification(kRecoveredTitle, kRecoveredBody);
  }
}

}  // namespace tarnwick_core::tunnel
