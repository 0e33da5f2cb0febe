// The tunnel commands without a real tunnel: the status report of a running tunnel record
// built by hand (peers with and without sessions, flags, counters), its computations as
// tables, the completion of a start's configuration from the saved one, and start and stop
// where they need no host networking.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "app/command_fixture.hpp"
#include "config/tunnel_config.hpp"
#include "crypto/random.hpp"
#include "crypto/x25519.hpp"
#include "dataplane/peer_state.hpp"
#include "support/keyring.hpp"
#include "support/wg_clock.hpp"
#include "tunnel_commands/tunnel_commands.hpp"
#include "tunnel_link/status_report.hpp"
#include "wireguard/session.hpp"

namespace tarnwick_app {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace tc = tarnwick_core;
namespace wg = tarnwick_core::wireguard;
using namespace std::chrono_literals;
using tc::dataplane::PeerKey;
using tc::dataplane::PeerSetup;
using tc::dataplane::PeerState;
using namespace tarnwick_core::tunnel_link;

// Calls the commands through their table. The tests also reach behind it: app_ is the state the
// helper's side reports from, and helper_ counts the connections made to it.
class TunnelCommands : public tarnwick_test::CommandFixture {
 protected:
  CommandTable table = tunnel_commands();
};

TEST_F(TunnelCommands, StatusWithoutATunnel) {
  // No helper runs: nothing to ask, and a status poll starts none.
  const std::string idle =
      R"({"running":false,"peers":[],"restarts":0,"relay_connected":false,"peer_list_received":false,"failed":false,"failure":null,"resolver_handover":null,"resolver_handover_failure":null,"exit_node_failure":null,"journal_warning":null,"reconnecting":false})";
  // The raw answer is compared here, not its parsed form, so this also fixes the member order and
  // the lack of spaces.
  auto text = call(table, "wg_tunnel_status");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, idle);
  EXPECT_EQ(helper_.connects(), 0);
  // A helper without a tunnel answers the same over its socket. The restarts are the
  // program's watchdog's, which outlives every helper; a helper's own count is not used.
  ASSERT_TRUE(helper_.link().ensure_started().ok());
  EXPECT_EQ(ok(table, "wg_tunnel_status"), json::parse(idle));
  // Two different counts show which one is reported: the answer is 3, from the link's state, and
  // the 7 in the helper's state is ignored.
  app_.restarts = 7;
  helper_.link().state().restarts = 3;
  EXPECT_EQ(ok(table, "wg_tunnel_status").at("restarts"), 3);
  // The status calls went over the connection that ensure_started made; none of them opened
  // another.
  EXPECT_EQ(helper_.connects(), 1);
}

// With no helper running, a stop answers at once and starts none. With one running, the first stop
// clears tunnel_wanted and the second finds nothing to do, yet both answer null.
TEST_F(TunnelCommands, StopAnswersNullEvenWithoutATunnel) {
  EXPECT_TRUE(ok(table, "wg_stop_tunnel").is_null());
  EXPECT_EQ(helper_.connects(), 0);
  ASSERT_TRUE(helper_.link().ensure_started().ok());
  app_.tunnel_wanted = true;
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(ok(table, "wg_stop_tunnel").is_null());
  EXPECT_FALSE(app_.tunnel_wanted.load());
}

// The walk starts at the current slot and goes backwards, each session weighing a third of the one
// before it: 9, 3, 1. A session's own loss is the lost share of the packets expected.
TEST(TunnelStatusParts, LossEstimateWeighsNewerSessionsMore) {
  struct Case {
    const char* what;
    std::size_t current;
    // Slot number with its counters: packets expected, then packets received. In the one-session
    // case 100 expected and 90 received give a loss of 0.1.
    std::vector<std::pair<std::size_t, wg::SlotStats>> slots;
    float loss;
  };
  // Worked for slots 1 and 0: losses 0.5 and 0 give (9 * 0.5 + 3 * 0) / 12 = 0.375. With three
  // sessions (9 + 3 + 0) / 13 = 12/13. A session that expected nothing counts as no loss, which
  // also avoids a division by zero.
  const std::vector<Case> cases = {
      {"no session", 0, {}, 0.0f},
      {"nothing expected yet", 2, {{2, {0, 0}}}, 0.0f},
      {"one session", 0, {{0, {100, 90}}}, 0.1f},
      {"newest 9, older 3", 1, {{1, {100, 50}}, {0, {100, 100}}}, 0.375f},
      // Going back from slot 0 wraps to slot 7; an empty slot between leaves the weight.
      {"wrapping with a gap", 0, {{0, {10, 10}}, {6, {10, 0}}}, 0.25f},
      {"three sessions", 5, {{5, {4, 0}}, {4, {4, 0}}, {3, {4, 4}}}, 12.0f / 13.0f},
  };
  for (const Case& c : cases) {
    wg::SessionStats stats;
    stats.current_slot = c.current;
    for (const auto& [slot, counters] : c.slots) stats.slots[slot] = counters;
    EXPECT_FLOAT_EQ(loss_estimate(stats), c.loss) << c.what;
  }
}

// A handshake counts as complete for less than 180 seconds. The age is cut down to whole seconds
// but the limit is tested on the exact time: 179.999 s reads 179 and is complete, 180.000 s reads
// 180 and is not.
TEST(TunnelStatusParts, SessionFieldsAndTheHandshakeLimit) {
  struct Case {
    std::optional<std::chrono::milliseconds> since;
    std::optional<std::chrono::milliseconds> rtt;
    bool complete;
    std::optional<std::uint64_t> secs;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false, std::nullopt},
      {179'999ms, 12ms, true, 179},
      {180'000ms, 12ms, false, 180},
      {500ms, std::nullopt, true, 0},
  };
  for (const Case& c : cases) {
    wg::SessionStats stats;
    // Left unset for a peer that never finished a handshake; its age is then reported as absent
    // rather than as 0, which would mean just now.
    if (c.since) stats.since_last_handshake = *c.since;
    stats.rtt = c.rtt;
    PeerStatusEntry e;
    fill_session_fields(e, stats);
    EXPECT_EQ(e.handshake_complete, c.complete);
    EXPECT_EQ(e.last_handshake_secs_ago, c.secs);
    EXPECT_EQ(e.rtt_ms, c.rtt ? std::optional<std::uint64_t>(c.rtt->count()) : std::nullopt);
    // No slot has counters in these cases, so the loss stays 0 however old the handshake is.
    EXPECT_EQ(e.loss_pct, 0.0f);
  }
}

// Three things must agree: the peer offers an exit, peer routes are accepted, and the user's
// choice allows this peer. No choice and "auto" both take a peer that offers; "off" takes none; a
// key takes only the peer it names.
TEST(TunnelStatusParts, ExitNodeInUse) {
  const std::string key = "q8CT1ZU0JTn4x5M0wnrCvmSLBu+u54g/tRqlk4RbnU0=";
  struct Case {
    std::optional<std::string> choice;
    bool accept_routes;
    bool offers;
    bool in_use;
  };
  std::string other_case = key;
  // Differs from the key only in the case of its first letter. Keys in base64 are case sensitive,
  // so this names a different peer, while spaces around a key are ignored.
  other_case[0] = 'Q';
  const std::vector<Case> cases = {
      {std::nullopt, true, true, true},
      {std::string(" auto "), true, true, true},
      {std::string(""), true, true, true},
      {std::string("  off \t"), true, true, false},
      {key, true, true, true},
      {" " + key + " ", true, true, true},
      {other_case, true, true, false},
      {std::nullopt, false, true, false},
      {std::nullopt, true, false, false},
  };
  for (const Case& c : cases) {
    tc::AppSettings settings;
    settings.exit_node = c.choice;
    settings.accept_peer_routes = c.accept_routes;
    EXPECT_EQ(exit_node_in_use(c.offers, settings, key), c.in_use)
        << (c.choice ? *c.choice : "none") << " " << c.accept_routes << " " << c.offers;
  }
}

// Two clocks are at work: handshake ages and round trips follow wg_clock, while the age of the
// last packet is measured against the instant given to tunnel_status. The test moves both by hand,
// so the limits can be hit exactly.
TEST_F(TunnelCommands, StatusReportsEveryPeerOfAHeldTunnel) {
  auto wg_clock = std::make_shared<tarnwick_test::ManualWgClock>();
  auto tunnel = std::make_shared<tc::tunnel::RunningTunnel>();
  tunnel->table = std::make_shared<tc::dataplane::PeerTable>();
  // Together with the default of accepting peer routes, this makes a peer that offers an exit
  // count as the one in use.
  tunnel->settings.exit_node = "auto";
  tc::crypto::X25519Key own{};
  tc::crypto::random_bytes(own);
  // Far from the clock's zero, so that going back 59 seconds below still gives an ordinary
  // instant.
  const tc::runtime::Instant now = tc::runtime::Instant{} + 1000h;

  // Puts a peer into the table and hands back its state with its private key. The returned state
  // and the table's copy share their cells, so what the test later writes through cells appears in
  // the report.
  auto add_peer = [&](std::string name, const char* ip, std::uint32_t index) {
    tc::crypto::X25519Key peer_private{};
    tc::crypto::random_bytes(peer_private);
    PeerSetup setup;
    setup.key = PeerKey{tc::crypto::x25519_public_key(peer_private)};
    setup.device_name = std::move(name);
    setup.candidate_endpoints = {{asio::ip::make_address("192.0.2.9"), 51820},
                                 {asio::ip::make_address("2001:db8::9"), 51821}};
    // Indices 1 and 2 become 256 and 512, and the responder below uses 200 * 256 = 51200, so the
    // three sessions stay apart with their low eight bits zero.
    setup.session_index = index << 8;
    setup.tunnel_ip = asio::ip::make_address(ip);
    PeerState peer = tc::dataplane::make_peer_state(own, setup, now, wg_clock);
    tunnel->table->peers.value.insert_or_assign(setup.key, peer);
    return std::make_pair(peer, peer_private);
  };

  // "quiet": no session, nothing received.
  auto [quiet, quiet_private] = add_peer("quiet", "10.77.0.2", 1);
  // The endpoint in use lives in the cells, apart from the candidates given in the setup, and is
  // reported on its own.
  quiet.cells->endpoint.value = {asio::ip::make_address("192.0.2.9"), 51820};
  // "busy": a completed handshake 179 s ago, traffic, the relay, an exit offer, a packet
  // 59 s ago.
  auto [busy, busy_private] = add_peer("busy", "10.77.0.3", 2);
  // The far end of busy's session: it holds that peer's private key and our public key, and runs
  // on the same clock, so a real handshake can be played through without sockets.
  auto responder =
      wg::new_session(busy_private, tc::crypto::x25519_public_key(own), 0, 200 << 8, wg_clock);
  std::vector<std::uint8_t> a(2048), b(2048);
  auto r = busy.cells->session->initiate_handshake(a, true);
  // The message is copied out because r is assigned again by the responder's answer.
  const std::vector<std::uint8_t> initiation(r.bytes.begin(), r.bytes.end());
  // 7 ms pass on the way out and 7 ms on the way back, which gives the round trip of 14 ms
  // expected in the report.
  wg_clock->advance(7ms);
  r = responder->decapsulate(asio::ip::make_address("192.0.2.1"), initiation, b);
  const std::vector<std::uint8_t> response(r.bytes.begin(), r.bytes.end());
  wg_clock->advance(7ms);
  // Taking in the response completes the handshake, so its age counts from here: the 179 s that
  // follow leave it one second short of stale.
  busy.cells->session->decapsulate(asio::ip::make_address("192.0.2.10"), response, a);
  wg_clock->advance(179s);
  busy.cells->os.value = "linux";
  busy.cells->endpoint.value = {asio::ip::make_address("2001:db8::10"), 5};
  // A peer is confirmed while its last packet is less than 60 s old; 59 s is the last whole second
  // that passes.
  busy.cells->last_rx.value = now - 59s;
  busy.cells->traffic.tx_bytes = 1234;
  busy.cells->traffic.rx_bytes = 5678;
  busy.cells->on_relay = true;
  busy.cells->offers_exit_node = true;
  tunnel->table->relay_connected = true;
  // From here both tunnel_status and the helper see this record as the running tunnel.
  app_.tunnel = tunnel;

  const TunnelStatus status = tarnwick_test::run_to_end(io_, tunnel_status(app_, now));
  EXPECT_FALSE(status.running);  // no watched task lives
  // A tunnel is held but none of its tasks is alive, which is reported as a failure and not as a
  // plain stop. The peers are still listed.
  EXPECT_TRUE(status.failed);
  EXPECT_EQ(status.failure, "a task of the tunnel has ended");
  EXPECT_TRUE(status.relay_connected);
  ASSERT_EQ(status.peers.size(), 2u);
  const json::value report = json::parse(write_tunnel_status(status));
  const json::array& peers = report.at("peers").as_array();
  const json::object* q = nullptr;
  const json::object* v = nullptr;
  // The table's order is not relied on: the condition picks which pointer to set by the name of
  // the entry.
  for (const auto& p : peers) (p.at("device_name") == "quiet" ? q : v) = &p.as_object();
  ASSERT_TRUE(q && v);
  // The whole entry is compared, so an unexpected extra member fails too. Values that need a
  // session or a report from the peer are null, not zero, while plain counters start at 0.
  EXPECT_EQ(
      *q,
      json::parse(fmt::format(
          R"({{"public_key_b64":"{}","device_name":"quiet","os":null,
      "endpoint":"192.0.2.9:51820","tunnel_ip":"10.77.0.2","handshake_complete":false,
      "last_handshake_secs_ago":null,"tx_bytes":0,"rx_bytes":0,"rtt_ms":null,"loss_pct":0,
      "confirmed":false,"candidates":["192.0.2.9:51820","[2001:db8::9]:51821"],
      "ice_state":"new","relayed":false,"offers_exit_node":false,"exit_node_in_use":false}})",
          tc::dataplane::peer_key_text(PeerKey{tc::crypto::x25519_public_key(quiet_private)}))));
  EXPECT_EQ(v->at("os"), "linux");
  // An IPv6 address is put in brackets so that the port can be told from its last group.
  EXPECT_EQ(v->at("endpoint"), "[2001:db8::10]:5");
  EXPECT_EQ(v->at("handshake_complete"), true);
  EXPECT_EQ(v->at("last_handshake_secs_ago"), 179);
  EXPECT_EQ(v->at("rtt_ms"), 14);
  EXPECT_EQ(v->at("tx_bytes"), 1234);
  EXPECT_EQ(v->at("rx_bytes"), 5678);
  EXPECT_EQ(v->at("confirmed"), true);
  EXPECT_EQ(v->at("relayed"), true);
  EXPECT_EQ(v->at("exit_node_in_use"), true);
  // The key order of an entry is the report's own.
  std::vector<std::string> keys;
  for (const auto& m : *v) keys.emplace_back(m.key());
  // Comparing JSON objects ignores the order of members, so the order is checked separately. The
  // parser keeps members in the order of the text, which makes this the order written.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "public_key_b64", "device_name", "os", "endpoint", "tunnel_ip",
                      "handshake_complete", "last_handshake_secs_ago", "tx_bytes", "rx_bytes",
                      "rtt_ms", "loss_pct", "confirmed", "candidates", "ice_state", "relayed",
                      "offers_exit_node", "exit_node_in_use"}));

  // One second later the handshake is stale and the last packet 60 s old.
  wg_clock->advance(1s);
  // The status command carries the same report over the helper's socket.
  ASSERT_TRUE(helper_.link().ensure_started().ok());
  const json::value through_socket = ok(table, "wg_tunnel_status");
  // Only the number of peers is compared, because the command is not given an instant and so the
  // age of the last packet is not under the test's control here.
  EXPECT_EQ(through_socket.at("peers").as_array().size(), status.peers.size());
  // The given instant moves by the same second as wg_clock did; with only one of them moved,
  // either the handshake or the confirmation would still pass.
  const TunnelStatus later = tarnwick_test::run_to_end(io_, tunnel_status(app_, now + 1s));
  for (const auto& e : later.peers) {
    if (e.device_name != "busy") continue;
    EXPECT_FALSE(e.handshake_complete);
    // The age goes on being reported after the handshake has stopped counting as complete.
    EXPECT_EQ(e.last_handshake_secs_ago, 180u);
    EXPECT_FALSE(e.confirmed);
  }
  app_.tunnel.reset();
}

// Completion fills gaps and never replaces what the page sent. Key and token are taken only if the
// page's server is the saved one or the page names none.
TEST(StartConfig, CompletionFromTheSavedConfiguration) {
  tc::TunnelConfig saved;
  saved.private_key_b64 = "saved-key";
  saved.device_token = "saved-token";
  saved.device_id = "saved-id";
  saved.server_url = "https://coord.test";
  saved.tunnel_address = "100.64.0.9";
  saved.listen_port = 1111;

  tc::TunnelConfig page;
  page.private_key_b64 = "page-key";
  page.device_id = "page-id";
  // Differs from the saved address by the closing slash alone. It still counts as the same server,
  // and the page's spelling is the one kept.
  page.server_url = "https://coord.test/";
  page.tunnel_address = "100.64.0.5";
  // The missing token is enough to make a start incomplete, even with key, id and server present.
  EXPECT_FALSE(start_config_complete(page));
  // Only the token is missing: it comes from the saved configuration, the rest stays.
  tc::TunnelConfig got = complete_start_config(page, saved);
  EXPECT_EQ(got.device_token, "saved-token");
  EXPECT_EQ(got.private_key_b64, "page-key");
  EXPECT_EQ(got.server_url, "https://coord.test/");
  EXPECT_EQ(got.device_id, "page-id");
  EXPECT_EQ(got.tunnel_address, "100.64.0.5");
  // The port is not completed: the page's default stays and the saved 1111 is not used.
  EXPECT_EQ(got.listen_port, 51820);

  // The page names another server: its secrets are not sent there.
  tc::TunnelConfig elsewhere;
  elsewhere.server_url = "https://other.test";
  got = complete_start_config(elsewhere, saved);
  EXPECT_EQ(got.private_key_b64, "");
  EXPECT_EQ(got.device_token, std::nullopt);
  // The id is no secret, so it is filled in even for another server, unlike the key and the token.
  EXPECT_EQ(got.device_id, "saved-id");
  EXPECT_EQ(got.server_url, "https://other.test");

  // The page sends no server: everything missing comes from the saved configuration.
  got = complete_start_config(tc::TunnelConfig{}, saved);
  EXPECT_EQ(got.private_key_b64, "saved-key");
  EXPECT_EQ(got.device_token, "saved-token");
  EXPECT_EQ(got.server_url, "https://coord.test");
  EXPECT_EQ(got.tunnel_address, "");

  // Nothing saved: unchanged.
  EXPECT_EQ(complete_start_config(elsewhere, std::nullopt), elsewhere);
}

TEST_F(TunnelCommands, AnIncompleteStartWithNothingSavedReachesTheStartUnchanged) {
  // Completing the start looks for a saved configuration, whose secrets are in the keyring, so the
  // test needs one that answers.
  TARNWICK_REQUIRE_KEYRING();
  // With nothing saved there is no key to add, and the start itself refuses with its own error
  // rather than one about the lookup.
  EXPECT_EQ(error(table, "wg_start_tunnel", R"({"config":{"server_url":"https://coord.test"}})"),
            tc::missing_identity_error());
  EXPECT_EQ(error(table, "wg_start_tunnel", "{}"),
            "invalid args `config` for command `wg_start_tunnel`: command wg_start_tunnel "
            "missing required key config");
  // Neither refusal leaves a wish for a tunnel or a half-made record behind.
  EXPECT_FALSE(app_.tunnel_wanted.load());
  EXPECT_EQ(app_.tunnel, nullptr);
}

}  // namespace
}  // namespace tarnwick_app
