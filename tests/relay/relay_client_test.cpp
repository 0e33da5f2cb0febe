// The relay client against the relay double on loopback, with a hand-stepped clock for its
// waits.
#include "relay/relay_client.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "crypto/sha256.hpp"
#include "dataplane/log_limiter.hpp"
#include "relay/relay_frame.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "support/coord_server.hpp"
#include "support/recording.hpp"
#include "support/relay_server.hpp"
#include "support/silent_listener.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick_core::relay {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using tarnwick_test::RelayServer;
using tarnwick_test::to_hex;
using Bytes = std::vector<std::uint8_t>;

using tarnwick_test::eventually;
using tarnwick_test::LogLines;
using tarnwick_test::RecordingClock;

crypto::X25519Key key_of(std::uint8_t seed) {
  crypto::X25519Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

RelayToken token_of(std::uint8_t value) {
  RelayToken token;
  token.fill(value);
  return token;
}

constexpr std::uint64_t kFarFuture = 4'000'000'000;

// One device: its key, its tables and its running client.
struct Device {
  std::string name;
  crypto::X25519Key key;
  RelayToken token;
  std::shared_ptr<dataplane::PeerTable> table = std::make_shared<dataplane::PeerTable>();
  std::shared_ptr<dataplane::RwCell<std::optional<RelayGrant>>> grant =
      std::make_shared<dataplane::RwCell<std::optional<RelayGrant>>>();
  std::shared_ptr<LogLines> logs = std::make_shared<LogLines>();
  runtime::Task task;

  dataplane::PeerKey peer_key() const { return dataplane::PeerKey{key}; }
  dataplane::RelayId relay_id() const { return dataplane::relay_id(peer_key()); }
  bool connected() const { return table->relay_connected.load(); }

  void set_grant(std::string url, std::uint64_t expires_at = kFarFuture) {
    for (;;) {
      if (auto guard = grant->lock.try_write()) {
        grant->value = RelayGrant{std::move(url), token, expires_at};
        return;
      }
      std::this_thread::yield();
    }
  }
};

class RelayClient : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.name = "a";
    a_.key = key_of(1);
    a_.token = token_of(0xa1);
    b_.name = "b";
    b_.key = key_of(100);
    b_.token = token_of(0xb2);
  }

  void TearDown() override {
    for (Device* d : {&a_, &b_}) {
      if (!d->task) continue;
      d->task.abort();
      EXPECT_TRUE(eventually([&] { return d->task.finished(); }));
      EXPECT_EQ(d->task.outcome(), runtime::Task::Outcome::aborted) << d->task.failure();
    }
    guard_.reset();
    for (auto& t : threads_) t.join();
    unsetenv("SSL_CERT_FILE");
  }

  void start_relay(bool tls = false) {
    json::array devices;
    for (const Device* d : {&a_, &b_}) {
      devices.push_back(
          {{"name", d->name}, {"token", to_hex(d->token)}, {"relay_id", to_hex(d->relay_id())}});
    }
    RelayServer::Options options;
    options.devices_json = json::serialize(devices);
    options.tls = tls;
    options.work_dir = dir_.path().string();
    relay_ = std::make_unique<RelayServer>(options);
  }

  void start_client(Device& d,
                    std::chrono::milliseconds step_deadline = tls::kConnectStepDeadline) {
    RelayClientInputs inputs;
    inputs.connect_step_deadline = step_deadline;
    inputs.relay_grant = d.grant;
    inputs.own_public_key = d.key;
    inputs.table = d.table;
    inputs.clock = &clock_;
    inputs.log = [logs = d.logs](std::string_view line) { logs->add(line); };
    d.task = runtime::Task::spawn(ioc_.get_executor(), run_relay_client(std::move(inputs)));
    if (threads_.empty()) {
      for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
  }

  // The device is connected: the double accepted its hello and the client logged it.
  void expect_connected(Device& d, int count = 1) {
    ASSERT_TRUE(eventually([&] {
      return d.logs->count(fmt::format("[tarnwick] relay: connected to {}", relay_->url())) ==
             count;
    })) << d.logs->all();
    EXPECT_TRUE(eventually([&] { return d.connected(); }));
  }

  bool waited(runtime::Duration wait, std::size_t times = 1) {
    return eventually([&] {
      std::size_t n = 0;
      for (const auto w : clock_.waits()) n += w == wait ? 1 : 0;
      return n >= times;
    });
  }

  std::string retry_line(std::string_view failure, int seconds) {
    return fmt::format("[tarnwick] relay: {} (retrying in {}s)", failure, seconds);
  }

  RecordingClock clock_;  // outlives the clients, which may still be waiting on it
  tarnwick_test::TempDir dir_;
  std::unique_ptr<RelayServer> relay_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  Device a_, b_;
};

TEST_F(RelayClient, WithoutAGrantItOnlyLooksAgainEveryTwoSeconds) {
  start_relay();
  start_client(a_);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(waited(kGrantPollInterval, i));
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
    clock_.advance(kGrantPollInterval);
  }
  EXPECT_EQ(relay_->get("/control/events").body.at("events").as_array().size(), 0u);
  EXPECT_FALSE(a_.connected());

  // The grant comes while the client sleeps its fourth wait; a grant that came before that
  // sleep would be seen at once and no wait would follow.
  ASSERT_TRUE(waited(kGrantPollInterval, 4));
  ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
  a_.set_grant(relay_->url(), 1234567890123);
  clock_.advance(kGrantPollInterval);
  expect_connected(a_);
  // The hello on the wire: own relay id, the grant's expiry and token, 73 bytes in all.
  const json::value hello = relay_->wait_frame("a", kHelloType);
  const RelayId own = crypto::sha256(a_.key);
  EXPECT_EQ(hello.at("hex").as_string(),
            "01" + to_hex(own) + "0000011f71fb04cb" + to_hex(a_.token));
  EXPECT_EQ(relay_->wait_event("a", "hello").at("result").as_string(), "accepted");
  for (const auto w : clock_.waits()) EXPECT_EQ(w, kGrantPollInterval);
}

struct HelloAnswer {
  const char* name;
  json::object how;
  std::string failure;
};

class RelayHelloAnswers : public RelayClient, public ::testing::WithParamInterface<HelloAnswer> {};

TEST_P(RelayHelloAnswers, FailTheAttemptAndDoubleTheWait) {
  start_relay();
  relay_->on_hello("a", GetParam().how);
  a_.set_grant(relay_->url());
  start_client(a_);
  const std::string& failure = GetParam().failure;
  ASSERT_TRUE(eventually([&] { return a_.logs->count(retry_line(failure, 2)) == 1; }))
      << a_.logs->all();
  ASSERT_TRUE(waited(2s));
  clock_.advance(2s);
  ASSERT_TRUE(eventually([&] { return a_.logs->count(retry_line(failure, 4)) == 1; }))
      << a_.logs->all();
  ASSERT_TRUE(waited(4s));
  EXPECT_FALSE(a_.connected());
  EXPECT_EQ(a_.logs->count_prefix("[tarnwick] relay: connected"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RelayHelloAnswers,
    ::testing::Values(
        HelloAnswer{"rejected",
                    {{"mode", "reply"}, {"hex", "04" + to_hex(Bytes{'g', 'o', 0xff, '!'})}},
                    "relay rejected this device: go\xef\xbf\xbd!"},
        // The relay's text cannot forge a line of our log.
        HelloAnswer{
            "rejected with a newline",
            {{"mode", "reply"}, {"hex", "04" + to_hex(Bytes{'n', 'o', '\n', '[', 't', ']', 0x1b})}},
            "relay rejected this device: no\\n[t]\\x1b"},
        HelloAnswer{"data",
                    {{"mode", "reply"}, {"hex", "03" + std::string(64, '0') + "aa"}},
                    "relay sent an unexpected reply to hello"},
        HelloAnswer{"invalid",
                    {{"mode", "reply"}, {"hex", "07"}},
                    "relay sent an unexpected reply to hello"},
        HelloAnswer{"text",
                    {{"mode", "text"}, {"text", "hi"}},
                    "relay closed the connection during hello: a text message \"hi\""},
        HelloAnswer{"close",
                    {{"mode", "close"}},
                    "relay closed the connection during hello: nothing, the stream ended"}),
    [](const auto& param) {
      std::string name = param.param.name;
      for (char& c : name)
        if (c == ' ') c = '_';
      return name;
    });

TEST_F(RelayClient, AWrongTokenIsRejectedByTheRelay) {
  start_relay();
  a_.token = token_of(0x00);  // not the one the relay knows
  a_.set_grant(relay_->url());
  start_client(a_);
  ASSERT_TRUE(eventually([&] {
    return a_.logs->count(retry_line("relay rejected this device: invalid token", 2)) == 1;
  })) << a_.logs->all();
  // The token itself is never written to the log.
  for (const auto& line : a_.logs->lines()) {
    EXPECT_EQ(line.find(to_hex(a_.token)), std::string::npos) << line;
  }
}

TEST_F(RelayClient, CleanCloseReconnectsAtOnceAndResetsTheWait) {
  start_relay();
  relay_->on_hello("a", {{"mode", "reply"}, {"hex", "04" + to_hex(Bytes{'n', 'o'})}});
  a_.set_grant(relay_->url());
  start_client(a_);
  const std::string rejected = "relay rejected this device: no";
  ASSERT_TRUE(eventually([&] { return a_.logs->count(retry_line(rejected, 2)) == 1; }));
  ASSERT_TRUE(waited(2s));
  relay_->on_hello("a", {{"mode", "check"}});
  clock_.advance(2s);
  expect_connected(a_);

  // Closed cleanly: the next attempt follows without a wait, and its failure waits 2 s again.
  relay_->on_hello("a", {{"mode", "reply"}, {"hex", "04" + to_hex(Bytes{'n', 'o'})}});
  const std::size_t waits_before = clock_.waits().size();
  relay_->close("a");
  ASSERT_TRUE(eventually([&] {
    return a_.logs->count("[tarnwick] relay: connection closed cleanly, reconnecting") == 1;
  })) << a_.logs->all();
  ASSERT_TRUE(eventually([&] { return a_.logs->count(retry_line(rejected, 2)) == 2; }))
      << a_.logs->all();
  EXPECT_EQ(a_.logs->count(retry_line(rejected, 4)), 0);
  ASSERT_TRUE(waited(2s, 2));
  EXPECT_EQ(clock_.waits().size(), waits_before + 1);  // only the wait after the rejection
  EXPECT_FALSE(a_.connected());
}

TEST_F(RelayClient, AFailedConnectionClearsTheFlagAtOnceAndKeepsTheBackoff) {
  start_relay();
  relay_->on_hello("a", {{"mode", "reply"}, {"hex", "04"}});
  a_.set_grant(relay_->url());
  start_client(a_);
  ASSERT_TRUE(waited(2s));
  relay_->on_hello("a", {{"mode", "check"}});
  clock_.advance(2s);
  expect_connected(a_);

  relay_->post("/control/reset", {{"device", "a"}});
  // An accepted hello does not reset the wait: the next failure waits 4 s.
  ASSERT_TRUE(eventually([&] {
    return a_.logs->count_prefix("[tarnwick] relay: relay stream error: ") == 1;
  })) << a_.logs->all();
  EXPECT_TRUE(a_.logs->lines().back().ends_with("(retrying in 4s)")) << a_.logs->all();
  ASSERT_TRUE(waited(4s));
  EXPECT_FALSE(a_.connected());  // while it waits, nobody takes the relay for working
  clock_.advance(4s);
  expect_connected(a_, 2);
}

TEST_F(RelayClient, DatagramsTravelBothWays) {
  start_relay();
  for (Device* d : {&a_, &b_}) {
    d->set_grant(relay_->url());
    start_client(*d);
    expect_connected(*d);
  }
  // a -> relay -> b: the relay names the sender, b's client passes that on unchanged.
  const Bytes datagram(1200, 0x42);
  ASSERT_TRUE(a_.table->relay_outbox.try_push({b_.peer_key(), datagram}));
  ASSERT_TRUE(a_.table->relay_outbox.try_push({b_.peer_key(), Bytes{}}));
  const json::value sent = relay_->wait_frame("a", kDataType, 1);
  EXPECT_EQ(sent.at("hex").as_string(), "03" + to_hex(b_.relay_id()) + to_hex(datagram));
  for (const Bytes& expected : {datagram, Bytes{}}) {
    std::optional<dataplane::RelayInboxItem> got;
    ASSERT_TRUE(eventually([&] { return (got = b_.table->relay_inbox.try_pop()).has_value(); }));
    EXPECT_EQ(got->sender, a_.relay_id());
    EXPECT_EQ(got->datagram, expected);
  }

  // relay -> a: only data frames with a whole header reach the inbox, in order.
  const RelayId from = b_.relay_id();
  Bytes short_data = {kDataType};
  short_data.insert(short_data.end(), from.begin(), from.begin() + 31);
  Bytes empty_data = {kDataType};
  empty_data.insert(empty_data.end(), from.begin(), from.end());
  Bytes full_data = empty_data;
  full_data.insert(full_data.end(), {'x', 'y', 'z'});
  for (const Bytes& frame : {short_data, Bytes{kAcceptedType}, Bytes{0x04, 'n', 'o'}, Bytes{0x09},
                             empty_data, full_data}) {
    relay_->send("a", frame);
  }
  std::vector<dataplane::RelayInboxItem> items;
  ASSERT_TRUE(eventually([&] {
    while (auto item = a_.table->relay_inbox.try_pop()) items.push_back(std::move(*item));
    return items.size() >= 2;
  }));
  std::this_thread::sleep_for(100ms);
  while (auto item = a_.table->relay_inbox.try_pop()) items.push_back(std::move(*item));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].sender, from);
  EXPECT_EQ(items[0].datagram, Bytes{});
  EXPECT_EQ(items[1].datagram, (Bytes{'x', 'y', 'z'}));
  EXPECT_TRUE(a_.connected());
  EXPECT_EQ(a_.logs->count_prefix("[tarnwick] relay: connection"), 0);
}

TEST_F(RelayClient, AFullInboxDropsEachFurtherDatagramWithALine) {
  start_relay();
  for (std::size_t i = 0; i < dataplane::kRelayQueueCapacity; ++i) {
    ASSERT_TRUE(a_.table->relay_inbox.try_push({b_.relay_id(), Bytes{1}}));
  }
  a_.set_grant(relay_->url());
  start_client(a_);
  expect_connected(a_);
  Bytes frame = {kDataType};
  const RelayId from = b_.relay_id();
  frame.insert(frame.end(), from.begin(), from.end());
  for (int i = 0; i < 3; ++i) relay_->send("a", frame);
  const std::string dropped = "[tarnwick] relay: inbound queue full, dropping a packet";
  ASSERT_TRUE(eventually([&] { return a_.logs->count(dropped) == 3; })) << a_.logs->all();
  // The connection goes on: with room again, the next datagram is delivered.
  ASSERT_TRUE(a_.table->relay_inbox.try_pop().has_value());
  relay_->send("a", frame);
  ASSERT_TRUE(
      eventually([&] { return a_.table->relay_inbox.size() == dataplane::kRelayQueueCapacity; }));
  EXPECT_EQ(a_.logs->count(dropped), 3);
  EXPECT_TRUE(a_.connected());
}

TEST_F(RelayClient, FramesLargerThanAnyValidOneAreDroppedWithALimitedLine) {
  start_relay();
  a_.set_grant(relay_->url());
  start_client(a_);
  expect_connected(a_);
  const RelayId from = b_.relay_id();
  Bytes largest = {kDataType};
  largest.insert(largest.end(), from.begin(), from.end());
  largest.resize(kMaxFrameSize, 0x55);
  Bytes too_large = largest;
  too_large.push_back(0x55);
  relay_->send("a", too_large);
  relay_->send("a", too_large);
  relay_->send("a", largest);
  std::optional<dataplane::RelayInboxItem> got;
  ASSERT_TRUE(eventually([&] { return (got = a_.table->relay_inbox.try_pop()).has_value(); }));
  EXPECT_EQ(got->datagram.size(), kMaxFrameSize - kDataHeaderSize);
  const std::string dropped =
      fmt::format("[tarnwick] relay: dropped a frame of {} bytes, larger than any valid frame",
                  too_large.size());
  EXPECT_EQ(a_.logs->count_prefix("[tarnwick] relay: dropped"), 1) << a_.logs->all();
  EXPECT_TRUE(a_.logs->has(dropped)) << a_.logs->all();

  // A minute on, the next one is reported with the count held back in between.
  clock_.advance(dataplane::kLogLimitWindow);
  relay_->send("a", too_large);
  ASSERT_TRUE(eventually([&] { return a_.logs->has(dropped + " (1 more since the last report)"); }))
      << a_.logs->all();
  EXPECT_TRUE(a_.connected());
  EXPECT_FALSE(a_.table->relay_inbox.try_pop().has_value());
}

TEST_F(RelayClient, ASilentServerFailsTheAttemptAtTheDeadlineOfItsStep) {
  using tarnwick_test::SilentListener;
  for (const auto& c : tarnwick_test::kStalledSteps) {
    const char* scheme = c.secure ? "wss" : "ws";
    SilentListener silent(c.mode);
    Device d;
    d.name = "x";
    d.key = key_of(7);
    const std::string url = fmt::format("{}://127.0.0.1:{}/relay", scheme, silent.port());
    d.set_grant(url);
    start_client(d, 300ms);
    // A connect that got no answer names the address it was sent to, the only one too.
    const std::string address = c.mode == SilentListener::Mode::full
                                    ? fmt::format(" (127.0.0.1:{}: no answer)", silent.port())
                                    : "";
    const std::string line = retry_line(
        fmt::format("could not connect to {}: {} timed out after 300 ms{}", url, c.step, address),
        2);
    EXPECT_TRUE(eventually([&] { return d.logs->has(line); })) << d.logs->all();
    d.task.abort();
    ASSERT_TRUE(eventually([&] { return d.task.finished(); }));
  }
}

TEST_F(RelayClient, TheUrlIsUsedAsGivenAndLoggedWithoutCredentials) {
  start_relay();
  std::string url = relay_->url();
  url.insert(url.find("://") + 3, "user:s3cret@");
  a_.set_grant(url);
  start_client(a_);
  expect_connected(a_);
  for (const auto& line : a_.logs->lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
  const json::value conns = relay_->get("/control/messages?device=a").body.at("connections");
  const auto& headers = conns.at(0).at("headers").as_object();
  EXPECT_FALSE(headers.contains("Authorization"));
  EXPECT_EQ(conns.at(0).at("path_qs").as_string(), "/relay");
}

TEST_F(RelayClient, AnUnusableUrlIsAFailedAttempt) {
  const struct {
    std::string url;
    std::string failure;
  } cases[] = {
      {"https://user:s3cret@relay.test/r",
       "could not connect to https://relay.test/r: URL scheme not supported: https"},
      {"ws://user:s3cret@127.0.0.1:1/r", "could not connect to ws://127.0.0.1:1/r: "},
  };
  for (const auto& c : cases) {
    Device d;
    d.name = "x";
    d.key = key_of(7);
    d.set_grant(c.url);
    start_client(d);
    ASSERT_TRUE(eventually([&] { return d.logs->count_prefix("[tarnwick] relay: ") >= 1; }));
    const std::string line = d.logs->lines().at(0);
    EXPECT_TRUE(line.starts_with("[tarnwick] relay: " + c.failure)) << line;
    EXPECT_TRUE(line.ends_with("(retrying in 2s)")) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    d.task.abort();
    ASSERT_TRUE(eventually([&] { return d.task.finished(); }));
  }
}

TEST_F(RelayClient, WssTrustsTheSystemStore) {
  start_relay(true);
  ASSERT_TRUE(relay_->url().starts_with("wss://"));
  setenv("SSL_CERT_FILE", relay_->ca_file().c_str(), 1);
  a_.set_grant(relay_->url());
  start_client(a_);
  expect_connected(a_);
}

TEST_F(RelayClient, WssRefusesARelayFromAnotherAuthority) {
  start_relay(true);
  const std::string other = tarnwick_test::make_unrelated_ca((dir_.path() / "other").string());
  setenv("SSL_CERT_FILE", other.c_str(), 1);
  a_.set_grant(relay_->url());
  start_client(a_);
  ASSERT_TRUE(eventually([&] { return a_.logs->count_prefix("[tarnwick] relay: ") >= 1; }));
  const std::string line = a_.logs->lines().at(0);
  EXPECT_TRUE(
      line.starts_with(fmt::format("[tarnwick] relay: could not connect to {}: ", relay_->url())))
      << line;
  EXPECT_NE(line.find("certificate verify failed"), std::string::npos) << line;
  EXPECT_FALSE(a_.connected());
  EXPECT_EQ(relay_->events("a").as_array().size(), 0u);
}

}  // namespace
}  // namespace tarnwick_core::relay
