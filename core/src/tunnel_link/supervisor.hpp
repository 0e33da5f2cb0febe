// The program's supervision of its tunnel helper: the watchdog runs here, in the program,
// which outlives any one helper. It looks at the helper's run every check interval (the
// helper answers whether its run is healthy), and it acts at once when the helper ends
// without being asked: one line with how it ended and the last lines of its standard error,
// the overview says so, and a tunnel that is still wanted is started again in a new helper,
// counted in the watchdog's window and back-off like any other restart. Every helper that
// ends so is followed at once by a clean-up helper that undoes what it left, wanted or not,
// before any restart waits out its back-off: nothing of a dead helper stays on the host while
// the overview says "Reconnecting…". (A restart due at once needs none: its own helper undoes
// what the dead one left before it starts the tunnel.) A clean-up helper that ends before it is
// done is followed by another, three in a row at most. When the watchdog gives up, the overview and
// a notification say why, the tunnel is no longer wanted, and nothing of it stays on the
// host. A connect by hand re-arms the watchdog.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "config/app_settings.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "tunnel/watchdog.hpp"
#include "tunnel_link/helper_link.hpp"

namespace tarnwick_core::tunnel_link {

struct SupervisorEnv {
  runtime::Clock* clock = nullptr;  // the system clock when null
  tunnel::WatchdogConfig config;    // the watchdog's limits and back-off
  // The saved settings as they are now, or the defaults: a restart starts with them.
  std::function<AppSettings()> load_settings;
  // The desktop notification of a recovery.
  std::function<void(std::string_view title, std::string_view body)> show_notification;
  // Where its lines go; the process log when empty.
  std::function<void(std::string_view)> log;
};

// The line that reports a helper's end, and what the overview says meanwhile.
std::string helper_end_line(const HelperEnd& end, bool restarting);
std::string helper_end_failure(const HelperEnd& end, bool restarting);

// What the overview and the notification say once the watchdog gave up: "Stopped
// reconnecting after 5 restarts in 30 minutes: REASON. Turn the tunnel on to try again."
std::string gave_up_text(const tunnel::WatchdogConfig& config, std::string_view reason);
inline constexpr std::string_view kGaveUpTitle = "Tarnwick stopped reconnecting";
// The notification of a give-up, when the user has desktop notifications on.
void notify_gave_up(const std::function<AppSettings()>& load_settings,
                    const std::function<void(std::string_view, std::string_view)>& show,
                    std::string_view text);

// Starts the watchdog over the tunnel that `link`'s helpers run, as a task on `executor`; it
// never ends on its own. `link` must outlive it.
runtime::Task spawn_watchdog(const boost::asio::any_io_executor& executor, HelperLink& link,
                             SupervisorEnv env);

// Called after every restart attempt and when the watchdog gives up: a recovery clears what
// the overview said and shows the notification when the settings ask for it.
void watchdog_restart_hook(HelperLink& link, const SupervisorEnv& env,
                           const tunnel::RestartOutcome& outcome);

}  // namespace tarnwick_core::tunnel_link
