// The tunnel and profile commands for real: device a runs in this process, its commands
// called the way the dispatcher calls them on an io thread inside a's network namespace, with
// its configuration in a temporary folder and its secrets in the real keyring; device b is a
// whole tunnel of the tarnwick-tunnel tool; the coordination double serves both over TLS.
// a is started from what the page holds (no private key, no token), reports b with bytes
// moving while a ping runs, stops, and loses its tunnel to a profile switch.
//
//   namespace a (192.168.78.1) ---- LAN ---- namespace b (192.168.78.2)
//          \ 10.9.1.0/24                            / 10.9.2.0/24
//           '------ namespace srv: 10.9.0.1 --------'
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "app/command_fixture.hpp"
#include "device_config/key_commands.hpp"
#include "profiles/profile_commands.hpp"
#include "support/coord_server.hpp"
#include "support/keyring.hpp"
#include "support/local_helper.hpp"
#include "support/mesh_device.hpp"
#include "support/mesh_topology.hpp"
#include "support/netns.hpp"
#include "support/netns_lab.hpp"
#include "support/ns_io.hpp"
#include "support/temp_dir.hpp"
#include "tunnel_commands/tunnel_commands.hpp"

#ifndef TARNWICK_TUNNEL
#error "TARNWICK_TUNNEL must name the tarnwick-tunnel tool"
#endif

namespace tarnwick_app {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick_test::Child;
using tarnwick_test::sh;

constexpr int kServerPort = 44301;

struct Device : tarnwick_test::MeshDevice {
  std::string lan_endpoint;
};

class TunnelCommandsNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_NETNS();
    TARNWICK_REQUIRE_KEYRING();
    ASSERT_TRUE(topo_.build());
    a_.ns = topo_.a;
    b_.ns = topo_.b;
    ASSERT_TRUE(
        topo_.lab.link(a_.ns, "a-lan", "192.168.78.1/24", b_.ns, "b-lan", "192.168.78.2/24"));
    a_.name = "a";
    a_.mesh_ip = "10.77.0.1";
    a_.listen_port = 51831;
    a_.lan_endpoint = "192.168.78.1:51831";
    b_.name = "b";
    b_.mesh_ip = "10.77.0.2";
    b_.listen_port = 51832;
    b_.lan_endpoint = "192.168.78.2:51832";

    json::array devices;
    for (const Device* d : {&a_, &b_}) {
      const Device& other = d == &a_ ? b_ : a_;
      devices.push_back(
          {{"name", d->name},
           {"token", d->token()},
           {"public_key_b64", d->keys.pub},
           {"on_hello",
            json::array{{{"type", "peer_list"},
                         {"peers", json::array{tarnwick_test::peer_list_entry(*d, d->lan_endpoint),
                                               tarnwick_test::peer_list_entry(
                                                   other, other.lan_endpoint)}}}}}});
    }
    const auto options = topo_.coord_options(json::serialize(devices), kServerPort);
    server_ = std::make_unique<tarnwick_test::CoordServer>(options);
    launch_ = topo_.launch(TARNWICK_TUNNEL, kServerPort);
    server_url_ = launch_.server_url;
    // The in-process device trusts the test CA the way the tool does.
    ::setenv("SSL_CERT_FILE", topo_.ca.ca_file.c_str(), 1);

    ASSERT_TRUE(start_mesh_tunnel(b_, launch_));

    ns_io_ = std::make_unique<tarnwick_test::NsIo>(a_.ns);
    ASSERT_TRUE(ns_io_->entered());
    // a's tunnel helper serves in a's namespace; its resolver files go to the test's folder.
    auto env = tarnwick_test::LocalHelper::quiet_env();
    env.tunnel.resolver_dir = topo_.dir.path() / "a-resolver";
    env.tunnel.pools = &ns_io_->roles();
    helper_ = std::make_unique<tarnwick_test::LocalHelper>(ns_io_->io().get_executor(), env);
    ctx_ = std::make_unique<CommandContext>(
        CommandContext{helper_->link(), ns_io_->roles(), topo_.dir.path() / "config", shell_});
  }

  void TearDown() override {
    if (ctx_) {
      EXPECT_TRUE(call(tunnel_table_, "wg_stop_tunnel").ok());
    }
    EXPECT_TRUE(stop_mesh_tunnel(b_));
    ctx_.reset();
    helper_.reset();
    ns_io_.reset();
    server_.reset();
  }

  CommandResult call(CommandTable table, std::string_view name, std::string args = "{}") {
    for (const auto& e : table) {
      if (e.name != name) continue;
      std::optional<CommandResult> out;
      ns_io_->run(tarnwick_test::answer_into(out, e.handler(*ctx_, args)));
      return out ? std::move(*out) : tarnwick_core::fail("no answer");
    }
    return tarnwick_core::fail("no command {}", name);
  }
  json::value ok(CommandTable table, std::string_view name, std::string args = "{}") {
    auto r = call(table, name, std::move(args));
    EXPECT_TRUE(r.ok()) << name << ": " << r.error();
    return r ? json::parse(*r) : json::value();
  }

  // What the page sends to start: the configuration it shows, without the two secrets.
  std::string page_start_args() const {
    return json::serialize(json::object{{"config",
                                         {{"listen_port", a_.listen_port},
                                          {"tunnel_address", a_.mesh_ip},
                                          {"tunnel_prefix", 16},
                                          {"server_url", server_url_},
                                          {"device_id", nullptr},
                                          {"device_token", nullptr},
                                          {"private_key_b64", ""}}}});
  }

  // The status's entry for b, once it has one.
  std::optional<json::object> peer_b(const json::value& status) {
    for (const auto& p : status.at("peers").as_array())
      if (p.at("public_key_b64") == json::value(b_.keys.pub)) return p.as_object();
    return std::nullopt;
  }

  std::string interface_of_a() {
    auto guard_free = [this]() -> boost::asio::awaitable<std::string> {
      tarnwick_core::AppState& app = helper_->state();
      auto guard = co_await app.tunnel_lock.lock();
      co_return app.tunnel ? app.tunnel->interface_name : std::string();
    };
    return ns_io_->run(guard_free());
  }

  tarnwick_test::MeshTopology topo_;
  Device a_, b_;
  tarnwick_test::TunnelLaunch launch_;
  std::string server_url_;
  std::unique_ptr<tarnwick_test::CoordServer> server_;
  tarnwick_test::RecordingShell shell_;
  std::unique_ptr<tarnwick_test::NsIo> ns_io_;
  std::unique_ptr<tarnwick_test::LocalHelper> helper_;
  std::unique_ptr<CommandContext> ctx_;
  CommandTable tunnel_table_ = tunnel_commands();
};

TEST_F(TunnelCommandsNetns, StartStatusStopAndSwitchThroughTheCommands) {
  // Enrolled as the page would have saved it: the secrets go to the keyring.
  ASSERT_TRUE(ok(key_commands(), "wg_save_config",
                 json::serialize(json::object{{"config",
                                               {{"private_key_b64", a_.keys.priv},
                                                {"listen_port", a_.listen_port},
                                                {"tunnel_address", a_.mesh_ip},
                                                {"tunnel_prefix", 16},
                                                {"server_url", server_url_},
                                                {"device_id", "a"},
                                                {"device_token", a_.token()}}}}))
                  .is_null());
  EXPECT_EQ(tarnwick_test::read_file(topo_.dir.path() / "config" / "config.json").find(a_.token()),
            std::string::npos);

  ASSERT_TRUE(ok(tunnel_table_, "wg_start_tunnel", page_start_args()).is_null());
  // The server let a in with the token of the profile.
  ASSERT_TRUE(server_->wait_event("a", "connected", 1, 60).is_object());
  const json::value messages = server_->messages("a");
  EXPECT_EQ(messages.at("connections").at(0).at("authorization"),
            json::value("Bearer " + a_.token()));
  EXPECT_EQ(call(tunnel_table_, "wg_start_tunnel", page_start_args()).error(),
            "Tunnel already running; stop it first");

  // A ping runs while the page polls: b is listed, its handshake completes and the byte
  // counters move.
  Child ping({"ip", "netns", "exec", a_.ns, "ping", "-i", "0.2", "-c", "100", b_.mesh_ip},
             topo_.dir.path() / "ping.log");
  std::uint64_t first_rx = 0, last_rx = 0;
  std::optional<json::object> entry;
  bool moving = false;
  for (int poll = 0; poll < 100 && !moving; ++poll) {
    std::this_thread::sleep_for(300ms);
    const json::value status = ok(tunnel_table_, "wg_tunnel_status");
    EXPECT_EQ(status.at("running"), true);
    entry = peer_b(status);
    if (!entry) continue;
    last_rx = entry->at("rx_bytes").to_number<std::uint64_t>();
    if (first_rx == 0) first_rx = last_rx;
    moving = entry->at("handshake_complete") == true && last_rx > first_rx &&
             entry->at("tx_bytes").to_number<std::uint64_t>() > 0;
  }
  ASSERT_TRUE(moving) << tarnwick_test::read_file(topo_.dir.path() / "ping.log")
                      << tarnwick_test::read_file(b_.log);
  // The resolver files are in place: the system is pointed at the tunnel's resolver.
  const json::value running = ok(tunnel_table_, "wg_tunnel_status");
  // The server's list came: the page may now call an empty list "no other device".
  EXPECT_EQ(running.at("peer_list_received"), true);
  EXPECT_EQ(running.at("resolver_handover"), true);
  EXPECT_EQ(running.at("resolver_handover_failure"), nullptr);
  EXPECT_EQ(entry->at("device_name"), "b");
  EXPECT_EQ(entry->at("tunnel_ip"), json::value(b_.mesh_ip));
  EXPECT_EQ(entry->at("endpoint"), json::value(b_.lan_endpoint));
  EXPECT_EQ(entry->at("confirmed"), true);
  // The peers' ICE agents look for the direct path too; by now they are on it or about to be.
  const std::string ice_state = json::value_to<std::string>(entry->at("ice_state"));
  EXPECT_TRUE(ice_state == "checking" || ice_state == "connected" || ice_state == "completed")
      << ice_state;
  EXPECT_EQ(entry->at("relayed"), false);
  EXPECT_TRUE(entry->at("rtt_ms").is_number());
  EXPECT_EQ(entry->at("loss_pct").to_number<double>(), 0.0);
  ping.stop();

  // Stop: the status is empty again, the interface is gone, a second stop is harmless.
  const std::string ifname = interface_of_a();
  ASSERT_FALSE(ifname.empty());
  EXPECT_TRUE(ok(tunnel_table_, "wg_stop_tunnel").is_null());
  EXPECT_EQ(
      ok(tunnel_table_, "wg_tunnel_status"),
      json::parse(
          R"({"running":false,"peers":[],"restarts":0,"relay_connected":false,"peer_list_received":false,"failed":false,"failure":null,"resolver_handover":null,"resolver_handover_failure":null,"exit_node_failure":null,"journal_warning":null,"reconnecting":false})"));
  EXPECT_NE(sh(fmt::format("ip -n {} link show {} >/dev/null 2>&1", a_.ns, ifname)), 0);
  EXPECT_TRUE(ok(tunnel_table_, "wg_stop_tunnel").is_null());

  // Start again where the resolver files cannot be written (as for a user who may not write
  // the system's resolver folder): the tunnel runs, and its status says that the system was
  // not pointed at its resolver, and why.
  const std::filesystem::path resolver_dir = topo_.dir.path() / "a-resolver";
  std::filesystem::remove_all(resolver_dir);
  std::ofstream(resolver_dir) << "a file where the folder should be\n";
  ASSERT_TRUE(ok(tunnel_table_, "wg_start_tunnel", page_start_args()).is_null());
  json::value refused;
  for (int poll = 0; poll < 50; ++poll) {
    refused = ok(tunnel_table_, "wg_tunnel_status");
    if (!refused.at("resolver_handover").is_null()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(refused.at("running"), true);
  EXPECT_EQ(refused.at("resolver_handover"), false);
  EXPECT_THAT(json::value_to<std::string>(refused.at("resolver_handover_failure")),
              ::testing::StartsWith("failed to create " + resolver_dir.string() + ": "));

  // Then switch to a new profile: the tunnel stops, and the new profile has no identity to
  // start with.
  ASSERT_TRUE(server_->wait_event("a", "connected", 2, 60).is_object());
  EXPECT_TRUE(tarnwick_test::ping_reachable(a_.ns, b_.mesh_ip));
  const json::value made = ok(profile_commands(), "tarn_create_profile", R"({"name":"Second"})");
  const std::string second(made.at("id").as_string());
  EXPECT_TRUE(
      ok(profile_commands(), "tarn_switch_profile", json::serialize(json::object{{"id", second}}))
          .is_null());
  EXPECT_FALSE(helper_->state().tunnel_wanted.load());
  EXPECT_EQ(ok(tunnel_table_, "wg_tunnel_status").at("running"), false);
  ASSERT_TRUE(server_->wait_event("a", "disconnected", 2, 30).is_object());
  EXPECT_TRUE(ok(key_commands(), "wg_load_config").is_null());
  EXPECT_EQ(call(tunnel_table_, "wg_start_tunnel",
                 json::serialize(json::object{{"config", {{"server_url", server_url_}}}}))
                .error(),
            tarnwick_core::missing_identity_error());

  // Back on the default profile its saved identity starts the tunnel again.
  std::filesystem::remove(resolver_dir);
  EXPECT_TRUE(ok(profile_commands(), "tarn_switch_profile", R"({"id":"default"})").is_null());
  ASSERT_TRUE(ok(tunnel_table_, "wg_start_tunnel", page_start_args()).is_null());
  ASSERT_TRUE(server_->wait_event("a", "connected", 3, 60).is_object());
  EXPECT_TRUE(tarnwick_test::ping_reachable(a_.ns, b_.mesh_ip));

  // The program goes away without a stop (a crash): its helper takes the tunnel down.
  const std::string last_ifname = interface_of_a();
  ASSERT_FALSE(last_ifname.empty());
  helper_->link().close();
  helper_->wait_ended();
  EXPECT_EQ(helper_->state().tunnel, nullptr);
  EXPECT_FALSE(helper_->state().tunnel_wanted.load());
  EXPECT_NE(sh(fmt::format("ip -n {} link show {} >/dev/null 2>&1", a_.ns, last_ifname)), 0);
  ASSERT_TRUE(server_->wait_event("a", "disconnected", 3, 30).is_object());
}

}  // namespace
}  // namespace tarnwick_app
