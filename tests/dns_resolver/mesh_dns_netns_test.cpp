// The mesh resolver of a whole tunnel (tarnwick-tunnel in a namespace of its own, with the
// coordination double in another), asked by dig at the tunnel address, one row per kind of
// name; forwarded names go to an upstream double on port 53 of the server's namespace that
// answers, answers wrongly, or stays silent depending on the name. Without systemd-resolved
// the resolver files are the hand-over: they name the tunnel address.
//
//   namespace dev (10.9.1.2) ---- namespace srv: 10.9.1.1, 10.9.0.1 (coordination, upstream DNS)

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "support/coord_server.hpp"
#include "support/mesh_device.hpp"
#include "support/netns.hpp"
#include "support/netns_lab.hpp"
#include "support/temp_dir.hpp"

#ifndef TARNWICK_TUNNEL
#error "TARNWICK_TUNNEL must name the tarnwick-tunnel tool"
#endif
#ifndef TARNWICK_DNS_UPSTREAM
#error "TARNWICK_DNS_UPSTREAM must name the upstream DNS double"
#endif

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick_test::Child;
using tarnwick_test::CoordServer;
using tarnwick_test::read_file;
using tarnwick_test::sh;
using tarnwick_test::wait_for_text;

constexpr const char* kServerAddress = "10.9.0.1";
constexpr int kServerPort = 44300;

json::object peer(const std::string& key, const std::string& name, const std::string& ip) {
  return {{"public_key_b64", key},
          {"device_name", name},
          {"tunnel_ip", ip},
          {"port_rules", json::array{}},
          {"advertised_routes", json::array{}}};
}

class MeshDnsNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_NETNS();
    srv_ = lab_.add();
    dev_.ns = lab_.add();
    ASSERT_FALSE(srv_.empty() || dev_.ns.empty());
    ASSERT_TRUE(lab_.link(srv_, "s-d", "10.9.1.1/24", dev_.ns, "d-s", "10.9.1.2/24"));
    ASSERT_EQ(lab_.exec(srv_, fmt::format("ip addr add {}/32 dev lo", kServerAddress)), 0);
    ASSERT_EQ(lab_.exec(dev_.ns, fmt::format("ip route add {}/32 via 10.9.1.1", kServerAddress)),
              0);

    upstream_ = std::make_unique<Child>(
        std::vector<std::string>{"ip", "netns", "exec", srv_, "/usr/bin/python3",
                                 TARNWICK_DNS_UPSTREAM, kServerAddress},
        dir_.path() / "upstream.log");
    ASSERT_TRUE(wait_for_text(dir_.path() / "upstream.log", "listening", 1, 20s));

    dev_.name = "alpha";
    dev_.mesh_ip = "10.77.0.1";
    dev_.listen_port = 51821;
    const auto other = tarnwick_test::new_keys();
    const json::object list{{"type", "peer_list"},
                            {"peers", json::array{peer(dev_.keys.pub, "Alpha", dev_.mesh_ip),
                                                  peer(other.pub, "Beta", "10.77.0.2")}}};
    const json::object dns{
        {"type", "dns_config"},
        {"records", json::array{{{"name", "Intranet.Corp.Test"}, {"address", "10.1.0.9"}}}},
        {"nameservers", json::array{{{"servers", json::array{kServerAddress}},
                                     {"domains", json::array{"fwd.test"}}}}}};
    const json::array devices{{{"name", dev_.name},
                               {"token", dev_.token()},
                               {"public_key_b64", dev_.keys.pub},
                               {"on_hello", json::array{list, dns}}}};
    ca_ = tarnwick_test::make_test_ca((dir_.path() / "tls").string(), {kServerAddress});
    CoordServer::Options options;
    options.devices_json = json::serialize(devices);
    options.work_dir = dir_.path().string();
    options.netns = srv_;
    options.host = kServerAddress;
    options.port = kServerPort;
    options.cert_file = ca_.cert_file;
    options.key_file = ca_.key_file;
    server_ = std::make_unique<CoordServer>(options);
    launch_ = {TARNWICK_TUNNEL,
               dir_.path(),
               fmt::format("https://{}:{}", kServerAddress, kServerPort),
               ca_.ca_file,
               {}};
    ASSERT_TRUE(start_mesh_tunnel(dev_, launch_));
    ASSERT_TRUE(wait_for_text(dev_.log, "[tarnwick] dns_resolver: listening on 10.77.0.1:53"))
        << read_file(dev_.log);
    // The pushed configuration has reached the resolver once its files are written.
    ASSERT_TRUE(wait_for_text(dev_.log, "fwd.test, intranet.corp.test -> 10.77.0.1"))
        << read_file(dev_.log);
  }

  void TearDown() override {
    EXPECT_TRUE(stop_mesh_tunnel(dev_));
    server_.reset();
  }

  // dig's whole output for one query at the tunnel address, from inside the namespace.
  std::string dig(const std::string& name, const std::string& type) {
    const fs::path out = dir_.path() / "dig.out";
    sh(fmt::format("ip netns exec {} dig @{} +tries=1 +time=6 +noedns {} {} > {} 2>&1", dev_.ns,
                   dev_.mesh_ip, name, type, out.string()));
    return read_file(out);
  }

  tarnwick_test::NetnsLab lab_;
  tarnwick_test::TempDir dir_;
  std::string srv_;
  tarnwick_test::MeshDevice dev_;
  tarnwick_test::TestCa ca_;
  tarnwick_test::TunnelLaunch launch_;
  std::unique_ptr<CoordServer> server_;
  std::unique_ptr<Child> upstream_;
};

TEST_F(MeshDnsNetns, DigAtTheTunnelAddress) {
  const struct {
    std::string name, type, status;
    std::string answer;  // the answer line's start as dig prints it, or empty for none
  } rows[] = {
      {"alpha.mesh", "A", "NOERROR", "alpha.mesh.\t\t0\tIN\tA\t10.77.0.1"},
      {"BeTa.MESH.", "A", "NOERROR", "BeTa.MESH.\t\t0\tIN\tA\t10.77.0.2"},
      {"beta.mesh", "AAAA", "NOERROR", ""},
      {"nobody.mesh", "A", "NXDOMAIN", ""},
      {"intranet.corp.test", "A", "NOERROR", "intranet.corp.test.\t0\tIN\tA\t10.1.0.9"},
      {"good.fwd.test", "A", "NOERROR", "good.fwd.test.\t\t60\tIN\tA\t192.0.2.7"},
      {"wrongid.fwd.test", "A", "SERVFAIL", ""},
      {"wrongport.fwd.test", "A", "SERVFAIL", ""},
      {"silent.fwd.test", "A", "SERVFAIL", ""},
      {"www.example.org", "A", "REFUSED", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + " " + row.type);
    const auto asked = std::chrono::steady_clock::now();
    const std::string out = dig(row.name, row.type);
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_NE(out.find("status: " + row.status), std::string::npos) << out;
    if (row.answer.empty()) {
      EXPECT_NE(out.find("ANSWER: 0"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("ANSWER: 1"), std::string::npos) << out;
      EXPECT_NE(out.find(row.answer), std::string::npos) << out;
    }
    // SERVFAIL comes only once the upstream's 2 s have run out.
    if (row.status == "SERVFAIL") {
      EXPECT_GE(waited, 1900ms);
    }
  }
  // One line for the three: a client's failures are logged once a minute.
  EXPECT_EQ(tarnwick_test::count_in_file(
                dev_.log, "[tarnwick] dns_resolver: no answer from [10.9.0.1] - SERVFAIL to "),
            1)
      << read_file(dev_.log);
}

TEST_F(MeshDnsNetns, ResolverFilesNameTheTunnelWithoutSystemdResolved) {
  const fs::path dir = tarnwick_test::resolver_dir(launch_, dev_);
  const std::string own =
      "# managed by Tarnwick - removed when the tunnel stops\nnameserver 10.77.0.1\n";
  for (const char* name : {"mesh", "fwd.test", "intranet.corp.test"}) {
    EXPECT_EQ(read_file(dir / name), own) << name;
  }
  // What a resolver pointed at those files does: ask the address they name.
  const std::string out = dig("alpha.mesh", "A");
  EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
  // A test tunnel leaves the host's resolver alone.
  EXPECT_EQ(tarnwick_test::count_in_file(dev_.log, "resolvectl"), 0);
}

}  // namespace
