/*
 * Runs control sessions back to back until one ends for good or the stop signal fires, waiting
 * longer after each short attempt. start_config_agent spawns run_agent_task, which awaits
 * run_config_agent and then tells the handlers that the agent has ended, even after an abort. The
 * sessions share one set of inputs, so applied peer keys and a waiting outbox message carry over
 * from one connection to the next.
 */
#include "config_agent/control_loop.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/log.hpp"
#include "config_agent/control_status.hpp"
#include "util/url_text.hpp"

namespace tarnwick_core {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr runtime::Duration kFirstBackoff = 1s;
constexpr runtime::Duration kMaxBackoff = 30s;
constexpr auto kLongAttempt = 60s;

}  // namespace

std::string control_url(std::string_view server_url, std::uint16_t listen_port) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  std::string_view scheme = "ws";
  std::string_view rest = server_url;
  if (rest.starts_with("https://")) {
    scheme = "wss";
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  }
  return fmt::format("{}://{}/ws?listen_port={}", scheme, rest, listen_port);
}

asio::awaitable<void> run_config_agent(ConfigAgentInputs inputs, ConfigAgentEnv env) {
  using namespace asio::experimental::awaitable_operators;
  runtime::Clock& clock = env.clock ? *env.clock : runtime::system_clock();
  const LogSink log = env.log ? env.log : LogSink([](std::string_view line) { log_line(line); });
  runtime::StopSignal& stop = *inputs.agent_stop;

  const std::string url = control_url(inputs.server_url, inputs.listen_port);
  // The failures name the server as the person entered it, without any credentials in it.
  const std::string shown_server = url_without_userinfo(inputs.server_url);
  // Declared outside the loop because it must outlive a single session, as must the outbox reader:
  // a message it already holds when a connection drops is still there for the next session.
  AppliedPeerKeys applied_peer_keys;
  OutboxReader outbox(co_await asio::this_coro::executor, inputs.control_outbox);
  runtime::Duration backoff = kFirstBackoff;

  set_control_connected();
  set_control_error(std::nullopt);

  ControlSessionInputs session_inputs{url,
                                      inputs.device_token,
                                      inputs.own_public_key_b64,
                                      inputs.private_key,
                                      inputs.public_endpoint,
                                      *inputs.handlers,
                                      applied_peer_keys,
                                      outbox,
                                      clock,
                                      log,
                                      env.connect_step_deadline,
                                      env.max_message_size};
  for (;;) {
    const runtime::Instant started = clock.now();
    // Named operands: g++ 12 mishandles temporaries inside a co_await expression.
    auto session = run_control_session(session_inputs);
    auto stopped = stop.wait();
    // Whichever side finishes first cancels the other. Index 1 means the stop signal won, and it
    // has to be ruled out before the outcome at index 0 is read.
    auto race = std::move(session) || std::move(stopped);
    auto first = co_await std::move(race);
    if (first.index() == 1) co_return;
    const SessionOutcome outcome = std::get<0>(std::move(first));
    switch (outcome.kind) {
      // Leaves the control status alone, so the rejected state a session sets on HTTP 401 or 403
      // stays visible.
      case SessionOutcome::Kind::stop:
        co_return;
      case SessionOutcome::Kind::reconnect:
        set_control_error(std::nullopt);
        break;
      case SessionOutcome::Kind::failed:
        log(fmt::format("[tarnwick] config agent disconnected: {} - server {}", outcome.error,
                        shown_server));
        set_control_error(outcome.error);
        break;
    }

    // The time includes connecting. The reset comes before the wait, so a drop after a long
    // session is retried after 1 s.
    if (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started) >= kLongAttempt) {
      backoff = kFirstBackoff;
    }
    // Short attempts wait 1, 2, 4, 8, 16 and then 30 s, as 32 is capped. Racing the stop signal
    // keeps a stop from waiting this out.
    auto wait = clock.sleep_for(backoff);
    auto stopped_waiting = stop.wait();
    auto wait_race = std::move(wait) || std::move(stopped_waiting);
    if ((co_await std::move(wait_race)).index() == 1) co_return;
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

namespace {

// The agent's task: the loop, then agent_ended however the loop ended. An abort is carried
// out after agent_ended, so the task still ends as aborted.
asio::awaitable<void> run_agent_task(ConfigAgentInputs inputs, ConfigAgentEnv env) {
  // Copied before the inputs are moved into the loop, since agent_ended needs it afterwards.
  const std::shared_ptr<PushHandlers> handlers = inputs.handlers;
  std::exception_ptr ended_by;
  try {
    co_await run_config_agent(std::move(inputs), std::move(env));
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch block.
    ended_by = std::current_exception();
  }
  // After an abort the coroutine still counts as cancelled, and the next co_await would throw
  // before agent_ended could run.
  co_await asio::this_coro::reset_cancellation_state();
  co_await handlers->agent_ended();
  if (ended_by) std::rethrow_exception(ended_by);
}

}  // namespace

ConfigAgentHandle start_config_agent(const asio::any_io_executor& executor,
                                     ConfigAgentInputs inputs, ConfigAgentEnv env) {
  ConfigAgentHandle handle;
  // Must be copied before the next line moves the inputs away; handle and task then share one
  // signal.
  handle.agent_stop = inputs.agent_stop;
  handle.task = runtime::Task::spawn(executor, run_agent_task(std::move(inputs), std::move(env)));
  return handle;
}

}  // namespace tarnwick_core
