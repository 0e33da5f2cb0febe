// The watchdog: one task per process that looks at the running tunnel every 30 s while the
// user wants it up, and restarts it (teardown, then a start with the configuration of the
// last successful start) when it has wedged: an essential task ended, every peer that ever
// completed a handshake stopped completing them, or the tunnel is gone while still wanted.
//
// It waits for a second wedged observation before acting, spaces restarts by a growing
// back-off, allows five restarts per 30-minute window and then gives up until the user
// connects again by hand: that connect re-arms it, the window's count included. While the
// coordination server refuses the device's credentials it restarts nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/app_settings.hpp"
#include "config/tunnel_config.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "tunnel/app_state.hpp"
#include "tunnel/running_tunnel.hpp"
#include "tunnel/start.hpp"
#include "util/result.hpp"

namespace tarnwick_core::tunnel {

struct WatchdogConfig {
  runtime::Duration check_interval = std::chrono::seconds(30);
  runtime::Duration restart_window = std::chrono::seconds(1800);
  runtime::Duration healthy_period = std::chrono::seconds(60);
  std::vector<runtime::Duration> backoff = {std::chrono::seconds(5), std::chrono::seconds(15),
                                            std::chrono::seconds(60), std::chrono::seconds(180),
                                            std::chrono::seconds(300)};
  std::uint32_t confirmations = 2;
  std::uint32_t restarts_per_window = 5;
};

// A handshake younger than this is fresh; a tunnel younger than this is never judged by
// its handshakes.
inline constexpr runtime::Duration kHandshakeFreshness = std::chrono::seconds(180);

struct RestartOutcome {
  enum class Kind { Restarted, Failed, GaveUp };
  Kind kind = Kind::Restarted;
  // For Failed the start's error text; for GaveUp the last reason the tunnel was restarted
  // for (or its last restart's failure).
  std::string error;
};

// The reasons the watchdog gives itself when nobody told it better.
inline constexpr std::string_view kTunnelDownReason = "the tunnel went down";
inline constexpr std::string_view kTunnelWedgedReason = "the tunnel stopped carrying traffic";

// The verdict on what the health test gathered: `handshake_ages` holds, per peer in the
// map's order, the time since its last completed handshake (none when it has none).
bool tunnel_looks_healthy(bool tasks_alive, runtime::Duration age,
                          const std::vector<std::optional<runtime::Duration>>& handshake_ages);

// Gathers the above from the running tunnel and judges it.
boost::asio::awaitable<bool> assess_tunnel(RunningTunnel& tunnel, runtime::Instant now);

// What the watchdog reaches besides the application state.
struct WatchdogEnv {
  runtime::Clock* clock = nullptr;  // the system clock when null
  TunnelEnv tunnel_env;             // for the restart's teardown and start
  // The saved settings, or the defaults when they cannot be read.
  std::function<AppSettings()> load_settings;
  // Called after every restart attempt and when the watchdog gives up.
  std::function<void(const RestartOutcome&)> restart_hook;
  // Where its lines go; the process log when empty.
  std::function<void(std::string_view)> log;
  // The health test and the restart's two halves; the real ones when empty (tests replace
  // them).
  std::function<boost::asio::awaitable<bool>(RunningTunnel&, runtime::Instant)> assess;
  std::function<boost::asio::awaitable<void>(AppState&)> teardown;
  std::function<boost::asio::awaitable<Result<void>>(AppState&, TunnelConfig, AppSettings)> start;
  // For a run that is not the state's own (the desktop program watches the run its helper
  // holds): whether a run is held and, if so, whether it looks healthy; none when none is
  // held. It then stands for the tunnel slot and the health test.
  std::function<boost::asio::awaitable<std::optional<bool>>(runtime::Instant)> observe;
};

// The watchdog's private state and one evaluation of it; run_watchdog calls evaluate on
// every tick.
class Watchdog {
 public:
  Watchdog(AppState& state, WatchdogConfig config, WatchdogEnv env, runtime::Instant now);

  boost::asio::awaitable<void> evaluate(runtime::Instant now);
  // Why the tunnel is down, better than the watchdog can tell (the helper that held it ended,
  // and how), for the next evaluation.
  void note_reason(std::string why) { noted_reason_ = std::move(why); }

  // A connect by hand: the next evaluation starts afresh, as if nothing had been restarted in
  // this window (no give-up, no back-off, no count). Safe from any thread; whichever comes
  // first, a tick or the end of a helper, sees it.
  void rearm() { rearm_.store(true, std::memory_order_release); }
  bool rearm_pending() const { return rearm_.load(std::memory_order_acquire); }

  // Whether a restart now would be refused by the cap.
  bool at_cap(runtime::Instant now) const;
  // Whether a tunnel found down now would be started again at once: a connect by hand came,
  // or nothing is in the way (no give-up, no refusal by the server, neither the cap nor the
  // back-off).
  bool restarts_at_once(runtime::Instant now) const;
  // When the window that counts restarts ends.
  runtime::Instant window_end() const { return window_start_ + config_.restart_window; }
  const WatchdogConfig& config() const { return config_; }

  std::uint32_t wedged_count() const { return wedged_count_; }
  std::uint64_t backoff_step() const { return backoff_step_; }
  std::uint32_t restarts_in_window() const { return restarts_in_window_; }
  bool gave_up() const { return gave_up_; }

 private:
  void log(std::string_view line) const;
  // Steps from the back-off check on, for a confirmed wedge.
  boost::asio::awaitable<void> restart_if_due(runtime::Instant now);

  AppState& state_;
  WatchdogConfig config_;
  WatchdogEnv env_;
  std::uint32_t wedged_count_ = 0;
  std::uint32_t restarts_in_window_ = 0;
  runtime::Instant window_start_;
  std::uint64_t backoff_step_ = 0;
  std::optional<runtime::Instant> last_restart_;
  bool gave_up_ = false;
  bool rejection_logged_ = false;
  // Why the tunnel was last found down or wedged, or its last restart failed; cleared by a
  // restart that worked.
  std::string last_reason_;
  std::string noted_reason_;
  std::atomic<bool> rearm_ = false;
};

// The loop: the first evaluation comes one check interval after the start; ticks that fell
// due during a long evaluation are delivered back to back afterwards. Never ends on its own.
boost::asio::awaitable<void> run_watchdog(AppState& state, WatchdogConfig config, WatchdogEnv env);

// Starts run_watchdog with the standard configuration as a task on `executor`.
runtime::Task start_watchdog(const boost::asio::any_io_executor& executor, AppState& state,
                             WatchdogEnv env);

// The recovery notification, when the user has desktop notifications on.
inline constexpr std::string_view kRecoveredTitle = "Tarnwick recovered a stuck connection";
inline constexpr std::string_view kRecoveredBody =
    "The mesh tunnel had wedged and has been automatically restarted.";
void notify_recovered(
    const std::function<AppSettings()>& load_settings,
    const std::function<void(std::string_view title, std::string_view body)>& show_notification);

}  // namespace tarnwick_core::tunnel
