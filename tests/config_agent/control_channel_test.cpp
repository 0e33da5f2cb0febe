// The config agent and its sessions against the coordination double, on loopback.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "config_agent/control_loop.hpp"
#include "config_agent/control_status.hpp"
#include "reverse_proxy/gateway_fixture.hpp"
#include "reverse_proxy/state.hpp"
#include "runtime/clock.hpp"
#include "support/coord_server.hpp"
#include "support/recording.hpp"
#include "support/silent_listener.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick_core {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using tarnwick_test::CoordServer;

using tarnwick_test::eventually;
using tarnwick_test::kDoubleWaitSeconds;
using tarnwick_test::LogLines;
using tarnwick_test::RecordingClock;

// Records what reached the tunnel's side, in order. The first peer list can be held back
// until the test lets it go.
class RecordingHandlers final : public PushHandlers {
 public:
  std::shared_ptr<runtime::StopSignal> hold_first_peer_list;

  asio::awaitable<void> apply_peer_list(const std::vector<PeerInfo>& peers, AppliedPeerKeys&,
                                        std::string_view) override {
    // A list is named by its size and its last peer, so a list cut short shows.
    const std::string last = peers.empty() ? "" : " " + peers.back().device_name;
    const bool first = note(fmt::format("peer_list {}{}", peers.size(), last)) == 0;
    if (first && hold_first_peer_list) {
      inside_held_ = true;
      co_await hold_first_peer_list->wait();
      note("peer_list released");
    }
  }
  asio::awaitable<void> update_relay_host(const std::string& host) override {
    note("relay_host " + host);
    co_return;
  }
  asio::awaitable<bool> replace_relay_grant(RelayGrant grant) override {
    const bool first = !had_grant_.exchange(true);
    note(fmt::format("relay_grant {} {:02x}{:02x}", grant.url, grant.token[0], grant.token[31]));
    co_return first;
  }
  asio::awaitable<void> store_attestation_key(const std::string& key) override {
    note("attestation_key " + key);
    co_return;
  }
  asio::awaitable<void> apply_dns_settings(DnsState settings) override {
    note(fmt::format("dns {}", settings.records.size()));
    co_return;
  }
  asio::awaitable<void> reconcile_gateway(const HostedServices& push) override {
    note(fmt::format("hosted_services {}", push.services.size()));
    co_return;
  }
  asio::awaitable<void> agent_ended() override {
    note("agent_ended");
    co_return;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool inside_held() const { return inside_held_; }

 private:
  std::size_t note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return calls_.size() - 1;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::atomic<bool> had_grant_{false};
  std::atomic<bool> inside_held_{false};
};

std::string device(std::string_view auth = "\"accept\"", std::string_view ping = "never") {
  return fmt::format(
      R"([{{"name":"a","token":"tok-a","auth":{},"ping":"{}","ping_interval":0.2}}])", auth, ping);
}

class ControlChannel : public ::testing::Test {
 protected:
  void TearDown() override {
    stop_agent();
    guard_.reset();
    for (auto& t : threads_) t.join();
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }

  void start_server(const std::string& devices, bool tls = false) {
    CoordServer::Options options;
    options.devices_json = devices;
    options.tls = tls;
    options.work_dir = dir_.path().string();
    server_ = std::make_unique<CoordServer>(options);
  }

  void start_agent(runtime::Clock* clock = nullptr, std::string server_url = {},
                   std::chrono::milliseconds step_deadline = tls::kConnectStepDeadline,
                   std::size_t max_message_size = kMaxControlMessage) {
    ConfigAgentInputs inputs;
    inputs.server_url = server_url.empty() ? server_->server_url() : server_url;
    inputs.device_token = "tok-a";
    inputs.own_public_key_b64 = std::string(43, 'A') + "=";
    inputs.listen_port = 51820;
    inputs.public_endpoint = asio::ip::udp::endpoint(asio::ip::make_address("203.0.113.7"), 41641);
    inputs.handlers = handlers_;
    inputs.control_outbox = outbox_;
    inputs.agent_stop = std::make_shared<runtime::StopSignal>();
    ConfigAgentEnv env;
    env.clock = clock;
    env.connect_step_deadline = step_deadline;
    env.max_message_size = max_message_size;
    env.log = [logs = logs_](std::string_view line) { logs->add(line); };
    agent_ = start_config_agent(ioc_.get_executor(), std::move(inputs), std::move(env));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  // The line of a failed session: its error, then the server (the test server's unless named).
  std::string disconnected(const std::string& error, std::string server = {}) const {
    return fmt::format("[tarnwick] config agent disconnected: {} - server {}", error,
                       server.empty() ? server_->server_url() : server);
  }

  void stop_agent() {
    if (!agent_.task) return;
    agent_.stop();
    EXPECT_TRUE(eventually([&] { return agent_.task.finished(); }));
  }

  bool agent_ended() {
    return eventually([&] { return agent_.task.finished(); });
  }

  std::size_t count_events(std::string_view kind) {
    std::size_t n = 0;
    const json::value events = server_->events("a");
    for (const auto& e : events.as_array()) {
      n += e.at("event").as_string() == kind ? 1 : 0;
    }
    return n;
  }

  // A session the server closed: down without an error text or a "disconnected" line, then
  // (the connection was short) the first wait of the backoff, and a new session after it.
  void expect_quiet_close_then_reconnect() {
    ASSERT_TRUE(eventually([&] { return control_down_since() != 0; }));
    EXPECT_EQ(control_last_error(), std::nullopt);
    EXPECT_FALSE(logs_->has_prefix("[tarnwick] config agent disconnected"));
    ASSERT_TRUE(eventually([&] {
      for (auto w : clock_.waits())
        if (w == 1s) return true;
      return false;
    }));
    clock_.advance(1s);
    server_->wait_frame("a", "hello", 2);
    ASSERT_TRUE(eventually([] { return control_down_since() == 0; }));
  }

  RecordingClock clock_;  // outlives the agent, which may still be waiting on it
  tarnwick_test::TempDir dir_;
  std::unique_ptr<CoordServer> server_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<LogLines> logs_ = std::make_shared<LogLines>();
  std::shared_ptr<RecordingHandlers> handlers_ = std::make_shared<RecordingHandlers>();
  std::shared_ptr<ControlOutboxQueue> outbox_ =
      std::make_shared<ControlOutboxQueue>(kControlOutboxCapacity);
  ConfigAgentHandle agent_;
};

TEST_F(ControlChannel, AnnouncesWithReportEndpointThenHelloByteForByte) {
  start_server(device());
  // Queued while no session was connected: sent after the hello, in queue order.
  ASSERT_TRUE(outbox_->try_push(client::ReportEndpoint{"198.51.100.1:1"}));
  ASSERT_TRUE(outbox_->try_push(client::Signal{"peer", "sealed"}));
  start_agent();
  server_->wait_frame("a", "signal");

  const auto conn = server_->messages("a").at("connections").at(0);
  EXPECT_EQ(conn.at("path_qs").as_string(), "/ws?listen_port=51820");
  EXPECT_EQ(conn.at("authorization").as_string(), "Bearer tok-a");
  const auto& first_two = conn.at("first_two").as_array();
  ASSERT_EQ(first_two.size(), 2u);
  EXPECT_EQ(first_two[0].as_string(),
            R"({"type":"report_endpoint","public_endpoint":"203.0.113.7:41641"})");
  EXPECT_EQ(first_two[1].as_string(),
            fmt::format(R"({{"type":"hello","client_version":"{}","capabilities":)"
                        R"(["replies_only_inbound","ipv6_overlay"]}})",
                        current_client_version()));
  std::vector<std::string> texts;
  for (const auto& f : conn.at("frames").as_array()) {
    if (f.at("frame").as_string() == "text") texts.emplace_back(f.at("text").as_string());
  }
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[2], R"({"type":"report_endpoint","public_endpoint":"198.51.100.1:1"})");
  EXPECT_EQ(texts[3], R"({"type":"signal","to_public_key_b64":"peer","payload":"sealed"})");
  EXPECT_EQ(control_down_since(), 0u);
  EXPECT_EQ(control_last_error(), std::nullopt);
}

struct Refusal {
  int status;
  const char* shown;
};

class RefusedCredentials : public ControlChannel, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedCredentials, StopTheChannelForGood) {
  start_server(device(std::to_string(GetParam().status)));
  RecordingClock& clock = clock_;
  start_agent(&clock);
  ASSERT_TRUE(agent_ended());
  EXPECT_TRUE(logs_->has(
      fmt::format("[tarnwick] the coordination server rejected this device's credentials ({}) - "
                  "stopping the control channel. Re-enroll to rejoin",
                  GetParam().shown)));
  EXPECT_FALSE(logs_->has_prefix("[tarnwick] config agent disconnected"));
  EXPECT_TRUE(clock.waits().empty());  // no backoff: there is no next attempt
  EXPECT_EQ(count_events("attempt"), 1u);
  // Down since the agent's start, without an error text, and marked as refused: the device
  // has to join again.
  EXPECT_NE(control_down_since(), 0u);
  EXPECT_EQ(control_last_error(), std::nullopt);
  EXPECT_TRUE(control_rejected());
}

INSTANTIATE_TEST_SUITE_P(Statuses, RefusedCredentials,
                         ::testing::Values(Refusal{401, "401 Unauthorized"},
                                           Refusal{403, "403 Forbidden"}));

TEST_F(ControlChannel, ServerErrorsAreRetriedWithAGrowingWait) {
  start_server(device("500"));
  RecordingClock& clock = clock_;
  start_agent(&clock);
  const std::string error = "HTTP error: 500 Internal Server Error";
  const std::vector<runtime::Duration> expected = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  std::uint64_t down_since = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(eventually([&] { return clock.waits().size() == i + 1; })) << i;
    EXPECT_EQ(clock.waits()[i], expected[i]) << i;
    EXPECT_EQ(count_events("attempt"), i + 1);
    if (i == 0) down_since = control_down_since();
    // A refusal at the last attempt ends the agent.
    if (i + 1 == expected.size()) server_->set_auth("a", 403);
    clock.advance(expected[i]);
  }
  ASSERT_TRUE(agent_ended());
  EXPECT_EQ(clock.waits().size(), expected.size());
  EXPECT_TRUE(logs_->has(disconnected(error)));
  EXPECT_EQ(logs_->count_prefix("[tarnwick] config agent disconnected: "), 7);
  // The status keeps the first failure's time and the last failure's text.
  EXPECT_EQ(control_down_since(), down_since);
  EXPECT_EQ(control_last_error(), error);
}

// A server that accepts and never answers costs each step its deadline, and the attempt then
// counts as failed with the usual wait before the next.
TEST_F(ControlChannel, ASilentServerFailsTheAttemptAtTheDeadlineOfItsStep) {
  using tarnwick_test::SilentListener;
  for (const auto& c : tarnwick_test::kStalledSteps) {
    const char* scheme = c.secure ? "https" : "http";
    SilentListener silent(c.mode);
    RecordingClock clock;
    logs_ = std::make_shared<LogLines>();
    const std::string server = fmt::format("{}://127.0.0.1:{}", scheme, silent.port());
    start_agent(&clock, server, 300ms);
    // A connect that got no answer names the address it was sent to, the only one too.
    const std::string address = c.mode == SilentListener::Mode::full
                                    ? fmt::format(" (127.0.0.1:{}: no answer)", silent.port())
                                    : "";
    const std::string line =
        disconnected(fmt::format("{} timed out after 300 ms{}", c.step, address), server);
    EXPECT_TRUE(eventually([&] { return logs_->has(line); })) << logs_->all();
    EXPECT_TRUE(eventually([&] { return clock.waits().size() == 1; }));
    EXPECT_EQ(clock.waits().at(0), 1s);
    stop_agent();
    agent_ = {};
  }
}

// A message over the limit is dropped with a line naming its size; the connection stays and
// the next message is applied.
TEST_F(ControlChannel, AMessageOverTheLimitIsDroppedWithALineAndTheSessionGoesOn) {
  start_server(device());
  start_agent(&clock_, {}, tls::kConnectStepDeadline, 4096);
  server_->wait_frame("a", "hello");
  const std::string big = R"({"type":"server_info","server_version":"9.9.9","pad":")" +
                          std::string(5000, 'x') + R"("})";
  server_->push_text("a", big);
  server_->push_text("a", R"({"type":"server_info","server_version":"0.18.0"})");
  ASSERT_TRUE(eventually([] { return known_server_version() == "0.18.0"; }));
  EXPECT_TRUE(
      logs_->has(fmt::format("[tarnwick] control channel: dropped a message of {} bytes "
                             "from the coordination server, larger than the limit of "
                             "4096 bytes",
                             big.size())))
      << logs_->all();
  EXPECT_EQ(count_events("attempt"), 1u);
}

TEST_F(ControlChannel, SilenceAfterAPingEndsTheSession) {
  start_server(device("\"accept\"", "ping_then_silence"));
  RecordingClock& clock = clock_;
  start_agent(&clock);
  server_->wait_frame("a", {}, 1, kDoubleWaitSeconds, "pong");  // the client has seen the ping
  clock.advance(29s);
  clock.advance(1s);
  const std::string text = silence_limit_text(30);
  EXPECT_EQ(text,
            "no word from the coordination server for 30s, not even a keepalive - treating the "
            "control channel as dead");
  ASSERT_TRUE(eventually([&] { return control_last_error() == text; }));
  EXPECT_TRUE(logs_->has(disconnected(text)));
  EXPECT_NE(control_down_since(), 0u);
}

TEST_F(ControlChannel, WithoutPingsSilenceIsNoReason) {
  start_server(device());
  RecordingClock& clock = clock_;
  start_agent(&clock);
  server_->wait_frame("a", "hello");
  for (int i = 0; i < 20; ++i) clock.advance(30s);
  server_->push_text("a", R"({"type":"server_info","server_version":"0.18.0"})");
  ASSERT_TRUE(eventually([] { return known_server_version() == "0.18.0"; }));
  EXPECT_EQ(server_->messages("a").at("connections").as_array().size(), 1u);
  EXPECT_FALSE(logs_->has_prefix("[tarnwick] config agent disconnected"));
  EXPECT_EQ(control_down_since(), 0u);
}

TEST_F(ControlChannel, UnknownAndMalformedPushesAreLoggedAndSkipped) {
  start_server(device());
  start_agent();
  server_->wait_frame("a", "hello");
  server_->push_text("a", R"({"type":"from_a_newer_server","x":1})");
  server_->push_text("a", R"({"type":"server_info","server_version":1})");
  server_->push_text("a", R"({"type":"server_info")");
  server_->push_text("a", R"({"type":"server_info","server_version":"0.19.0"})");
  ASSERT_TRUE(eventually([] { return known_server_version() == "0.19.0"; }));
  EXPECT_TRUE(logs_->has("[tarnwick] ignoring a server message this client version does not know"));
  EXPECT_EQ(logs_->count_prefix("[tarnwick] failed to parse server push: "), 2);
  EXPECT_TRUE(logs_->has(fmt::format(
      "[tarnwick] coordination server is v0.19.0 (this client is v{})", current_client_version())));
  EXPECT_EQ(server_->messages("a").at("connections").as_array().size(), 1u);
  EXPECT_EQ(control_down_since(), 0u);
}

TEST_F(ControlChannel, PushesAreHandledOneAtATimeInArrivalOrder) {
  handlers_->hold_first_peer_list = std::make_shared<runtime::StopSignal>();
  start_server(device());
  start_agent();
  server_->wait_frame("a", "hello");
  server_->push_text("a", R"({"type":"peer_list","peers":[],"login_expires_at":1767225600})");
  ASSERT_TRUE(eventually([&] { return handlers_->inside_held(); }));
  server_->push_text(
      "a", R"({"type":"server_info","server_version":"0.18.1","attestation_key_b64":"k1"})");
  server_->push_text("a",
                     R"({"type":"dns_config","records":[{"name":"a.test","address":"10.0.0.1"}]})");
  server_->push_text("a", R"({"type":"peer_list","peers":[]})");
  // The held handler keeps everything behind it waiting.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(handlers_->calls(), std::vector<std::string>{"peer_list 0"});
  EXPECT_EQ(login_expires_at(), 1767225600);
  handlers_->hold_first_peer_list->set();
  ASSERT_TRUE(eventually([&] { return handlers_->calls().size() == 5; }));
  EXPECT_EQ(handlers_->calls(),
            (std::vector<std::string>{"peer_list 0", "peer_list released", "attestation_key k1",
                                      "dns 1", "peer_list 0"}));
  // The list without an expiry clears it again.
  EXPECT_EQ(login_expires_at(), kNoLoginExpiry);
  EXPECT_TRUE(logs_->has("[tarnwick] custom DNS: 1 record(s), 0 nameserver(s)"));
}

// A peer list of `count` peers named "<prefix>-0" to "<prefix>-<count-1>".
std::string peer_list_text(std::size_t count, std::string_view prefix) {
  std::string peers;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) peers += ',';
    peers += fmt::format(
        R"({{"public_key_b64":"{:0>43}=","device_name":"{}-{}","tunnel_ip":"10.77.{}.{}",)"
        R"("lan_endpoint":"192.0.2.1:{}","port_rules":[],"advertised_routes":[]}})",
        i, prefix, i, i / 250, 1 + i % 250, 20000 + i);
  }
  return fmt::format(R"({{"type":"peer_list","peers":[{}]}})", peers);
}

class ControlChannelWhileApplying : public ControlChannel {
 protected:
  // Starts the agent and holds its first peer list (of `first`) in the tunnel's hands. The
  // agent runs on the test's clock, which never moves here: on a slow machine the real clock
  // would run the session's own timers (its periodic reports, the server's silence limit)
  // while the test waits, and what is checked here is the order of frames, not their timing.
  void start_and_hold(const std::string& first) {
    handlers_->hold_first_peer_list = std::make_shared<runtime::StopSignal>();
    start_server(device());
    start_agent(&clock_);
    server_->wait_frame("a", "hello");
    server_->push_text("a", first);
    ASSERT_TRUE(eventually([&] { return handlers_->inside_held(); }));
  }
  void ping_once() {
    ASSERT_EQ(
        server_->post("/control/ping", {{"device", "a"}, {"mode", "ping_then_silence"}}).status,
        200);
  }
  std::size_t pongs() {
    std::size_t n = 0;
    const json::value sent = server_->messages("a");
    for (const auto& conn : sent.at("connections").as_array()) {
      for (const auto& f : conn.at("frames").as_array()) n += f.at("frame") == "pong" ? 1 : 0;
    }
    return n;
  }
  void release() { handlers_->hold_first_peer_list->set(); }
};

// The frame behind the one being applied is read ahead, and the reading goes on: a ping that
// follows it is answered while the apply still runs, and the frame still waits its turn.
TEST_F(ControlChannelWhileApplying, PingsAreAnsweredWhileAPushIsApplied) {
  start_and_hold(R"({"type":"peer_list","peers":[]})");
  server_->push_text("a", R"({"type":"server_info","server_version":"0.18.1"})");
  ping_once();
  server_->wait_frame("a", {}, 1, kDoubleWaitSeconds, "pong");
  EXPECT_EQ(handlers_->calls(), std::vector<std::string>{"peer_list 0"});
  EXPECT_NE(known_server_version(), "0.18.1");
  release();
  ASSERT_TRUE(eventually([] { return known_server_version() == "0.18.1"; }));
  EXPECT_EQ(handlers_->calls(), (std::vector<std::string>{"peer_list 0", "peer_list released"}));
}

// Large lists (read aside from the runtime) and small pushes (read at once), with pings
// between them, all waiting behind a held list: each is applied once, whole, in arrival order.
TEST_F(ControlChannelWhileApplying, PushesAroundAPingAreAppliedInOrderAndWhole) {
  start_and_hold(peer_list_text(3000, "first"));
  server_->push_text("a", peer_list_text(2500, "second"));
  ping_once();
  server_->push_text("a",
                     R"({"type":"dns_config","records":[{"name":"a.test","address":"10.0.0.1"}]})");
  server_->push_text("a", peer_list_text(2000, "third"));
  ping_once();
  server_->push_text(
      "a", R"({"type":"server_info","server_version":"0.18.1","attestation_key_b64":"k"})");
  server_->wait_frame("a", {}, 2, kDoubleWaitSeconds, "pong");
  EXPECT_EQ(handlers_->calls(), std::vector<std::string>{"peer_list 3000 first-2999"});
  release();
  ASSERT_TRUE(eventually([&] { return handlers_->calls().size() == 6; }));
  EXPECT_EQ(handlers_->calls(),
            (std::vector<std::string>{"peer_list 3000 first-2999", "peer_list released",
                                      "peer_list 2500 second-2499", "dns 1",
                                      "peer_list 2000 third-1999", "attestation_key k"}));
  EXPECT_EQ(logs_->count_prefix("[tarnwick] failed to parse server push"), 0);
  EXPECT_EQ(server_->messages("a").at("connections").as_array().size(), 1u);
}

// Frames read ahead while a list is applied rang the session once between them. Each must
// still be taken after the one before, also the ones that are skipped (malformed, unknown):
// the clock here never moves, so a session that waited for news instead would wait for ever.
TEST_F(ControlChannelWhileApplying, SkippedPushesReadAheadDoNotHideTheOnesBehindThem) {
  start_and_hold(R"({"type":"peer_list","peers":[]})");
  server_->push_text("a", R"({"type":"server_info")");
  server_->push_text("a", R"({"type":"from_a_newer_server"})");
  server_->push_text("a", R"({"type":"server_info","server_version":2})");
  server_->push_text("a", R"({"type":"server_info","server_version":"0.18.2"})");
  ping_once();
  server_->wait_frame("a", {}, 1, kDoubleWaitSeconds,
                      "pong");  // everything before the ping is read
  release();
  ASSERT_TRUE(eventually([] { return known_server_version() == "0.18.2"; }));
  EXPECT_EQ(logs_->count_prefix("[tarnwick] failed to parse server push: "), 2);
}

// A server that pushes faster than the tunnel applies meets a reader that stops: the frames
// behind the bound wait in TCP (a ping among them is answered only once the tunnel catches
// up), and none of them is lost.
TEST_F(ControlChannelWhileApplying, AFullReadAheadStopsReadingAndLosesNothing) {
  start_and_hold(R"({"type":"peer_list","peers":[]})");
  const std::size_t pushed = tls::kReadAheadMessages + 20;
  for (std::size_t i = 0; i < pushed; ++i) {
    server_->push_text(
        "a",
        fmt::format(R"({{"type":"server_info","server_version":"0","attestation_key_b64":"k{}"}})",
                    i));
  }
  ping_once();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pongs(), 0u);
  release();
  server_->wait_frame("a", {}, 1, kDoubleWaitSeconds, "pong");
  ASSERT_TRUE(eventually([&] { return handlers_->calls().size() == pushed + 2; }));
  const auto calls = handlers_->calls();
  for (std::size_t i = 0; i < pushed; ++i)
    EXPECT_EQ(calls[i + 2], fmt::format("attestation_key k{}", i));
}

// The server closes while a list is applied: the close is answered at once, the list and the
// push that came before the close are applied, and then the session ends as any close ends
// it: down without an error text, and a reconnect after the first wait.
TEST_F(ControlChannelWhileApplying, ACloseDuringAnApplyEndsTheSessionAfterIt) {
  start_and_hold(R"({"type":"peer_list","peers":[]})");
  server_->push_text(
      "a", R"({"type":"server_info","server_version":"0.18.1","attestation_key_b64":"k"})");
  ASSERT_EQ(server_->post("/control/close", {{"device", "a"}}).status, 200);
  server_->wait_event("a", "disconnected");
  EXPECT_EQ(control_down_since(), 0u);  // the session goes on until the apply ends
  release();
  ASSERT_TRUE(eventually([&] { return control_down_since() != 0; }));
  EXPECT_EQ(handlers_->calls(),
            (std::vector<std::string>{"peer_list 0", "peer_list released", "attestation_key k"}));
  expect_quiet_close_then_reconnect();
}

// A server that dies while a list is applied, with a message waiting to go out: whichever the
// session meets first after the apply, the dead read or the send into the failed stream, it is
// a disconnection with a line, and the agent tries again. (The send used to end the agent for
// good, as though it had been cancelled, leaving the tunnel without a control connection.)
TEST_F(ControlChannelWhileApplying, AServerThatDiesDuringAnApplyIsADisconnectionAndTheAgentGoesOn) {
  start_and_hold(R"({"type":"peer_list","peers":[]})");
  server_->kill();
  ASSERT_TRUE(outbox_->try_push(client::ReportEndpoint{"198.51.100.1:1"}));
  // Time for the connection's reader to see the end, so that the send meets a failed stream
  // more often than not; the outcome must be the same either way.
  std::this_thread::sleep_for(200ms);
  release();
  ASSERT_TRUE(eventually([&] { return logs_->has_prefix("[tarnwick] config agent disconnected"); }))
      << logs_->all();
  EXPECT_TRUE(eventually([&] {
    for (auto w : clock_.waits())
      if (w == 1s) return true;
    return false;
  }));
  EXPECT_FALSE(agent_.task.finished());
  EXPECT_NE(control_last_error(), std::nullopt);
}

// Stopping the agent while a list is applied ends it at once, with the list behind it unread.
TEST_F(ControlChannelWhileApplying, StopDuringAnApplyEndsTheAgentAtOnce) {
  start_and_hold(R"({"type":"peer_list","peers":[]})");
  server_->push_text("a", peer_list_text(100, "next"));
  ping_once();
  server_->wait_frame("a", {}, 1, kDoubleWaitSeconds, "pong");
  agent_.stop();
  ASSERT_TRUE(agent_ended());
  server_->wait_event("a", "disconnected");
  EXPECT_EQ(handlers_->calls(), (std::vector<std::string>{"peer_list 0", "agent_ended"}));
}

// Stopped while a large list is read (off the runtime's threads) or applied: the agent ends at
// once, and the list is applied whole or not at all.
TEST_F(ControlChannel, StopWhileALargeListIsReadEndsTheAgentAtOnce) {
  start_server(device());
  start_agent();
  server_->wait_frame("a", "hello");
  server_->push_text("a", peer_list_text(20000, "big"));
  agent_.stop();
  ASSERT_TRUE(agent_ended());
  server_->wait_event("a", "disconnected");
  const auto calls = handlers_->calls();
  if (calls.size() == 2)
    EXPECT_EQ(calls[0], "peer_list 20000 big-19999");
  else
    EXPECT_EQ(calls, std::vector<std::string>{"agent_ended"});
  EXPECT_EQ(calls.back(), "agent_ended");
}

TEST_F(ControlChannel, RelayUrlIsLoggedWithoutItsCredentials) {
  start_server(device());
  start_agent();
  server_->wait_frame("a", "hello");
  const std::string token = "ab" + std::string(60, '0') + "CD";
  server_->push_text("a",
                     fmt::format(R"({{"type":"relay_info","url":"wss://relay:{}@example.test/r",)"
                                 R"("token_hex":"{}","expires_at":1}})",
                                 "s3cret", token.substr(1)));
  server_->push_text("a",
                     fmt::format(R"({{"type":"relay_info","url":"wss://user:s3cret@[::1]:8443/r",)"
                                 R"("token_hex":"{}","expires_at":1}})",
                                 token));
  server_->push_text("a",
                     fmt::format(R"({{"type":"relay_info","url":"wss://user:s3cret@[::1]:8443/r2",)"
                                 R"("token_hex":"{}","expires_at":2}})",
                                 token));
  ASSERT_TRUE(eventually([&] { return handlers_->calls().size() == 4; }));
  EXPECT_EQ(handlers_->calls(),
            (std::vector<std::string>{
                "relay_host ::1", "relay_grant wss://user:s3cret@[::1]:8443/r abcd",
                "relay_host ::1", "relay_grant wss://user:s3cret@[::1]:8443/r2 abcd"}));
  EXPECT_TRUE(logs_->has(
      "[tarnwick] relay: server sent a malformed token, ignoring (relayed peers will stay "
      "unreachable)"));
  EXPECT_TRUE(logs_->has("[tarnwick] relay available at wss://[::1]:8443/r"));
  EXPECT_EQ(logs_->count_prefix("[tarnwick] relay available at"), 1);
  for (const auto& line : logs_->lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(ControlChannel, RevocationStopsTheChannelAndKeepsItConnected) {
  start_server(device());
  RecordingClock& clock = clock_;
  start_agent(&clock);
  server_->wait_frame("a", "hello");
  server_->push_text("a", R"({"type":"revoked"})");
  ASSERT_TRUE(agent_ended());
  EXPECT_EQ(handlers_->calls(), (std::vector<std::string>{"peer_list 0", "agent_ended"}));
  EXPECT_TRUE(logs_->has(
      "[tarnwick] this device has been REVOKED by the mesh admin - removing every peer and "
      "stopping the control channel"));
  EXPECT_EQ(control_down_since(), 0u);
  EXPECT_EQ(count_events("attempt"), 1u);
}

TEST_F(ControlChannel, ServerCloseReconnectsAndShowsDownWithoutText) {
  start_server(device());
  RecordingClock& clock = clock_;
  start_agent(&clock);
  server_->wait_frame("a", "hello");
  ASSERT_EQ(server_->post("/control/close", {{"device", "a"}}).status, 200);
  expect_quiet_close_then_reconnect();
}

TEST_F(ControlChannel, ClosedOutboxEndsTheSession) {
  start_server(device());
  RecordingClock& clock = clock_;
  start_agent(&clock);
  server_->wait_frame("a", "hello");
  outbox_->close();
  ASSERT_TRUE(eventually([&] { return control_down_since() != 0; }));
  EXPECT_EQ(control_last_error(), std::nullopt);
  server_->wait_event("a", "disconnected");
}

TEST_F(ControlChannel, StopDuringASessionEndsTheAgentQuietly) {
  start_server(device());
  start_agent();
  server_->wait_frame("a", "hello");
  agent_.stop();
  ASSERT_TRUE(agent_ended());
  server_->wait_event("a", "disconnected");
  EXPECT_FALSE(logs_->has_prefix("[tarnwick] config agent disconnected"));
  // What belongs to the connection's run ends with it, even when the task is aborted.
  EXPECT_EQ(handlers_->calls(), (std::vector<std::string>{"agent_ended"}));
}

// The tunnel's side of the gateway, as tunnel start wires it: pushes reconcile the gateway,
// the end of the connection stops it.
class GatewayHandlers final : public PushHandlers {
 public:
  explicit GatewayHandlers(reverse_proxy::GatewayHandle gateway) : gateway_(std::move(gateway)) {}
  asio::awaitable<void> reconcile_gateway(const HostedServices& push) override {
    co_await reverse_proxy::apply_hosted_services(gateway_, push);
  }
  asio::awaitable<void> agent_ended() override { co_await reverse_proxy::stop_gateway(gateway_); }

 private:
  reverse_proxy::GatewayHandle gateway_;
};

TEST_F(ControlChannel, HostedServicesRunTheGatewayUntilTheConnectionEnds) {
  tarnwick_test::TempDir upstream_dir;
  const auto upstream = tarnwick_test::free_port(), http = tarnwick_test::free_port(),
             relay = tarnwick_test::free_port();
  tarnwick_test::Child echo(
      {"socat", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", upstream),
       "SYSTEM:echo relayed"},
      upstream_dir / "echo.log");
  auto gateway = std::make_shared<reverse_proxy::GatewayState>(
      reverse_proxy::GatewayEnv{.log = [logs = logs_](std::string_view line) { logs->add(line); }});
  handlers_ = std::make_shared<RecordingHandlers>();
  start_server(device());
  auto handlers = std::make_shared<GatewayHandlers>(gateway);
  // The agent takes its handlers from the fixture's slot.
  std::shared_ptr<PushHandlers> chosen = handlers;
  ConfigAgentInputs inputs;
  inputs.server_url = server_->server_url();
  inputs.device_token = "tok-a";
  inputs.own_public_key_b64 = std::string(43, 'A') + "=";
  inputs.handlers = chosen;
  inputs.control_outbox = outbox_;
  inputs.agent_stop = std::make_shared<runtime::StopSignal>();
  ConfigAgentEnv env;
  env.log = [logs = logs_](std::string_view line) { logs->add(line); };
  agent_ = start_config_agent(ioc_.get_executor(), std::move(inputs), std::move(env));
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  server_->wait_frame("a", "hello");
  server_->push_text(
      "a",
      fmt::format(
          R"({{"type":"hosted_services","gateway_secret":"gw","http_port":{},"l4_port":{},)"
          R"("listen_address":"127.0.0.1","services":[)"
          R"({{"id":1,"name":"App","slug":"app","mode":"http","resource_address":"127.0.0.1","target_port":{}}},)"
          R"({{"id":2,"name":"Raw","slug":"raw","mode":"tcp","resource_address":"127.0.0.1","target_port":{},"public_port":{}}}]}})",
          http, tarnwick_test::free_port(), upstream, upstream, relay));
  ASSERT_TRUE(eventually([&] {
    return tarnwick_test::tcp_listening(http) && tarnwick_test::tcp_listening(relay);
  })) << logs_->all();
  EXPECT_EQ(tarnwick_test::capture(fmt::format("timeout 10 nc -N 127.0.0.1 {} </dev/null", relay)),
            "relayed\n");
  EXPECT_EQ(tarnwick_test::capture(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' -H "
                                               "'x-tarnwick-gateway: wrong' http://127.0.0.1:{}/",
                                               http)),
            "403");
  // An abort alone, the way a task is ended from outside: the gateway still stops.
  agent_.task.abort();
  ASSERT_TRUE(agent_ended());
  EXPECT_TRUE(eventually(
      [&] { return !tarnwick_test::tcp_listening(http) && !tarnwick_test::tcp_listening(relay); }));
}

TEST_F(ControlChannel, TlsTrustsTheSystemStore) {
  start_server(device(), true);
  ASSERT_FALSE(server_->ca_file().empty());
  setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
  start_agent();
  server_->wait_frame("a", "hello");
  EXPECT_EQ(control_down_since(), 0u);
}

TEST_F(ControlChannel, TlsChecksTheServerNameAgainstTheCertificate) {
  start_server(device(), true);
  setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
  // The certificate names localhost: reached by that name, the server is accepted.
  std::string url = server_->server_url();
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  start_agent(nullptr, url);
  server_->wait_frame("a", "hello");
  EXPECT_EQ(server_->messages("a").at("connections").at(0).at("path_qs").as_string(),
            "/ws?listen_port=51820");
}

TEST_F(ControlChannel, TlsRefusesAServerFromAnotherAuthority) {
  start_server(device(), true);
  const std::string other = tarnwick_test::make_unrelated_ca((dir_.path() / "other").string());
  setenv("SSL_CERT_FILE", other.c_str(), 1);
  RecordingClock& clock = clock_;
  start_agent(&clock);
  ASSERT_TRUE(eventually([&] { return !clock.waits().empty(); }));
  const auto error = control_last_error();
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("certificate verify failed"), std::string::npos) << *error;
  EXPECT_TRUE(logs_->has(disconnected(*error)));
  EXPECT_EQ(count_events("attempt"), 0u);
}

// A trust store left without a certificate (its file cannot be read, its folder is empty) is
// named as the cause, not the server's certificate.
struct UnreadableStore {
  const char* name;
  std::optional<std::string> contents;  // none: no such file
  const char* reason;
};

void PrintTo(const UnreadableStore& store, std::ostream* out) {
  *out << store.name;
}

class ControlChannelStore : public ControlChannel,
                            public ::testing::WithParamInterface<UnreadableStore> {};

TEST_P(ControlChannelStore, IsNamedNotTheServer) {
  const UnreadableStore& c = GetParam();
  start_server(device(), true);
  const auto file = dir_.path() / "store.pem";
  if (c.contents) std::ofstream(file) << *c.contents;
  setenv("SSL_CERT_FILE", file.c_str(), 1);
  const auto folder = dir_.path() / "no-certificates";
  std::filesystem::create_directories(folder);
  setenv("SSL_CERT_DIR", folder.c_str(), 1);
  RecordingClock& clock = clock_;
  start_agent(&clock);
  ASSERT_TRUE(eventually([&] { return !clock.waits().empty(); }));
  const auto error = control_last_error();
  ASSERT_TRUE(error);
  EXPECT_NE(
      error->find(fmt::format(
          "the trust store holds no certificate - the trust store's SSL_CERT_FILE entry {} {}",
          file.string(), c.reason)),
      std::string::npos)
      << *error;
  EXPECT_EQ(error->find("certificate verify failed"), std::string::npos) << *error;
}

INSTANTIATE_TEST_SUITE_P(
    Stores, ControlChannelStore,
    ::testing::Values(UnreadableStore{"empty", "", "could not be read: no certificate in it"},
                      UnreadableStore{"garbage", "not a certificate\n",
                                      "could not be read: no certificate in it"},
                      UnreadableStore{"missing", std::nullopt, "could not be read: "}),
    [](const auto& store) { return std::string(store.param.name); });

}  // namespace
}  // namespace tarnwick_core
