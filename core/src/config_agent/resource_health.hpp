// Health of the resources this device routes for the mesh: every listed resource is probed
// (a TCP connect when the check names a port, one ping otherwise) and only changes of a
// smoothed state are reported. A single failure is ignored; a resource that was down needs
// three good runs in a row to count as up again.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config_agent/dispatch.hpp"
#include "config_agent/push_records.hpp"
#include "config_agent/session_state.hpp"
#include "util/result.hpp"

namespace tarnwick_core {

// True when the resource answers: the address must be dotted IPv4 (anything else is never
// reachable and sends nothing); with a port a TCP connection within 3 s, without one a ping
// reply within its 2 s wait. Never fails.
// A ping waits on the network, so it runs on a thread of its own (run_on_own_thread).
boost::asio::awaitable<bool> probe_resource(Check check);

// One run: every check probed at once, the results in the order of `checks` handed to the
// session (dropped when it has gone).
boost::asio::awaitable<void> check_resource_health(std::vector<Check> checks,
                                                   ResultSender<HealthRun> results);

// Starts a run over a copy of `checks` on `executor`; false without starting one when the
// list is empty.
bool spawn_health_checks(const boost::asio::any_io_executor& executor,
                         const std::vector<Check>& checks, ResultSender<HealthRun> results);

// Takes one run's results into the session state and reports each change of state (logged,
// and sent as resource_health). A failed send is the error; the rest of the run is dropped.
boost::asio::awaitable<Result<void>> report_health(
    const HealthRun& run, ControlSessionState& state, MessageSender& sender,
    const std::function<void(std::string_view)>& log);

}  // namespace tarnwick_core
