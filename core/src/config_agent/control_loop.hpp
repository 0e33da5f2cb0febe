// The config agent: the one long-lived task per running tunnel that keeps the device
// connected to its coordination server. It runs one control session after another with a
// growing wait between them, until it is stopped or a session ends for good (credentials
// refused, device revoked).
//
// The tunnel starts it with start_config_agent when its configuration holds a device token,
// and stops it with ConfigAgentHandle::stop (signal and abort, no waiting).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "config_agent/control_session.hpp"
#include "config_agent/dispatch.hpp"
#include "config_agent/session_state.hpp"
#include "crypto/secret.hpp"
#include "runtime/clock.hpp"
#include "runtime/stop_signal.hpp"
#include "runtime/task.hpp"
#include "tls/websocket.hpp"

namespace tarnwick_core {

// Handed over by tunnel start; the agent owns them for its whole life.
struct ConfigAgentInputs {
  std::string server_url;
  std::string device_token;
  std::string own_public_key_b64;
  crypto::SecretBytes<32> private_key;
  std::uint16_t listen_port = 0;  // 0 when the tunnel runs relay-only
  std::optional<boost::asio::ip::udp::endpoint> public_endpoint;
  // The running tunnel's side of the pushes. Never null.
  std::shared_ptr<PushHandlers> handlers;
  // The receiving end of the data plane's messages for the server. Never null.
  std::shared_ptr<ControlOutboxQueue> control_outbox;
  std::shared_ptr<runtime::StopSignal> agent_stop;  // never null
};

// What tests replace: the clock the waits and intervals run on, and the log.
struct ConfigAgentEnv {
  runtime::Clock* clock = nullptr;  // the system clock when null
  LogSink log;                      // log_line when empty
  // Each of name lookup, TCP connect, TLS handshake and WebSocket upgrade gets this long.
  std::chrono::milliseconds connect_step_deadline = tls::kConnectStepDeadline;
  std::size_t max_message_size = kMaxControlMessage;
};

// "{ws|wss}://{host and path}/ws?listen_port={port}" from the server's base address.
std::string control_url(std::string_view server_url, std::uint16_t listen_port);

// The task body. Ends when agent_stop fires or a session ends with stop.
boost::asio::awaitable<void> run_config_agent(ConfigAgentInputs inputs, ConfigAgentEnv env = {});

struct ConfigAgentHandle {
  runtime::Task task;
  std::shared_ptr<runtime::StopSignal> agent_stop;

  // Signals the agent and aborts its task without waiting for it.
  void stop() const {
    if (agent_stop) agent_stop->set();
    task.abort();
  }
};

ConfigAgentHandle start_config_agent(const boost::asio::any_io_executor& executor,
                                     ConfigAgentInputs inputs, ConfigAgentEnv env = {});

}  // namespace tarnwick_core
