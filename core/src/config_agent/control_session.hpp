// One control session: a WebSocket connection to the coordination server from the connect to
// its end. It announces the device, then handles one thing at a time, whichever is ready
// first: a frame from the server (each push dispatched to completion), a tick of the posture,
// health or names interval, the results of a background run, or a message the data plane
// queued in the control outbox. While a push is applied the connection reads on below it (up
// to its read-ahead), so the server's pings and its close are answered; the frames read
// meanwhile wait their turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "config_agent/dispatch.hpp"
#include "config_agent/session_state.hpp"
#include "control_msg/client_msg.hpp"
#include "crypto/secret.hpp"
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "runtime/task.hpp"

namespace tarnwick_core {

// The queue of messages the data plane wants sent to the server.
using ControlOutboxQueue = runtime::BoundedQueue<ClientMsg>;
inline constexpr std::size_t kControlOutboxCapacity = 64;

// The agent's reader of the control outbox. It takes one message at a time off the queue and
// holds it until a session has taken it, so a message is never lost when a session ends
// while waiting, and messages queued between sessions go out with the next one, in order.
class OutboxReader {
 public:
  enum class Kind { message, closed };
  struct Item {
    Kind kind = Kind::message;
    ClientMsg message;
  };

  OutboxReader(const boost::asio::any_io_executor& executor,
               std::shared_ptr<ControlOutboxQueue> queue);
  OutboxReader(const OutboxReader&) = delete;
  OutboxReader& operator=(const OutboxReader&) = delete;
  ~OutboxReader();

  // A held message, or the news that the queue closed (repeated for every later call).
  std::optional<Item> try_take();
  // Called from any thread when something can be taken; replaced by each session.
  void set_notify(std::function<void()> notify);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  runtime::Task pump_;
};

// What a session is lent by its agent.
// The largest message the control channel takes: a peer list of 100,000 peers with routes
// fits (about 500 bytes a peer). A larger one is read off the wire, dropped with a line, and
// the connection stays up.
inline constexpr std::size_t kMaxControlMessage = 64 * 1024 * 1024;

struct ControlSessionInputs {
  std::string_view control_url;
  std::string_view device_token;
  std::string_view own_public_key_b64;
  const crypto::SecretBytes<32>& private_key;
  const std::optional<boost::asio::ip::udp::endpoint>& public_endpoint;
  PushHandlers& handlers;
  AppliedPeerKeys& applied_peer_keys;
  OutboxReader& outbox;
  runtime::Clock& clock;
  const LogSink& log;
  std::chrono::milliseconds connect_step_deadline;
  std::size_t max_message_size;
};

// Runs one session to its end. Throws only operation_aborted, when its task is stopped.
boost::asio::awaitable<SessionOutcome> run_control_session(ControlSessionInputs& inputs);

// The silence-limit text, with the limit in seconds.
std::string silence_limit_text(unsigned seconds);

}  // namespace tarnwick_core
