// The watchdog's health verdict, its state machine over scripted observations (restarts,
// confirmation, back-off, the cap per window, giving up, idling), its tick rhythm on a
// hand-moved clock, and the health test on real WireGuard sessions.
#include "tunnel/watchdog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "config_agent/control_status.hpp"
#include "crypto/random.hpp"
#include "crypto/x25519.hpp"
#include "runtime/task.hpp"
#include "support/coro.hpp"
#include "support/wg_clock.hpp"
#include "wireguard/session.hpp"

namespace tarnwick_core::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::Duration;
using runtime::Instant;
using tarnwick_test::run_to_end;
using ::testing::ElementsAre;
using Lines = std::vector<std::string>;

TEST(WatchdogVerdict, Table) {
  const struct {
    const char* name;
    bool alive;
    Duration age;
    std::vector<std::optional<Duration>> handshakes;
    bool healthy;
  } cases[] = {
      {"an essential task ended", false, 1h, {10s}, false},
      {"an essential task ended, even when young", false, 5s, {}, false},
      {"young, no handshake yet", true, 179s, {std::nullopt, 400s}, true},
      {"old, no peers", true, 10h, {}, true},
      {"old, no peer ever completed a handshake", true, 10h, {std::nullopt, std::nullopt}, true},
      {"one stale, one fresh", true, 1h, {200s, 10s}, true},
      {"only stale", true, 1h, {200s, std::nullopt}, false},
      {"180 s is stale", true, 1h, {180s}, false},
      {"179 s is fresh", true, 1h, {179s}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tunnel_looks_healthy(c.alive, c.age, c.handshakes), c.healthy) << c.name;
  }
}

// An application state whose tunnel the scripted start and teardown make and drop, and a
// watchdog evaluated at chosen times. Each evaluation takes the next scripted verdict.
class WatchdogMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.tunnel_wanted = true;
    state_.tunnel = std::make_shared<RunningTunnel>();
    state_.last_config = TunnelConfig{};
    WatchdogEnv env;
    env.log = [this](std::string_view line) { lines_.emplace_back(line); };
    env.restart_hook = [this](const RestartOutcome& outcome) { outcomes_.push_back(outcome); };
    env.assess = [this](RunningTunnel&, Instant) -> asio::awaitable<bool> {
      bool healthy = true;
      if (!verdicts_.empty()) {
        healthy = verdicts_.front();
        verdicts_.pop_front();
      }
      co_return healthy;
    };
    env.teardown = [this](AppState& s) -> asio::awaitable<void> {
      ++teardowns_;
      s.tunnel.reset();
      co_return;
    };
    env.start = [this](AppState& s, TunnelConfig, AppSettings) -> asio::awaitable<Result<void>> {
      ++starts_;
      if (start_fails_) co_return fail("binding UDP port 51820 failed");
      s.tunnel = std::make_shared<RunningTunnel>();
      co_return Result<void>{};
    };
    watchdog_.emplace(state_, WatchdogConfig{}, std::move(env), t0_);
  }

  // One evaluation `at` after the watchdog started.
  void tick(Duration at, std::optional<bool> healthy = std::nullopt) {
    if (healthy) verdicts_.push_back(*healthy);
    run_to_end(ioc_, watchdog_->evaluate(t0_ + at));
  }
  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  asio::io_context ioc_;
  AppState state_;
  Instant t0_ = Instant{} + 10h;
  std::optional<Watchdog> watchdog_;
  std::deque<bool> verdicts_;
  Lines lines_;
  std::vector<RestartOutcome> outcomes_;
  int teardowns_ = 0;
  int starts_ = 0;
  bool start_fails_ = false;
};

TEST_F(WatchdogMachine, OneWedgedObservationIsOnlySuspected) {
  tick(30s, false);
  tick(60s, true);
  EXPECT_THAT(lines_, ElementsAre("[tarnwick] watchdog: tunnel looks wedged (1/2) - waiting for "
                                  "confirmation"));
  EXPECT_EQ(starts_, 0);
  EXPECT_EQ(watchdog_->wedged_count(), 0u);
}

TEST_F(WatchdogMachine, SecondWedgedObservationRestarts) {
  tick(30s, false);
  tick(60s, false);
  EXPECT_THAT(lines_, ElementsAre("[tarnwick] watchdog: tunnel looks wedged (1/2) - waiting for "
                                  "confirmation",
                                  "[tarnwick] watchdog: restarting wedged tunnel (attempt 1)",
                                  "[tarnwick] watchdog: tunnel restarted"));
  EXPECT_EQ(teardowns_, 1);
  EXPECT_EQ(starts_, 1);
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].kind, RestartOutcome::Kind::Restarted);
  EXPECT_EQ(state_.restarts.load(), 1u);
  EXPECT_TRUE(state_.tunnel_wanted.load());  // never the watchdog's to change
}

TEST_F(WatchdogMachine, FailedStartsRetryUnderTheBackoffThenGiveUp) {
  start_fails_ = true;
  tick(30s, false);
  tick(60s, false);  // attempt 1 fails: the slot stays empty while the tunnel is wanted
  ASSERT_EQ(starts_, 1);
  EXPECT_EQ(outcomes_.back().kind, RestartOutcome::Kind::Failed);
  EXPECT_EQ(outcomes_.back().error, "binding UDP port 51820 failed");
  EXPECT_EQ(count("[tarnwick] watchdog: restart failed: binding UDP port 51820 failed"), 1u);

  // Every 30 s tick from here; the attempts come at the first tick the back-off allows:
  // 15 s after attempt 1, 60 s after attempt 2, 180 s after 3 and 300 s after 4.
  std::vector<int> attempts_at;
  for (int at = 90; at <= 1500; at += 30) {
    const int before = starts_;
    tick(std::chrono::seconds(at));
    if (starts_ != before) attempts_at.push_back(at);
  }
  EXPECT_THAT(attempts_at, ElementsAre(90, 150, 330, 630));
  EXPECT_EQ(starts_, 5);
  EXPECT_EQ(count("[tarnwick] watchdog: restarting wedged tunnel (attempt 5)"), 1u);
  EXPECT_EQ(count("[tarnwick] watchdog: 5 restarts without recovery - giving up until a manual "
                  "reconnect"),
            1u);
  EXPECT_TRUE(watchdog_->gave_up());
  EXPECT_EQ(outcomes_.back().kind, RestartOutcome::Kind::GaveUp);
  // The give-up says why: the last restart's failure.
  EXPECT_EQ(outcomes_.back().error, "binding UDP port 51820 failed");
  // The cap is looked at before the back-off: the give-up comes at the first tick after the
  // fifth attempt (660 s), not after another 300 s of a back-off that would only end in it.
  // Each tick from 90 s to then found the wanted tunnel down; after giving up nothing is
  // looked at.
  EXPECT_EQ(count("[tarnwick] watchdog: tunnel is down but should still be running - treating "
                  "as wedged"),
            20u);
}

// A connect by hand re-arms the watchdog at once, whether or not a tick saw the tunnel
// stopped in between: no give-up, no back-off, and the window's count starts again, so the
// next wedge is restarted as attempt 1 without waiting.
TEST_F(WatchdogMachine, AConnectByHandRearmsItWithTheWindowsCount) {
  int at = 0;
  for (int i = 0; i < 5; ++i) {
    state_.tunnel.reset();
    tick(std::chrono::seconds(at += 310));
  }
  ASSERT_EQ(starts_, 5);
  // Told why by whoever saw the tunnel go: said when it gives up.
  watchdog_->note_reason("the tunnel helper ended (killed by signal 9)");
  state_.tunnel.reset();
  tick(std::chrono::seconds(at += 30));
  ASSERT_TRUE(watchdog_->gave_up());
  EXPECT_EQ(outcomes_.back().error, "the tunnel helper ended (killed by signal 9)");
  EXPECT_EQ(watchdog_->restarts_in_window(), 5u);
  EXPECT_TRUE(watchdog_->at_cap(t0_ + std::chrono::seconds(at)));

  // The user's start, with no tick between it and the next loss of the tunnel.
  state_.tunnel = std::make_shared<RunningTunnel>();
  watchdog_->rearm();
  state_.tunnel.reset();
  tick(std::chrono::seconds(at += 1));
  EXPECT_FALSE(watchdog_->gave_up());
  EXPECT_EQ(starts_, 6);
  EXPECT_EQ(count("[tarnwick] watchdog: restarting wedged tunnel (attempt 1)"), 2u);
  EXPECT_EQ(watchdog_->restarts_in_window(), 1u);
  EXPECT_FALSE(watchdog_->at_cap(t0_ + std::chrono::seconds(at)));
}

TEST_F(WatchdogMachine, HealthyAfterTheHealthyPeriodResetsTheBackoff) {
  tick(30s, false);
  tick(60s, false);  // attempt 1
  tick(90s, true);   // 30 s after: too soon to call it recovered
  EXPECT_EQ(watchdog_->backoff_step(), 1u);
  tick(120s, true);
  EXPECT_EQ(count("[tarnwick] watchdog: tunnel healthy since restart - resetting backoff"), 1u);
  EXPECT_EQ(watchdog_->backoff_step(), 0u);
  // A later wedge starts again at attempt 1, without a back-off wait.
  tick(150s, false);
  tick(180s, false);
  EXPECT_EQ(count("[tarnwick] watchdog: restarting wedged tunnel (attempt 1)"), 2u);
}

TEST_F(WatchdogMachine, GivingUpHoldsUntilTheUserStopsAndTheWindowKeepsItsCount) {
  // Wedges by stale handshakes, each restart healthy for a while: only the cap stops it.
  int at = 0;
  const auto wedge_and_recover = [&] {
    tick(std::chrono::seconds(at += 30), false);
    tick(std::chrono::seconds(at += 30), false);
    tick(std::chrono::seconds(at += 30), true);
    tick(std::chrono::seconds(at += 30), true);
  };
  for (int i = 0; i < 5; ++i) wedge_and_recover();
  EXPECT_EQ(starts_, 5);
  tick(std::chrono::seconds(at += 30), false);
  tick(std::chrono::seconds(at += 30), false);
  EXPECT_TRUE(watchdog_->gave_up());
  EXPECT_EQ(starts_, 5);
  tick(std::chrono::seconds(at += 30), false);  // nothing is looked at any more
  EXPECT_TRUE(verdicts_.size() == 1u);
  verdicts_.clear();

  // The user stops the tunnel: idle, and the give-up is forgotten.
  state_.tunnel_wanted = false;
  state_.tunnel.reset();
  tick(std::chrono::seconds(at += 30));
  EXPECT_FALSE(watchdog_->gave_up());
  EXPECT_EQ(starts_, 5);
  // Started again by hand and wedged again inside the same window: given up at once.
  state_.tunnel_wanted = true;
  state_.tunnel = std::make_shared<RunningTunnel>();
  tick(std::chrono::seconds(at += 30), false);
  tick(std::chrono::seconds(at += 30), false);
  EXPECT_EQ(starts_, 5);
  EXPECT_EQ(count("[tarnwick] watchdog: 5 restarts without recovery - giving up until a manual "
                  "reconnect"),
            2u);
}

TEST_F(WatchdogMachine, StoppedTunnelStaysIdleAndAMissingConfigIsSkipped) {
  state_.tunnel_wanted = false;
  state_.tunnel.reset();
  for (int i = 1; i <= 5; ++i) tick(std::chrono::seconds(30 * i), false);
  EXPECT_EQ(starts_, 0);
  EXPECT_TRUE(lines_.empty());

  state_.tunnel_wanted = true;
  state_.last_config.reset();
  tick(180s);
  EXPECT_THAT(lines_, ElementsAre("[tarnwick] watchdog: tunnel is down but should still be "
                                  "running - treating as wedged",
                                  "[tarnwick] watchdog: tunnel wedged but no known config to "
                                  "restart with - skipping"));
  EXPECT_EQ(watchdog_->wedged_count(), 0u);
  EXPECT_EQ(starts_, 0);
}

// A refused device would only be refused again: neither a wedged tunnel nor a wanted one that
// is gone is restarted until a start clears the refusal.
TEST_F(WatchdogMachine, ARefusedDeviceIsNotRestarted) {
  set_control_rejected();
  tick(30s, false);
  tick(60s, false);
  state_.tunnel.reset();
  tick(90s);
  tick(120s);
  EXPECT_EQ(starts_, 0);
  EXPECT_EQ(teardowns_, 0);
  EXPECT_THAT(lines_, ElementsAre("[tarnwick] watchdog: the coordination server rejected this "
                                  "device - no restart until it joins again"));

  set_control_connected();  // what the next agent's start does
  tick(150s);
  EXPECT_EQ(starts_, 1);
}

TEST(WatchdogLoop, FirstEvaluationComesOneIntervalAfterTheStart) {
  asio::io_context ioc;
  runtime::ManualClock clock;
  AppState state;
  state.tunnel_wanted = true;
  state.tunnel = std::make_shared<RunningTunnel>();
  int evaluations = 0;
  WatchdogEnv env;
  env.clock = &clock;
  env.log = [](std::string_view) {};
  env.assess = [&evaluations](RunningTunnel&, Instant) -> asio::awaitable<bool> {
    ++evaluations;
    co_return true;
  };
  runtime::Task task = runtime::Task::spawn(ioc.get_executor(),
                                            run_watchdog(state, WatchdogConfig{}, std::move(env)));
  tarnwick_test::settle(ioc);
  clock.advance(29s);
  tarnwick_test::settle(ioc);
  EXPECT_EQ(evaluations, 0);
  clock.advance(1s);
  tarnwick_test::settle(ioc);
  EXPECT_EQ(evaluations, 1);
  // Ticks missed meanwhile are caught up one after another.
  clock.advance(90s);
  tarnwick_test::settle(ioc);
  EXPECT_EQ(evaluations, 4);
  task.abort();
  tarnwick_test::settle(ioc);
}

TEST(WatchdogHealth, ReadsTheHandshakesOfRealSessions) {
  asio::io_context ioc;
  asio::io_context task_ioc;  // outlives the tunnel, whose task handles hold its strands
  auto wg_clock = std::make_shared<tarnwick_test::ManualWgClock>();
  crypto::X25519Key own{};
  crypto::random_bytes(own);

  auto tunnel = std::make_shared<RunningTunnel>();
  tunnel->table = std::make_shared<dataplane::PeerTable>();
  const auto forever = []() -> asio::awaitable<void> {
    runtime::ManualClock never;
    co_await never.sleep_for(24h);
  };
  // The essential tasks run on a context of their own, so that each assessment below can run
  // its context to the end.
  for (const std::size_t slot : {kTunReaderSlot, kUdpReceiverSlot, kWgTimersSlot}) {
    tunnel->tasks[slot].task = runtime::Task::spawn(task_ioc.get_executor(), forever());
  }
  tarnwick_test::settle(task_ioc);
  const Instant now = Instant{} + 100h;
  tunnel->started_at = now - 1h;

  // A listed peer whose session completes a handshake with a responder of its own.
  const auto add_peer_with_handshake = [&](std::uint32_t index) {
    crypto::X25519Key peer_private{};
    crypto::random_bytes(peer_private);
    dataplane::PeerSetup setup;
    setup.key = dataplane::PeerKey{crypto::x25519_public_key(peer_private)};
    setup.candidate_endpoints = {{asio::ip::make_address("192.0.2.9"), 51820}};
    setup.session_index = index << 8;
    setup.tunnel_ip = asio::ip::make_address("10.77.0.9");
    dataplane::PeerState peer = dataplane::make_peer_state(own, setup, now, wg_clock);
    auto responder = wireguard::new_session(peer_private, crypto::x25519_public_key(own), 0,
                                            (index + 100) << 8, wg_clock);
    std::vector<std::uint8_t> a(2048), b(2048);
    auto r = peer.cells->session->initiate_handshake(a, true);
    const std::vector<std::uint8_t> initiation(r.bytes.begin(), r.bytes.end());
    r = responder->decapsulate(asio::ip::make_address("192.0.2.1"), initiation, b);
    const std::vector<std::uint8_t> response(r.bytes.begin(), r.bytes.end());
    peer.cells->session->decapsulate(asio::ip::make_address("192.0.2.9"), response, a);
    tunnel->table->peers.value.insert_or_assign(setup.key, peer);
  };

  add_peer_with_handshake(1);
  wg_clock->advance(200s);
  EXPECT_FALSE(run_to_end(ioc, assess_tunnel(*tunnel, now)));  // its only handshake is stale
  add_peer_with_handshake(2);
  EXPECT_TRUE(run_to_end(ioc, assess_tunnel(*tunnel, now)));  // a fresh one beside it
  tunnel->started_at = now - 10s;
  tunnel->table->peers.value.clear();
  EXPECT_TRUE(run_to_end(ioc, assess_tunnel(*tunnel, now)));

  tunnel->tasks[kWgTimersSlot].task->abort();
  tarnwick_test::settle(task_ioc);
  EXPECT_FALSE(run_to_end(ioc, assess_tunnel(*tunnel, now)));
  for (auto& slot : tunnel->tasks) {
    if (slot.task) slot.task->abort();
  }
  tarnwick_test::settle(task_ioc);
}

TEST(WatchdogNotification, ShownOnlyWithDesktopNotificationsOn) {
  for (const bool on : {false, true}) {
    std::vector<std::pair<std::string, std::string>> shown;
    AppSettings settings;
    settings.desktop_notifications = on;
    notify_recovered([&settings] { return settings; },
                     [&shown](std::string_view title, std::string_view body) {
                       shown.emplace_back(title, body);
                     });
    if (on) {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].first, "Tarnwick recovered a stuck connection");
      EXPECT_EQ(shown[0].second,
                "The mesh tunnel had wedged and has been automatically restarted.");
    } else {
      EXPECT_TRUE(shown.empty());
    }
  }
}

}  // namespace
}  // namespace tarnwick_core::tunnel
