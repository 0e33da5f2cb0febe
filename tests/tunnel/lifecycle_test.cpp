// The pure rules of tunnel start and the running record: the server host of a URL, the MTU
// clamp, the IPv6 switch, the liveness test of the essential tasks and the watcher's route
// check.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "runtime/task.hpp"
#include "support/coro.hpp"
#include "tunnel/network_watcher.hpp"
#include "tunnel/running_tunnel.hpp"
#include "tunnel/start.hpp"

namespace tarnwick_core::tunnel {
namespace {

namespace asio = boost::asio;

// Table tests that pass each row through one function of the tunnel code and compare the result
// with the row's expected columns. The URL, MTU, IPv6 and rebind tables need no set-up beyond
// their rows. The liveness table fills the task slots of a RunningTunnel with coroutines on a
// local io_context, which runs only when the test settles it. Its rows share that io_context, so
// each one aborts its tasks and settles again before the next begins.
TEST(ServerHostFromUrl, Table) {
  const struct {
    const char* url;
    std::optional<std::string> host;
  } cases[] = {
      {"https://coord.example.com:8443/api/", "coord.example.com"},
      {"http://10.0.0.1:80", "10.0.0.1"},
      {"coord.example.com", "coord.example.com"},
      {"coord.example.com///", "coord.example.com"},
      {"https://", "https"},  // trailing "/" go first, so no scheme is left to strip
      {"https:///path", std::nullopt},
      {"", std::nullopt},
      {"ftp://host/x", "ftp"},  // neither scheme: the text stays and is cut at ":"
      {"HTTPS://host", "HTTPS"},
      {"https://user@host:1/", "user@host"},
  };
  for (const auto& c : cases) EXPECT_EQ(server_host_from_url(c.url), c.host) << c.url;
}

TEST(ClampMtu, Table) {
  const struct {
    std::uint16_t asked;
    unsigned used;
    // Unset when the asked value is used as it is, both bounds included: 1280 gives no line, 1279
    // gives 1280 and a line with both numbers.
    std::optional<std::string> line;
  } cases[] = {
      {1280, 1280, std::nullopt},
      {1440, 1440, std::nullopt},
      {1420, 1420, std::nullopt},
      {1000, 1280, "[tarnwick] mtu: 1000 is outside 1280-1440, using 1280"},
      {1279, 1280, "[tarnwick] mtu: 1279 is outside 1280-1440, using 1280"},
      {1441, 1440, "[tarnwick] mtu: 1441 is outside 1280-1440, using 1440"},
      {1500, 1440, "[tarnwick] mtu: 1500 is outside 1280-1440, using 1440"},
      {9000, 1440, "[tarnwick] mtu: 9000 is outside 1280-1440, using 1440"},
      {0, 1280, "[tarnwick] mtu: 0 is outside 1280-1440, using 1280"},
  };
  for (const auto& c : cases) {
    const auto choice = clamp_mtu(c.asked);
    EXPECT_EQ(choice.mtu, c.used) << c.asked;
    EXPECT_EQ(choice.log_line, c.line) << c.asked;
  }
}

TEST(Ipv6PeersDisabled, Table) {
  const struct {
    // Unset and "" both leave IPv6 peers on. Surrounding whitespace is ignored, but the rest must
    // match whole and by case: "\n1\n" disables, "YES" and "yes please" do not.
    std::optional<std::string_view> value;
    bool disabled;
  } cases[] = {
      {std::nullopt, false}, {"1", true},     {"true", true}, {"yes", true},
      {"  yes \t", true},    {"\n1\n", true}, {"YES", false}, {"True", false},
      {"0", false},          {"", false},     {"no", false},  {"yes please", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ipv6_peers_disabled(c.value), c.disabled) << (c.value ? *c.value : "(unset)");
}

// Nobody advances this clock, so the task stays pending until it is aborted.
asio::awaitable<void> forever() {
  runtime::ManualClock clock;
  co_await clock.sleep_for(std::chrono::hours(1));
}
asio::awaitable<void> at_once() {
  co_return;
}

TEST(TunnelTasksAlive, Table) {
  asio::io_context io;
  enum Kind { empty, running, finished };
  const struct {
    Kind reader, receiver, timers, ice;
    bool alive;
  } cases[] = {
      {running, running, running, running, true},
      {running, running, running, empty, true},  // relay-only: no ICE manager
      {running, running, running, finished, true},
      {finished, running, running, running, false},
      {running, finished, running, running, false},
      {running, running, finished, running, false},
      {empty, running, running, running, false},
      {running, running, empty, running, false},
  };
  for (const auto& c : cases) {
    RunningTunnel tunnel;
    std::vector<runtime::Task> started;
    // The position here becomes the slot index, so the order must stay that of RunningTunnel's
    // tasks.
    const Kind kinds[] = {c.reader, c.receiver, c.timers, c.ice};
    for (std::size_t slot = 0; slot < 4; ++slot) {
      if (kinds[slot] == empty) continue;
      auto task =
          runtime::Task::spawn(io.get_executor(), kinds[slot] == running ? forever() : at_once());
      tunnel.tasks[slot].task = task;
      started.push_back(task);
    }
    // Lets the at_once bodies end before liveness is read; otherwise a finished row could still
    // look running.
    tarnwick_test::settle(io);
    EXPECT_EQ(tunnel_tasks_alive(tunnel), c.alive) << c.reader << c.receiver << c.timers << c.ice;
    // The forever tasks cannot end by themselves; the settle after the abort lets them unwind
    // before the next row.
    for (auto& task : started) task.abort();
    tarnwick_test::settle(io);
  }
}

TEST(DecideRebind, Table) {
  using underlay::UnderlayRoute;
  const UnderlayRoute eth0{"eth0", 2, boost::asio::ip::make_address_v4("192.168.1.1")};
  // Same gateway as eth0, so the eth0 to wlan row shows that a change of interface alone counts as
  // a move.
  const UnderlayRoute wlan{"wlan0", 3, boost::asio::ip::make_address_v4("192.168.1.1")};
  const struct {
    std::optional<UnderlayRoute> stored, now;
    bool lost;
    // A move is logged only when a rebind has both an old and a new route to name.
    bool rebind, log_move;
  } cases[] = {
      {eth0, std::nullopt, true, false, false},
      {eth0, std::nullopt, false, true, false},
      {std::nullopt, std::nullopt, false, true, false},
      {std::nullopt, eth0, false, true, false},
      {std::nullopt, eth0, true, true, false},
      {eth0, wlan, false, true, true},
      {eth0, eth0, false, false, false},
      {eth0, eth0, true, true, true},
  };
  for (const auto& c : cases) {
    const auto d = decide_rebind(c.stored, c.now, c.lost);
    EXPECT_EQ(d.rebind, c.rebind);
    EXPECT_EQ(d.log_move, c.log_move);
  }
}

}  // namespace
}  // namespace tarnwick_core::tunnel
