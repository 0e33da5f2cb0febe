#include "config_agent/control_session.hpp"

#include <array>
#include <chrono>
#include <random>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/log.hpp"
#include "config_agent/control_status.hpp"
#include "config_agent/server_push.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/interval.hpp"
#include "runtime/io_thread.hpp"
#include "runtime/wakeup.hpp"
#include "tls/tls_config.hpp"
#include "tls/websocket.hpp"
#include "util/ip_network.hpp"

namespace tarnwick_core {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::detail::Wakeup;

namespace {

constexpr auto kSilenceLimit = 30s;
constexpr auto kPosturePeriod = 30s;
constexpr auto kHealthPeriod = 15s;
constexpr auto kNamesPeriod = 60s;

// A push this large is read on a thread of its own: the peer list of ten thousand peers holds
// a parser for about 10 ms, which the runtime's threads (the data plane, the pings of this
// connection) should not wait for. A smaller one is read at once; the hand-over would cost
// more than the reading.
constexpr std::size_t kParseAsideFrom = 64 * 1024;

// One thread that only reads pushes, for every session of the process: a push read there is
// awaited before the next one is looked at, so one thread keeps up and the order stays.
runtime::BlockingPool& push_reader() {
  static runtime::BlockingPool pool(1);
  return pool;
}

// The thread of every control connection's socket: reading, TLS and the answers to the
// server's pings happen there. On a runtime thread a large push arrives as some 150 TLS
// records, each read in a turn of its own behind everything else that is ready, and a ping
// behind it waits for all of those turns.
asio::any_io_executor connection_thread() {
  static runtime::IoThread thread;
  return thread.executor();
}

asio::awaitable<Result<ServerPush>> read_push(std::string text) {
  if (text.size() < kParseAsideFrom) co_return read_server_push(text);
  auto read = [text = std::move(text)] { return read_server_push(text); };
  co_return co_await push_reader().run(std::move(read));
}

}  // namespace

std::string silence_limit_text(unsigned seconds) {
  return fmt::format(
      "no word from the coordination server for {}s, not even a keepalive - treating the "
      "control channel as dead",
      seconds);
}

// ---- Outbox reader

struct OutboxReader::Shared {
  explicit Shared(const asio::any_io_executor& executor) : taken(executor) {}
  std::mutex mutex;
  std::optional<ClientMsg> held;  // under `mutex`
  bool closed = false;            // under `mutex`
  std::function<void()> notify;   // under `mutex`
  Wakeup taken;

  void ring() {
    std::function<void()> n;
    {
      std::lock_guard lock(mutex);
      n = notify;
    }
    if (n) n();
  }
};

namespace {

asio::awaitable<void> pump_outbox(std::shared_ptr<OutboxReader::Shared> shared,
                                  std::shared_ptr<ControlOutboxQueue> queue) {
  for (;;) {
    std::optional<ClientMsg> item = co_await queue->pop();
    {
      std::lock_guard lock(shared->mutex);
      if (item) {
        shared->held = std::move(item);
      } else {
        shared->closed = true;
      }
    }
    shared->ring();
    if (!item) co_return;
    if (!co_await shared->taken.wait()) co_return;
  }
}

}  // namespace

OutboxReader::OutboxReader(const asio::any_io_executor& executor,
                           std::shared_ptr<ControlOutboxQueue> queue)
    : shared_(std::make_shared<Shared>(executor)),
      pump_(runtime::Task::spawn(executor, pump_outbox(shared_, std::move(queue)))) {}

OutboxReader::~OutboxReader() {
  pump_.abort();
}

std::optional<OutboxReader::Item> OutboxReader::try_take() {
  std::optional<Item> item;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->held) {
      item.emplace(Item{Kind::message, std::move(*shared_->held)});
      shared_->held.reset();
    } else if (shared_->closed) {
      return Item{Kind::closed, {}};
    } else {
      return std::nullopt;
    }
  }
  shared_->taken.fire();
  return item;
}

void OutboxReader::set_notify(std::function<void()> notify) {
  std::lock_guard lock(shared_->mutex);
  shared_->notify = std::move(notify);
}

// ---- The session

namespace {

class SocketSender final : public MessageSender {
 public:
  explicit SocketSender(tls::WebSocket& socket) : socket_(socket) {}
  asio::awaitable<Result<void>> send(const ClientMsg& message) override {
    std::string text = serialize_client_msg(message);
    co_return co_await socket_.send_text(std::move(text));
  }

 private:
  tls::WebSocket& socket_;
};

bool valid_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

std::optional<std::string> endpoint_text(const std::optional<asio::ip::udp::endpoint>& endpoint) {
  if (!endpoint) return std::nullopt;
  return socket_address_text(*endpoint);
}

// Rings the session's doorbell; safe to keep after the session has ended.
std::function<void()> ringer(const std::shared_ptr<Wakeup>& doorbell) {
  return [weak = std::weak_ptr<Wakeup>(doorbell)] {
    if (auto bell = weak.lock()) bell->fire();
  };
}

// Clears the outbox's notification when the session ends, however it ends.
struct NotifyGuard {
  OutboxReader& outbox;
  ~NotifyGuard() { outbox.set_notify({}); }
};

enum Source { frames, posture_tick, health_tick, names_tick, name_results, health_results, outbox };
constexpr int kSources = 7;

struct Loop {
  ControlSessionInputs& in;
  tls::WebSocket& socket;
  SocketSender sender;
  ControlSessionState state;
  runtime::Interval posture_interval;
  runtime::Interval health_interval;
  runtime::Interval names_interval;
  std::shared_ptr<ResultQueue<HealthRun>> health_queue;
  std::shared_ptr<ResultQueue<NameRun>> name_queue;

  Loop(ControlSessionInputs& inputs, tls::WebSocket& ws, const std::shared_ptr<Wakeup>& doorbell)
      : in(inputs),
        socket(ws),
        sender(ws),
        posture_interval(inputs.clock, kPosturePeriod),
        health_interval(inputs.clock, kHealthPeriod),
        names_interval(inputs.clock, kNamesPeriod),
        health_queue(std::make_shared<ResultQueue<HealthRun>>(ringer(doorbell))),
        name_queue(std::make_shared<ResultQueue<NameRun>>(ringer(doorbell))) {}

  bool due(const runtime::Interval& interval) const {
    return interval.next_due() <= in.clock.now();
  }

  // The instant the silence limit runs out, once the server has pinged.
  std::optional<runtime::Instant> silence_deadline() const {
    if (!socket.ping_seen()) return std::nullopt;
    return socket.quiet_since() + kSilenceLimit;
  }

  runtime::Instant next_deadline() const {
    runtime::Instant next = std::min(
        {posture_interval.next_due(), health_interval.next_due(), names_interval.next_due()});
    if (auto silence = silence_deadline()) next = std::min(next, *silence);
    return next;
  }

  DispatchContext dispatch_context() {
    return DispatchContext{in.handlers,
                           in.applied_peer_keys,
                           in.own_public_key_b64,
                           in.private_key,
                           state,
                           sender,
                           ResultSender<HealthRun>(health_queue),
                           ResultSender<NameRun>(name_queue),
                           in.log};
  }

  // Handles `source` when it is ready. Nothing when it was not ready; otherwise whether the
  // handling ended the session.
  using Handled = std::optional<std::optional<SessionOutcome>>;
  // Handled, and the session goes on. Spelled out: `Handled(std::nullopt)` would be the
  // outer empty value, "nothing was ready", and the loop would then wait although the
  // source may hold more.
  static inline const Handled kGoOn{std::in_place};

  asio::awaitable<Handled> try_source(int source) {
    switch (source) {
      case frames:
        co_return co_await try_frames();
      case posture_tick: {
        if (!due(posture_interval)) co_return std::nullopt;
        co_await posture_interval.tick();
        auto checked = co_await in.handlers.run_posture_check(state.posture_processes,
                                                              state.last_posture_report, sender);
        if (!checked) co_return Handled(SessionOutcome::failed(checked.error()));
        co_return kGoOn;
      }
      case health_tick:
        if (!due(health_interval)) co_return std::nullopt;
        co_await health_interval.tick();
        if (!state.health_in_flight) {
          state.health_in_flight = in.handlers.spawn_health_checks(
              state.health_checks, ResultSender<HealthRun>(health_queue));
        }
        co_return kGoOn;
      case names_tick:
        if (!due(names_interval)) co_return std::nullopt;
        co_await names_interval.tick();
        if (!state.names_in_flight) {
          state.names_in_flight = in.handlers.spawn_resource_dns(state.resource_names,
                                                                 ResultSender<NameRun>(name_queue));
        }
        co_return kGoOn;
      case name_results: {
        auto run = name_queue->queue.try_pop();
        if (!run) co_return std::nullopt;
        state.names_in_flight = false;
        auto reported = co_await in.handlers.report_addresses(*run, state, sender);
        if (!reported) co_return Handled(SessionOutcome::failed(reported.error()));
        co_return kGoOn;
      }
      case health_results: {
        auto run = health_queue->queue.try_pop();
        if (!run) co_return std::nullopt;
        state.health_in_flight = false;
        auto reported = co_await in.handlers.report_health(*run, state, sender);
        if (!reported) co_return Handled(SessionOutcome::failed(reported.error()));
        co_return kGoOn;
      }
      case outbox: {
        auto item = in.outbox.try_take();
        if (!item) co_return std::nullopt;
        if (item->kind == OutboxReader::Kind::closed) {
          co_return Handled(SessionOutcome::reconnect());
        }
        auto sent = co_await sender.send(item->message);
        if (!sent) co_return Handled(SessionOutcome::failed(sent.error()));
        co_return kGoOn;
      }
    }
    co_return std::nullopt;
  }

  asio::awaitable<Handled> try_frames() {
    auto incoming = socket.try_take();
    if (!incoming) {
      const auto silence = silence_deadline();
      if (silence && in.clock.now() >= *silence) {
        co_return Handled(SessionOutcome::failed(
            silence_limit_text(static_cast<unsigned>(kSilenceLimit.count()))));
      }
      co_return std::nullopt;
    }
    switch (incoming->kind) {
      case tls::Incoming::Kind::end:
        co_return Handled(SessionOutcome::reconnect());
      case tls::Incoming::Kind::error:
        co_return Handled(SessionOutcome::failed(std::move(incoming->text)));
      case tls::Incoming::Kind::text:
        break;
      case tls::Incoming::Kind::binary:
      case tls::Incoming::Kind::ping:
      case tls::Incoming::Kind::pong:
        // Never handed over on this connection: it asks for text messages only.
        co_return kGoOn;
    }
    auto reading = read_push(std::move(incoming->text));
    auto push = co_await std::move(reading);
    if (!push) {
      in.log(fmt::format("[tarnwick] failed to parse server push: {}", outside_text(push.error())));
      co_return kGoOn;
    }
    DispatchContext context = dispatch_context();
    co_return Handled(co_await dispatch_push(std::move(*push), context));
  }
};

asio::awaitable<void> wait_for_news(const std::shared_ptr<Wakeup>& doorbell, runtime::Clock& clock,
                                    runtime::Instant deadline) {
  using namespace asio::experimental::awaitable_operators;
  // Named operands: g++ 12 mishandles temporaries inside a co_await expression.
  auto rung = doorbell->wait();
  auto timer = clock.sleep_until(deadline);
  auto either = std::move(rung) || std::move(timer);
  co_await std::move(either);
}

// The connection, or the outcome that ends the session before there is one.
using Connected = std::variant<std::unique_ptr<tls::WebSocket>, SessionOutcome>;

asio::awaitable<Connected> connect(ControlSessionInputs& in, std::shared_ptr<Wakeup> doorbell) {
  auto target = tls::parse_websocket_url(in.control_url);
  if (!target) co_return SessionOutcome::failed(target.error());
  if (!valid_header_value(in.device_token)) {
    co_return SessionOutcome::failed("the device token is not a valid HTTP header value");
  }
  auto tls_config = tls::build_tls_client_config();
  if (!tls_config) {
    co_return SessionOutcome::failed("could not build the TLS configuration for this connection");
  }
  tls::ConnectRequest request;
  request.target = std::move(*target);
  request.authorization = fmt::format("Bearer {}", in.device_token);
  request.tls = std::move(*tls_config);
  request.clock = &in.clock;
  request.on_activity = ringer(doorbell);
  request.step_deadline = in.connect_step_deadline;
  request.max_message_size = in.max_message_size;
  request.executor = connection_thread();
  request.on_oversized = [log = in.log, limit = in.max_message_size](std::size_t size) {
    log_line_to(log,
                fmt::format("[tarnwick] control channel: dropped a message of {} bytes from the "
                            "coordination server, larger than the limit of {} bytes",
                            size, limit));
  };
  tls::ConnectResult connected = co_await tls::connect_websocket(std::move(request));
  if (auto* failure = std::get_if<tls::ConnectFailure>(&connected)) {
    if (failure->http_status == 401 || failure->http_status == 403) {
      in.log(fmt::format(
          "[tarnwick] the coordination server rejected this device's credentials ({} {}) - "
          "stopping the control channel. Re-enroll to rejoin",
          failure->http_status, failure->reason));
      set_control_rejected();
      co_return SessionOutcome::stop();
    }
    co_return SessionOutcome::failed(std::move(failure->message));
  }
  co_return std::move(std::get<std::unique_ptr<tls::WebSocket>>(connected));
}

// Announces the device; a connection that broke shows at the first read or the next send.
asio::awaitable<void> announce(ControlSessionInputs& in, tls::WebSocket& socket) {
  SocketSender announcer(socket);
  const ClientMsg report = client::ReportEndpoint{endpoint_text(in.public_endpoint)};
  (void)co_await announcer.send(report);
  const ClientMsg hello = hello_message();
  (void)co_await announcer.send(hello);
}

asio::awaitable<SessionOutcome> run_loop(ControlSessionInputs& in, tls::WebSocket& socket,
                                         std::shared_ptr<Wakeup> doorbell) {
  in.outbox.set_notify(ringer(doorbell));
  NotifyGuard clear_notify{in.outbox};
  Loop loop(in, socket, doorbell);
  std::minstd_rand random(std::random_device{}());
  for (;;) {
    const int start = static_cast<int>(random() % kSources);
    bool handled = false;
    for (int k = 0; k < kSources && !handled; ++k) {
      auto result = co_await loop.try_source((start + k) % kSources);
      if (!result) continue;
      if (*result) co_return std::move(**result);
      handled = true;
    }
    if (!handled) co_await wait_for_news(doorbell, in.clock, loop.next_deadline());
  }
}

}  // namespace

asio::awaitable<SessionOutcome> run_control_session(ControlSessionInputs& in) {
  auto doorbell = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
  Connected connected = co_await connect(in, doorbell);
  if (auto* outcome = std::get_if<SessionOutcome>(&connected)) co_return std::move(*outcome);
  tls::WebSocket& socket = *std::get<std::unique_ptr<tls::WebSocket>>(connected);
  set_control_connected();
  co_await announce(in, socket);
  co_return co_await run_loop(in, socket, doorbell);
}

}  // namespace tarnwick_core
