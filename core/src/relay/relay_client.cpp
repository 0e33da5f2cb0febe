#include "relay/relay_client.hpp"

#include <algorithm>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "config/log.hpp"
#include "crypto/sha256.hpp"
#include "dataplane/log_limiter.hpp"
#include "relay/relay_frame.hpp"
#include "runtime/task.hpp"
#include "runtime/wakeup.hpp"
#include "tls/tls_config.hpp"
#include "tls/websocket.hpp"
#include "util/url_text.hpp"

namespace tarnwick_core::relay {

namespace asio = boost::asio;
using dataplane::PeerTable;
using dataplane::RelayInboxItem;
using dataplane::RelayOutboxItem;
using runtime::detail::Wakeup;

namespace {

struct Log {
  const std::function<void(std::string_view)>& sink;
  void operator()(std::string_view line) const { log_line_to(sink, line); }
};

// How a connection ended: cleanly closed by the relay, or failed with a text.
struct CleanClose {};
struct Failure {
  std::string text;
};
using Ending = std::variant<CleanClose, Failure>;

// Takes datagrams off the outbox one at a time and holds each until the client takes it,
// ringing the client's doorbell. The client then waits on the doorbell alone for both the
// outbox and the relay, and a pop is never cancelled half-way with a datagram in hand.
class OutboxPump {
 public:
  OutboxPump(const asio::any_io_executor& executor, std::shared_ptr<PeerTable> table,
             std::shared_ptr<Wakeup> doorbell)
      : shared_(std::make_shared<Shared>(executor, std::move(doorbell))),
        task_(runtime::Task::spawn(executor, pump(shared_, std::move(table)))) {}
  ~OutboxPump() { task_.abort(); }
  OutboxPump(const OutboxPump&) = delete;
  OutboxPump& operator=(const OutboxPump&) = delete;

  // The next datagram, if one is there. Nothing ever again once the outbox is closed.
  std::optional<RelayOutboxItem> try_take() {
    std::optional<RelayOutboxItem> item;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->held) return std::nullopt;
      item.swap(shared_->held);
    }
    shared_->taken.fire();
    return item;
  }

 private:
  struct Shared {
    Shared(const asio::any_io_executor& executor, std::shared_ptr<Wakeup> bell)
        : doorbell(std::move(bell)), taken(executor) {}
    std::shared_ptr<Wakeup> doorbell;
    std::mutex mutex;
    std::optional<RelayOutboxItem> held;  // under `mutex`
    Wakeup taken;
  };

  static asio::awaitable<void> pump(std::shared_ptr<Shared> shared,
                                    std::shared_ptr<PeerTable> table) {
    for (;;) {
      std::optional<RelayOutboxItem> item = co_await table->relay_outbox.pop();
      if (!item) co_return;
      {
        std::lock_guard lock(shared->mutex);
        shared->held = std::move(item);
      }
      shared->doorbell->fire();
      if (!co_await shared->taken.wait()) co_return;
    }
  }

  std::shared_ptr<Shared> shared_;
  runtime::Task task_;
};

// Rings the doorbell; safe to keep after the client has gone.
std::function<void()> ringer(const std::shared_ptr<Wakeup>& doorbell) {
  return [weak = std::weak_ptr<Wakeup>(doorbell)] {
    if (auto bell = weak.lock()) bell->fire();
  };
}

asio::awaitable<void> wait_for(Wakeup& doorbell) {
  const bool rung = co_await doorbell.wait();
  if (!rung) runtime::detail::throw_cancelled();
  co_return;
}

asio::awaitable<tls::Incoming> next_message(tls::WebSocket& socket, Wakeup& doorbell) {
  for (;;) {
    if (auto incoming = socket.try_take()) co_return std::move(*incoming);
    co_await wait_for(doorbell);
  }
}

std::span<const std::uint8_t> bytes_of(const std::string& payload) {
  return {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()};
}

// What arrived instead of the answer to the hello, for the failure text.
std::string describe(const tls::Incoming& incoming) {
  using Kind = tls::Incoming::Kind;
  switch (incoming.kind) {
    case Kind::end:
      return "nothing, the stream ended";
    case Kind::error:
      return fmt::format("an error: {}", incoming.text);
    case Kind::text:
      return fmt::format("a text message {:?}",
                         std::string_view(incoming.text).substr(0, kOutsideTextLimit));
    case Kind::ping:
      return "a ping";
    case Kind::pong:
      return "a pong";
    case Kind::binary:
      break;
  }
  return "a binary message";
}

// A URL parser's error names the URL it was given; the logged form goes without credentials.
std::string without_url(std::string text, const std::string& url, const std::string& shown) {
  for (auto at = text.find(url); !url.empty() && at != std::string::npos;
       at = text.find(url, at + shown.size())) {
    text.replace(at, url.size(), shown);
  }
  return text;
}

// Frames larger than any valid one are dropped as they arrive; the line that says so is
// written at most once a minute, with the number held back since.
class OversizedLog {
 public:
  OversizedLog(runtime::Clock& clock, std::function<void(std::string_view)> sink)
      : clock_(clock), sink_(std::move(sink)) {}

  void note(std::size_t size) {
    std::uint64_t held_back = 0;
    {
      std::lock_guard lock(mutex_);
      const runtime::Instant now = clock_.now();
      if (last_ && now - *last_ < dataplane::kLogLimitWindow) {
        ++suppressed_;
        return;
      }
      last_ = now;
      held_back = std::exchange(suppressed_, 0);
    }
    log_line_to(sink_, fmt::format("[tarnwick] relay: dropped a frame of {} bytes, larger than "
                                   "any valid frame{}",
                                   size, dataplane::suppressed_suffix(held_back)));
  }

 private:
  runtime::Clock& clock_;
  const std::function<void(std::string_view)> sink_;
  std::mutex mutex_;
  std::optional<runtime::Instant> last_;  // under `mutex_`
  std::uint64_t suppressed_ = 0;          // under `mutex_`
};

class Client {
 public:
  Client(RelayClientInputs& in, runtime::Clock& clock, std::shared_ptr<Wakeup> doorbell,
         OutboxPump& outbox)
      : in_(in),
        table_(*in.table),
        clock_(clock),
        log_{in.log},
        doorbell_(std::move(doorbell)),
        outbox_(outbox),
        own_id_(crypto::sha256(in.own_public_key)),
        oversized_(std::make_shared<OversizedLog>(clock, in.log)),
        random_(std::random_device{}()) {}

  asio::awaitable<void> run() {
    runtime::Duration backoff = kInitialBackoff;
    for (;;) {
      std::optional<RelayGrant> grant = co_await in_.relay_grant->get();
      if (!grant) {
        co_await clock_.sleep_for(kGrantPollInterval);
        continue;
      }
      Ending ending = co_await connection(*grant);
      // Left at once however the connection ended, so that nobody reads the flag as a
      // working relay while the client waits to try again.
      table_.relay_connected.store(false);
      dataplane::wake_ice(table_);
      if (std::holds_alternative<CleanClose>(ending)) {
        log_("[tarnwick] relay: connection closed cleanly, reconnecting");
        backoff = kInitialBackoff;
        continue;
      }
      log_(fmt::format("[tarnwick] relay: {} (retrying in {}s)", std::get<Failure>(ending).text,
                       std::chrono::duration_cast<std::chrono::seconds>(backoff).count()));
      co_await clock_.sleep_for(backoff);
      backoff = std::min<runtime::Duration>(backoff * 2, kMaxBackoff);
    }
  }

 private:
  // One connection from its TLS configuration to its end; the socket goes with it.
  asio::awaitable<Ending> connection(const RelayGrant& grant) {
    auto tls_config = tls::build_tls_client_config();
    if (!tls_config) co_return Failure{"could not build the TLS configuration for this connection"};
    const std::string shown = url_without_userinfo(grant.url);
    auto target = tls::parse_websocket_url(grant.url);
    if (!target) {
      co_return Failure{fmt::format("could not connect to {}: {}", shown,
                                    without_url(target.error(), grant.url, shown))};
    }
    tls::ConnectRequest request;
    request.target = std::move(*target);
    request.tls = std::move(*tls_config);
    request.clock = &clock_;
    request.on_activity = ringer(doorbell_);
    request.every_kind = true;
    request.step_deadline = in_.connect_step_deadline;
    request.max_message_size = kMaxFrameSize;
    request.on_oversized = [oversized = oversized_](std::size_t size) { oversized->note(size); };
    tls::ConnectResult connected = co_await tls::connect_websocket(std::move(request));
    if (auto* failure = std::get_if<tls::ConnectFailure>(&connected)) {
      co_return Failure{fmt::format("could not connect to {}: {}", shown, failure->message)};
    }
    tls::WebSocket& socket = *std::get<std::unique_ptr<tls::WebSocket>>(connected);

    if (auto hello = co_await say_hello(socket, grant); !hello) co_return Failure{hello.error()};
    table_.relay_connected.store(true);
    dataplane::wake_ice(table_);
    log_(fmt::format("[tarnwick] relay: connected to {}", shown));
    co_return co_await carry(socket);
  }

  asio::awaitable<Result<void>> say_hello(tls::WebSocket& socket, const RelayGrant& grant) {
    std::string frame;
    encode_relay_frame(RelayHello{own_id_, grant.expires_at, grant.token}, frame);
    if (auto sent = co_await socket.send_binary(std::move(frame)); !sent) {
      co_return std::move(sent).take_error();
    }
    const tls::Incoming answer = co_await next_message(socket, *doorbell_);
    if (answer.kind != tls::Incoming::Kind::binary) {
      co_return fail("relay closed the connection during hello: {}", describe(answer));
    }
    const RelayReply reply = decode_relay_reply(bytes_of(answer.text));
    if (std::holds_alternative<ReplyAccepted>(reply)) co_return Result<void>{};
    if (const auto* rejected = std::get_if<ReplyRejected>(&reply)) {
      co_return fail("relay rejected this device: {}", outside_text(rejected->reason));
    }
    co_return fail("relay sent an unexpected reply to hello");
  }

  // The data loop. Each wake-up looks at the two sources in a random order, so neither can
  // starve the other.
  asio::awaitable<Ending> carry(tls::WebSocket& socket) {
    for (;;) {
      const bool outbox_first = (random_() & 1U) != 0;
      bool handled = false;
      for (int turn = 0; turn < 2 && !handled; ++turn) {
        if ((turn == 0) == outbox_first) {
          auto item = outbox_.try_take();
          if (!item) continue;
          handled = true;
          if (!co_await send_datagram(socket, *item)) co_return Failure{"relay send failed"};
        } else {
          auto incoming = socket.try_take();
          if (!incoming) continue;
          handled = true;
          if (auto ending = receive(*incoming)) co_return std::move(*ending);
        }
      }
      if (!handled) co_await wait_for(*doorbell_);
    }
  }

  asio::awaitable<bool> send_datagram(tls::WebSocket& socket, const RelayOutboxItem& item) {
    std::string frame;
    encode_relay_frame(RelayData{dataplane::relay_id(item.destination), item.datagram}, frame);
    const auto sent = co_await socket.send_binary(std::move(frame));
    co_return sent.ok();
  }

  // Handles one message of the data loop; what ends the connection, if it does.
  std::optional<Ending> receive(tls::Incoming& incoming) {
    using Kind = tls::Incoming::Kind;
    switch (incoming.kind) {
      case Kind::end:
        return CleanClose{};
      case Kind::error:
        return Failure{fmt::format("relay stream error: {}", incoming.text)};
      case Kind::binary:
        break;
      case Kind::text:
      case Kind::ping:
      case Kind::pong:
        return std::nullopt;
    }
    RelayReply reply = decode_relay_reply(bytes_of(incoming.text));
    auto* data = std::get_if<ReplyData>(&reply);
    if (data == nullptr) return std::nullopt;
    if (!table_.relay_inbox.try_push(RelayInboxItem{data->relay_id, std::move(data->datagram)})) {
      log_("[tarnwick] relay: inbound queue full, dropping a packet");
    }
    return std::nullopt;
  }

  RelayClientInputs& in_;
  PeerTable& table_;
  runtime::Clock& clock_;
  Log log_;
  std::shared_ptr<Wakeup> doorbell_;
  OutboxPump& outbox_;
  const dataplane::RelayId own_id_;
  std::shared_ptr<OversizedLog> oversized_;  // shared with the connection, which may outlive us
  std::minstd_rand random_;
};

}  // namespace

asio::awaitable<void> run_relay_client(RelayClientInputs inputs) {
  runtime::Clock& clock = inputs.clock ? *inputs.clock : runtime::system_clock();
  const auto executor = co_await asio::this_coro::executor;
  auto doorbell = std::make_shared<Wakeup>(executor);
  OutboxPump outbox(executor, inputs.table, doorbell);
  Client client(inputs, clock, doorbell, outbox);
  co_await client.run();
}

}  // namespace tarnwick_core::relay
