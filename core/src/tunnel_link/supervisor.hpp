// The program's supervision of its tunnel helper: the watchdog runs here, in the program,
// which outlives any one helper. It looks at the helper's run every check interval (the
// helper answers whether its run is healthy), and it acts at once when the helper ends
// without being asked: one line with how it ended and the last lines of its standard error,
// the overview says so, and a tunnel that is still wanted is started again in a new helper,
// counted in the watchdog's window and back-off like any other restart. A helper that ends
// while the tunnel is not wanted is still followed by a new one that undoes what it left.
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

// Starts the watchdog over the tunnel that `link`'s helpers run, as a task on `executor`; it
// never ends on its own. `link` must outlive it.
runtime::Task spawn_watchdog(const boost::asio::any_io_executor& executor, HelperLink& link,
                             SupervisorEnv env);

// Called after every restart attempt and when the watchdog gives up: a recovery clears what
// the overview said and shows the notification when the settings ask for it.
void watchdog_restart_hook(HelperLink& link, const SupervisorEnv& env,
                           const tunnel::RestartOutcome& outcome);

}  // namespace tarnwick_core::tunnel_link
