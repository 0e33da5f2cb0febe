// The gateway's listeners as pushes start, move and stop them; TLS pass-through with openssl
// s_client and s_server; the raw relays with nc and socat.
#include <gtest/gtest.h>
#include <poll.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "reverse_proxy/gateway_fixture.hpp"
#include "reverse_proxy/pipe_pool.hpp"
#include "reverse_proxy/raw_relay.hpp"
#include "reverse_proxy/test_keys.hpp"
#include "support/coro.hpp"
#include "support/silent_listener.hpp"

namespace tarnwick_test {
namespace {

using tarnwick_core::HostedService;
using tarnwick_core::HostedServices;

HostedService make_service(std::int64_t id, std::string slug, std::string mode,
                           std::uint16_t target_port,
                           std::optional<std::uint16_t> public_port = {}) {
  HostedService s;
  s.id = id;
  s.name = slug;
  s.slug = std::move(slug);
  s.mode = std::move(mode);
  s.resource_address = "127.0.0.1";
  s.target_port = target_port;
  s.public_port = public_port;
  return s;
}

HostedServices make_push(std::vector<HostedService> services, std::uint16_t http_port,
                         std::uint16_t l4_port) {
  HostedServices p;
  p.services = std::move(services);
  p.gateway_secret = "secret";
  p.http_port = http_port;
  p.l4_port = l4_port;
  p.listen_address = "127.0.0.1";
  return p;
}

std::string started(std::string_view label, std::uint16_t port, std::string_view ip = "127.0.0.1") {
  return fmt::format("[tarnwick] reverse proxy: started {} listener on {}:{}", label, ip, port);
}
std::string stopped(std::string_view label) {
  return fmt::format(
      "[tarnwick] reverse proxy: stopped {} listener (no more hosted services need it)", label);
}

TEST(GatewayListeners, PushesStartMoveAndStopListeners) {
  GatewayRun gateway;
  const auto p1 = free_port(), p2 = free_port(), l4 = free_port(), raw = free_port();
  auto push =
      make_push({make_service(1, "app", "http", 9), make_service(2, "db", "tls_passthrough", 9),
                 make_service(3, "ssh", "tcp", 9, raw)},
                p1, l4);
  struct Step {
    std::string name;
    std::function<void(HostedServices&)> change;
    std::vector<std::string> lines;  // exactly these, in order
    std::vector<std::uint16_t> listening;
  };
  const std::string unusable_key =
      "[tarnwick] reverse proxy: the server sent an unusable sign-in key - Services that ask for "
      "a sign-in will be refused";
  const Step steps[] = {
      {"first push",
       [](HostedServices&) {},
       {started("HTTP", p1), started("TLS-passthrough", l4),
        fmt::format("[tarnwick] reverse proxy: started raw tcp listener for service 3 on :{}",
                    raw)},
       {p1, l4, raw}},
      {"same push", [](HostedServices&) {}, {}, {p1, l4, raw}},
      {"new http port",
       [&](HostedServices& p) { p.http_port = p2; },
       {fmt::format(
            "[tarnwick] reverse proxy: moving HTTP listener from 127.0.0.1:{} to 127.0.0.1:{}", p1,
            p2),
        started("HTTP", p2)},
       {p2, l4, raw}},
      {"raw service moves its port: the relay stays",
       [&](HostedServices& p) {
         p.services[2].public_port = free_port();
         p.services[2].target_port = 10;
       },
       {},
       {p2, l4, raw}},
      {"unusable door key, duplicate slug, unknown mode",
       [&](HostedServices& p) {
         p.door = tarnwick_core::DoorConfig{"https://door", std::string(42, 'A'), {}};
         p.services.push_back(make_service(4, "app", "http", 11));
         p.services.push_back(make_service(5, "x", "gopher", 11));
       },
       {unusable_key},
       {p2, l4, raw}},
      {"no tls service",
       [&](HostedServices& p) { p.services.erase(p.services.begin() + 1); },
       {unusable_key, stopped("TLS-passthrough")},
       {p2, raw}},
      {"raw service without public port",
       [&](HostedServices& p) { p.services.push_back(make_service(6, "dns", "udp", 53)); },
       {unusable_key,
        "[tarnwick] reverse proxy: service 6 is tcp/udp mode but has no public_port, skipping"},
       {p2, raw}},
      {"unusable listen address",
       [&](HostedServices& p) { p.listen_address = "not-an-ip"; },
       {unusable_key,
        "[tarnwick] reverse proxy: the server sent an unusable listen address not-an-ip - not "
        "serving http/TLS-passthrough Services",
        stopped("HTTP"),
        "[tarnwick] reverse proxy: service 6 is tcp/udp mode but has no public_port, skipping"},
       {raw}},
      {"no services",
       [&](HostedServices& p) {
         p.services.clear();
         p.door.reset();
         p.listen_address = "127.0.0.1";
       },
       {"[tarnwick] reverse proxy: stopped raw listener for service 3"},
       {}},
  };
  for (const auto& step : steps) {
    step.change(push);
    const auto before = gateway.log.lines().size();
    gateway.apply(push);
    const auto all = gateway.log.lines();
    std::vector<std::string> lines;
    for (auto it = all.begin() + static_cast<std::ptrdiff_t>(before); it != all.end(); ++it) {
      // Probing the relay's port below connects through to the (absent) resource.
      if (!it->starts_with("[tarnwick] reverse proxy: raw TCP relay error")) lines.push_back(*it);
    }
    EXPECT_EQ(lines, step.lines) << step.name;
    for (auto port : step.listening) {
      EXPECT_TRUE(eventually([&] { return tcp_listening(port); })) << step.name << " " << port;
    }
    for (auto port : {p1, p2, l4, raw}) {
      if (std::find(step.listening.begin(), step.listening.end(), port) == step.listening.end()) {
        EXPECT_TRUE(eventually([&] { return !tcp_listening(port); })) << step.name << " " << port;
      }
    }
  }
}

TEST(GatewayListeners, LaterServiceWithTheSameSlugWins) {
  GatewayRun gateway;
  gateway.apply(
      make_push({make_service(1, "app", "http", 1111), make_service(2, "app", "http", 2222)},
                free_port(), free_port()));
  EXPECT_EQ(gateway.state->http_services.at("app").target_port, 2222);
}

TEST(GatewayListeners, IPv6ListenAddress) {
  GatewayRun gateway;
  const auto l4 = free_port();
  auto push = make_push({make_service(1, "db", "tls_passthrough", 9)}, free_port(), l4);
  push.listen_address = "::";
  gateway.apply(push);
  EXPECT_TRUE(gateway.log.has(started("TLS-passthrough", l4, "[::]")));
  EXPECT_TRUE(eventually([&] { return tcp_listening(l4); }));
}

TEST(GatewayListeners, BindRetryUntilThePortFrees) {
  GatewayRun gateway;
  const auto port = free_port();
  boost::asio::io_context ioc;
  auto squatter = std::make_unique<boost::asio::ip::tcp::acceptor>(
      ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  gateway.apply(make_push({make_service(1, "app", "http", 9)}, port, free_port()));
  const std::string failed = fmt::format(
      "[tarnwick] reverse proxy: failed to bind HTTP listener on 127.0.0.1:{}: Address already in "
      "use - retrying every 5 s",
      port);
  ASSERT_TRUE(eventually([&] { return gateway.log.has(failed); })) << gateway.log.all();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // several retries
  EXPECT_EQ(gateway.log.count(failed), 1);
  squatter.reset();
  const std::string bound =
      fmt::format("[tarnwick] reverse proxy: HTTP listener bound on 127.0.0.1:{}", port);
  EXPECT_TRUE(eventually([&] { return gateway.log.has(bound); }));
  EXPECT_TRUE(eventually([&] { return tcp_listening(port); }));
}

TEST(GatewayListeners, StopEndsEverythingAndPortsBindAgain) {
  const auto http = free_port(), l4 = free_port(), tcp = free_port(), udp = free_port();
  const auto push =
      make_push({make_service(1, "app", "http", 9), make_service(2, "db", "tls_passthrough", 9),
                 make_service(3, "t", "tcp", 9, tcp), make_service(4, "u", "udp", 9, udp)},
                http, l4);
  {
    GatewayRun first;
    first.apply(push);
    ASSERT_TRUE(eventually([&] {
      return tcp_listening(http) && tcp_listening(l4) && tcp_listening(tcp);
    })) << first.log.all();
    first.stop();
    EXPECT_TRUE(eventually(
        [&] { return !tcp_listening(http) && !tcp_listening(l4) && !tcp_listening(tcp); }));
    EXPECT_TRUE(first.state->http_services.empty());
    EXPECT_TRUE(first.state->gateway_secret.empty());
  }
  GatewayRun second;
  second.apply(push);
  EXPECT_TRUE(eventually([&] {
    return tcp_listening(http) && tcp_listening(l4) && tcp_listening(tcp);
  })) << second.log.all();
  EXPECT_FALSE(second.log.has_prefix("[tarnwick] reverse proxy: failed to bind"))
      << second.log.all();
}

// ---- TLS pass-through

class GatewayTls : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string key = (dir_ / "key.pem").string(), cert = (dir_ / "cert.pem").string();
    ASSERT_EQ(
        sh(fmt::format("openssl req -x509 -newkey ed25519 -nodes -days 1 -subj /CN=upstream-db "
                       "-keyout {} -out {} 2>/dev/null",
                       key, cert)),
        0);
    upstream_port_ = free_port();
    server_ = std::make_unique<Child>(
        std::vector<std::string>{"openssl", "s_server", "-accept", std::to_string(upstream_port_),
                                 "-key", key, "-cert", cert, "-naccept", "100", "-quiet"},
        dir_ / "s_server.log");
    ASSERT_TRUE(eventually([&] { return tcp_listening(upstream_port_); }));
    l4_port_ = free_port();
  }

  void serve(std::vector<tarnwick_core::ServiceIpRule> rules = {}) {
    auto db = make_service(7, "db", "tls_passthrough", upstream_port_);
    db.ip_rules = std::move(rules);
    gateway_.apply(make_push({db}, free_port(), l4_port_));
    ASSERT_TRUE(eventually([&] { return tcp_listening(l4_port_); }));
  }

  // What s_client prints of the certificate it got, when it got one.
  std::string s_client(const std::string& server_name_args) {
    return capture(fmt::format(
        "echo | timeout 10 openssl s_client -connect 127.0.0.1:{} {} 2>&1 | grep -E '^subject='",
        l4_port_, server_name_args));
  }

  TempDir dir_;
  std::uint16_t upstream_port_ = 0;
  std::uint16_t l4_port_ = 0;
  std::unique_ptr<Child> server_;
  GatewayRun gateway_;
};

TEST_F(GatewayTls, RoutesByServerName) {
  serve();
  struct Case {
    std::string args;
    bool reaches;
  };
  const Case cases[] = {
      {"-servername db.example.net", true},     {"-servername db", true},
      {"-servername DB.example.net", true},     {"-servername dB.EXAMPLE.NET", true},
      {"-servername other.example.net", false}, {"-noservername", false},
  };
  for (const auto& c : cases) {
    const std::string out = s_client(c.args);
    EXPECT_EQ(out.find("subject=CN = upstream-db") != std::string::npos, c.reaches)
        << c.args << "\n"
        << out;
  }
  // Refusals and unknown names are closed without a line.
  EXPECT_FALSE(gateway_.log.has_prefix("[tarnwick] reverse proxy: L4 connection error"))
      << gateway_.log.all();
}

TEST_F(GatewayTls, AllowRulesAndBadVisitors) {
  serve({{"allow", "10.0.0.0/8"}});
  EXPECT_EQ(s_client("-servername db.example.net").find("subject="), std::string::npos);
  EXPECT_FALSE(gateway_.log.has_prefix("[tarnwick] reverse proxy: L4 connection error"));

  // Plain HTTP on the TLS port.
  capture(fmt::format("curl -s --max-time 5 http://127.0.0.1:{}/ 2>&1", l4_port_));
  EXPECT_TRUE(eventually([&] {
    return gateway_.log.has(
        "[tarnwick] reverse proxy: L4 connection error: not a valid TLS ClientHello");
  })) << gateway_.log.all();

  // A visitor that says nothing is dropped after the read time-out.
  capture(fmt::format("timeout 5 nc 127.0.0.1 {} </dev/null >/dev/null 2>&1; true", l4_port_));
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket silent(ioc);
  silent.connect({boost::asio::ip::make_address("127.0.0.1"), l4_port_});
  EXPECT_TRUE(eventually([&] {
    return gateway_.log.has(
        "[tarnwick] reverse proxy: L4 connection error: timed out waiting for ClientHello");
  }));

  // A hello that trickles in, each read in time, still ends at the whole-hello deadline.
  boost::asio::ip::tcp::socket slow(ioc);
  slow.connect({boost::asio::ip::make_address("127.0.0.1"), l4_port_});
  const auto hello = openssl_client_hello("db.example.net");
  for (std::size_t i = 0; i < 8; ++i) {
    boost::system::error_code ec;
    boost::asio::write(slow, boost::asio::buffer(hello.data() + i, 1), ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  // Closed by the gateway without an answer while bytes still came (its line is the one above,
  // held back now): a per-read limit alone would close it only a read time-out after the last.
  pollfd readable{slow.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 100), 1);
  char byte = 0;
  boost::system::error_code closed;
  EXPECT_EQ(slow.read_some(boost::asio::buffer(&byte, 1), closed), 0u);
  EXPECT_TRUE(closed);

  // More than 16 KiB of handshake bytes without a complete hello.
  boost::asio::ip::tcp::socket big(ioc);
  big.connect({boost::asio::ip::make_address("127.0.0.1"), l4_port_});
  std::vector<std::uint8_t> records;
  for (int i = 0; i < 5; ++i) {
    // Handshake records that promise a ClientHello longer than they bring.
    std::vector<std::uint8_t> r = {22, 3, 1, 0x0f, 0xa0};
    r.resize(5 + 0x0fa0, 0);
    if (i == 0) {
      r[5] = 1;
      r[6] = 0x01;  // a 64 KiB ClientHello
    }
    records.insert(records.end(), r.begin(), r.end());
  }
  boost::system::error_code ec;
  boost::asio::write(big, boost::asio::buffer(records), ec);
  EXPECT_TRUE(eventually([&] {
    return gateway_.log.has(
        "[tarnwick] reverse proxy: L4 connection error: ClientHello exceeded size cap");
  }));
}

TEST_F(GatewayTls, SegmentedHelloArrivesWhole) {
  serve();
  // The hello in three writes: s_server answers only if it got every byte.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), l4_port_});
  const auto hello = openssl_client_hello("db.example.net");
  const std::size_t third = hello.size() / 3;
  for (std::size_t at = 0; at < hello.size(); at += third) {
    boost::asio::write(socket,
                       boost::asio::buffer(hello.data() + at, std::min(third, hello.size() - at)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::array<std::uint8_t, 5> head{};
  boost::asio::read(socket, boost::asio::buffer(head));
  EXPECT_EQ(head[0], 22);  // the server's handshake answer
}

TEST_F(GatewayTls, UnreachableResourceIsLoggedTwice) {
  const auto closed = free_port();
  gateway_.apply(
      make_push({make_service(7, "db", "tls_passthrough", closed)}, free_port(), l4_port_));
  ASSERT_TRUE(eventually([&] { return tcp_listening(l4_port_); }));
  s_client("-servername db.example.net");
  EXPECT_TRUE(eventually([&] {
    return gateway_.log.has(fmt::format("[tarnwick] reverse proxy: failed to reach resource "
                                        "127.0.0.1:{}: Connection refused",
                                        closed)) &&
           gateway_.log.has("[tarnwick] reverse proxy: L4 connection error: Connection refused");
  })) << gateway_.log.all();
}

// ---- Raw relays

TEST(GatewayRaw, TcpRelayWithNcAndRules) {
  TempDir dir;
  GatewayRun gateway;
  const auto upstream = free_port(), other_upstream = free_port(), public_port = free_port();
  Child echo(
      {"socat", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", upstream), "EXEC:cat"},
      dir / "echo.log");
  Child other({"socat", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", other_upstream),
               "SYSTEM:echo other"},
              dir / "other.log");
  ASSERT_TRUE(eventually([&] { return tcp_listening(upstream) && tcp_listening(other_upstream); }));
  auto service = make_service(9, "t", "tcp", upstream, public_port);
  auto push = make_push({service}, free_port(), free_port());
  push.listen_address = "192.0.2.1";  // raw relays ignore it
  gateway.apply(push);
  ASSERT_TRUE(eventually([&] { return tcp_listening(public_port); }));

  // 4 MiB of random bytes there and back.
  ASSERT_EQ(sh(fmt::format("head -c 4194304 /dev/urandom > {}", (dir / "in").string())), 0);
  ASSERT_EQ(sh(fmt::format("timeout 20 nc -N 127.0.0.1 {} < {} > {}", public_port,
                           (dir / "in").string(), (dir / "out").string())),
            0);
  EXPECT_EQ(sh(fmt::format("cmp -s {} {}", (dir / "in").string(), (dir / "out").string())), 0);
  // With every pipe of the pool taken (as by many transfers at once) the bytes go through
  // buffers instead, whole as well; the relayed connections gave back the pipes they took.
  {
    using tarnwick_core::reverse_proxy::relay_pipes;
    std::vector<tarnwick_core::reverse_proxy::Pipe> taken;
    while (auto pipe = relay_pipes().take()) taken.push_back(std::move(*pipe));
    ASSERT_FALSE(taken.empty());
    ASSERT_EQ(sh(fmt::format("timeout 20 nc -N 127.0.0.1 {} < {} > {}", public_port,
                             (dir / "in").string(), (dir / "buffered").string())),
              0);
    EXPECT_EQ(sh(fmt::format("cmp -s {} {}", (dir / "in").string(), (dir / "buffered").string())),
              0);
    EXPECT_EQ(relay_pipes().out(), taken.size());
    for (auto& pipe : taken) relay_pipes().give_back(std::move(pipe));
    EXPECT_EQ(relay_pipes().out(), 0u);
  }

  // A new target port changes nothing; a new deny rule refuses the next connection.
  push.services[0].target_port = other_upstream;
  gateway.apply(push);
  EXPECT_EQ(capture(fmt::format("echo hello | timeout 10 nc -N 127.0.0.1 {}", public_port)),
            "hello\n");
  push.services[0].ip_rules = {{"deny", "127.0.0.0/8"}};
  gateway.apply(push);
  EXPECT_EQ(capture(fmt::format("echo hello | timeout 10 nc -N 127.0.0.1 {}", public_port)), "");
  EXPECT_FALSE(gateway.log.has_prefix("[tarnwick] reverse proxy: raw TCP relay error"));

  // A resource that is gone: logged, but once a minute however many visitors come.
  push.services.clear();
  gateway.apply(push);
  auto gone = make_service(10, "g", "tcp", free_port(), public_port);
  push.services = {gone};
  gateway.apply(push);
  ASSERT_TRUE(eventually([&] { return tcp_listening(public_port); }));
  for (int i = 0; i < 5; ++i) {
    capture(fmt::format("echo x | timeout 10 nc -N 127.0.0.1 {}", public_port));
  }
  EXPECT_TRUE(eventually([&] {
    return gateway.log.has(
        "[tarnwick] reverse proxy: raw TCP relay error (service 10): Connection refused");
  })) << gateway.log.all();
  EXPECT_EQ(gateway.log.count_prefix("[tarnwick] reverse proxy: raw TCP relay error"), 1)
      << gateway.log.all();
}

TEST(GatewayRaw, TcpRelayBindFailureEndsIt) {
  GatewayRun gateway;
  const auto port = free_port();
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor squatter(ioc, {boost::asio::ip::address_v4::any(), port});
  gateway.apply(make_push({make_service(11, "t", "tcp", 9, port)}, free_port(), free_port()));
  EXPECT_TRUE(eventually([&] {
    return gateway.log.has(
        fmt::format("[tarnwick] reverse proxy: failed to bind raw TCP listener on 0.0.0.0:{}: "
                    "Address already in use",
                    port));
  })) << gateway.log.all();
}

// A relay connection ended while it still waits for its resource (its place taken by a
// newer one, or the task stopped) is no failure of the relay: no error line, neither of the
// connect nor of its time-out.
TEST(GatewayRaw, AConnectionEndedWhileItConnectsLogsNoError) {
  using namespace std::chrono_literals;
  GatewayRun gateway(400ms, 60s, 300s, /*max_connections=*/2);
  const tarnwick_test::SilentListener resource(tarnwick_test::SilentListener::Mode::full);
  const auto port = free_port();
  gateway.apply(
      make_push({make_service(12, "t", "tcp", resource.port(), port)}, free_port(), free_port()));
  ASSERT_TRUE(eventually([&] { return tcp_listening(port); }));
  // Each visitor past the second pushes out the oldest, whose connect never completes.
  boost::asio::io_context ioc;
  std::vector<boost::asio::ip::tcp::socket> visitors;
  for (int i = 0; i < 6; ++i) {
    visitors.emplace_back(ioc).connect({boost::asio::ip::make_address("127.0.0.1"), port});
    std::this_thread::sleep_for(100ms);
  }
  // The pushed-out visitors see their connections closed.
  for (int i = 0; i < 4; ++i) {
    char byte = 0;
    boost::system::error_code ec;
    visitors[static_cast<std::size_t>(i)].read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << i;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(gateway.log.has_prefix("[tarnwick] reverse proxy: raw TCP relay error"))
      << gateway.log.all();
}

// A UDP client of its own source port on loopback.
class UdpClient {
 public:
  explicit UdpClient(boost::asio::io_context& ioc, const char* address = "127.0.0.1")
      : socket_(ioc) {
    socket_.open(boost::asio::ip::udp::v4());
    socket_.bind({boost::asio::ip::make_address(address), 0});
  }
  void send(std::uint16_t port, std::string_view text) {
    socket_.send_to(boost::asio::buffer(text), {boost::asio::ip::make_address("127.0.0.1"), port});
  }
  // The next datagram within `limit`, or none. The default is a hang guard for a datagram that
  // must come; a short limit checks that none comes.
  std::optional<std::string> receive(
      std::chrono::milliseconds limit = std::chrono::milliseconds(30'000)) {
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[2048];
    const auto n = ::recv(socket_.native_handle(), buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  boost::asio::ip::udp::socket socket_;
};

// Whether a UDP socket is bound to 127.0.0.1:`port` (`any`: to 0.0.0.0:`port`).
bool udp_bound(std::uint16_t port, bool any = false) {
  std::ifstream table("/proc/net/udp");
  const std::string local = fmt::format("{}:{:04X}", any ? "00000000" : "0100007F", port);
  std::string line;
  while (std::getline(table, line)) {
    if (line.find(" " + local + " ") != std::string::npos) return true;
  }
  return false;
}

// Answers are waited for once what they depend on is seen ready (socat bound, the listener
// started again). The first datagrams after the refusal may meet the session's pending error
// and be lost too, so numbered probes go until one comes back; a late echo of an earlier probe
// is then told apart from the answers that follow.
TEST(GatewayRaw, UdpRelayWithSocat) {
  TempDir dir;
  GatewayRun gateway(std::chrono::milliseconds(60'000));
  const auto upstream = free_port(), public_port = free_port();
  auto push =
      make_push({make_service(12, "u", "udp", upstream, public_port)}, free_port(), free_port());
  gateway.apply(push);
  const std::string started = fmt::format(
      "[tarnwick] reverse proxy: started raw udp listener for service 12 on :{}", public_port);
  ASSERT_TRUE(eventually([&] { return gateway.log.has(started); }));
  boost::asio::io_context ioc;
  UdpClient early(ioc);
  // Nobody listens upstream yet: the datagram is lost, the session survives the refusal.
  early.send(public_port, "lost");
  EXPECT_FALSE(early.receive(std::chrono::milliseconds(200)));

  Child echo(
      {"socat", fmt::format("UDP-RECVFROM:{},bind=127.0.0.1,reuseaddr,fork", upstream), "EXEC:cat"},
      dir / "echo.log");
  ASSERT_TRUE(eventually([&] { return udp_bound(upstream); })) << read_file(dir / "echo.log");
  std::optional<std::string> answer;
  for (int i = 0; i < 20 && !answer; ++i) {
    early.send(public_port, fmt::format("ping {}", i));
    answer = early.receive(std::chrono::milliseconds(1000));
  }
  ASSERT_TRUE(answer && answer->starts_with("ping ")) << answer.value_or("none");
  const auto next_answer = [&] {
    auto got = early.receive();
    while (got && got->starts_with("ping ")) got = early.receive();
    return got;
  };
  EXPECT_EQ(
      capture(fmt::format("echo hello | timeout 5 socat -t1 - UDP:127.0.0.1:{}", public_port)),
      "hello\n");

  // A deny rule keeps new sources out; a known source keeps its session.
  push.services[0].ip_rules = {{"deny", "127.0.0.0/8"}};
  gateway.apply(push);
  early.send(public_port, "still");
  EXPECT_EQ(next_answer(), "still");
  UdpClient refused(ioc);
  refused.send(public_port, "no");
  EXPECT_FALSE(refused.receive(std::chrono::milliseconds(300)));

  // Removing the service frees the port; listing it again binds it again.
  push.services.clear();
  gateway.apply(push);
  push.services = {make_service(12, "u", "udp", upstream, public_port)};
  EXPECT_TRUE(eventually([&] {
    boost::asio::ip::udp::socket probe(ioc);
    probe.open(boost::asio::ip::udp::v4());
    boost::system::error_code ec;
    probe.bind({boost::asio::ip::address_v4::any(), public_port}, ec);
    return !ec;
  }));
  gateway.apply(push);
  ASSERT_TRUE(eventually([&] { return gateway.log.count(started) == 2; })) << gateway.log.all();
  UdpClient again(ioc);
  again.send(public_port, "back");
  EXPECT_EQ(again.receive(), "back");
  EXPECT_FALSE(gateway.log.has_prefix("[tarnwick] reverse proxy: failed to bind raw UDP"))
      << gateway.log.all();
}

// The session cap counts each source address on its own (one host sending from many ports
// holds 16 sessions, not all of them) and the relay as a whole. A full relay makes room: a
// new source ends the least recently active session of its own address when that holds 16,
// else of the address that holds the most, so a new visitor is served while 16 addresses
// hold every session. Idle sessions go after the idle limit. The sessions are the descriptors
// the gateway's table counts.
TEST(GatewayRaw, AFullUdpRelayMakesRoomForANewVisitor) {
  TempDir dir;
  GatewayRun gateway(std::chrono::milliseconds(8000), std::chrono::milliseconds(60'000),
                     std::chrono::milliseconds(300'000), /*max_connections=*/1000);
  const auto upstream = free_port(), public_port = free_port();
  Child echo({"/usr/bin/python3", "-c",
              fmt::format("import socket\n"
                          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                          "s.bind(('127.0.0.1', {}))\n"
                          "while True:\n"
                          "    data, source = s.recvfrom(65536)\n"
                          "    s.sendto(data, source)\n",
                          upstream)},
             dir / "echo.log");
  ASSERT_TRUE(eventually([&] { return udp_bound(upstream); })) << read_file(dir / "echo.log");
  gateway.apply(
      make_push({make_service(13, "u", "udp", upstream, public_port)}, free_port(), free_port()));
  ASSERT_TRUE(eventually([&] { return udp_bound(public_port, true); }));
  const auto& table = gateway.state->env->connection_table();
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<UdpClient>> clients;
  // Paced, so that the relay's receive buffer never overflows; each waits for its echo.
  const auto send_from = [&](const std::string& address, int count) {
    for (int i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<UdpClient>(ioc, address.c_str()));
      clients.back()->send(public_port, "x");
      ASSERT_EQ(clients.back()->receive(), "x") << address << " " << i;
    }
  };
  const std::string per_address_prefix =
      "[tarnwick] reverse proxy: raw UDP session cap per address (16) reached for service 13, "
      "ending its oldest session for new source 127.0.0.1:";
  const std::string cap_prefix =
      "[tarnwick] reverse proxy: raw UDP session cap (256) reached for service 13, ending the "
      "oldest session of ";
  // One host, many ports: 16 sessions, each new port in place of the host's oldest.
  send_from("127.0.0.1", 40);
  EXPECT_EQ(table.descriptors(), 16u);
  EXPECT_EQ(gateway.log.count_prefix(per_address_prefix), 1) << gateway.log.all();
  // 15 more hosts fill the relay, without pushing anybody out.
  for (int host = 2; host <= 16; ++host) send_from(fmt::format("127.0.0.{}", host), 16);
  EXPECT_EQ(table.descriptors(), 256u);
  EXPECT_EQ(gateway.log.count_prefix(cap_prefix), 0) << gateway.log.all();
  // A new visitor is served in place of the oldest session of a host that holds 16.
  send_from("127.0.0.20", 1);
  EXPECT_EQ(table.descriptors(), 256u);
  EXPECT_TRUE(gateway.log.has_prefix(cap_prefix + "127.0.0.1 for new source 127.0.0.20:"))
      << gateway.log.all();
  // Idle sessions go after the idle limit (the reaper runs every 100 ms).
  EXPECT_TRUE(eventually([&] { return table.descriptors() == 0; })) << table.descriptors();
}

// A TCP connection to 127.0.0.1:`port` from the loopback address `from`.
boost::asio::ip::tcp::socket connect_from(boost::asio::io_context& ioc, const char* from,
                                          std::uint16_t port) {
  boost::asio::ip::tcp::socket socket(ioc);
  socket.open(boost::asio::ip::tcp::v4());
  socket.bind({boost::asio::ip::make_address(from), 0});
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

// Whether something listens on TCP `port`, read from the kernel's table: a probe connection
// would itself take a place in the gateway's table, and on a loaded machine its accept may
// come after the test has seen the table empty.
bool listed_as_listening(std::uint16_t port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the heading
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state) || state != "0A") continue;
      const auto colon = local.rfind(':');
      if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port)
        return true;
    }
  }
  return false;
}

// Whether the gateway closes `socket` within 10 s without sending anything.
bool closed_quietly(boost::asio::ip::tcp::socket& socket) {
  pollfd fd{socket.native_handle(), POLLIN, 0};
  if (::poll(&fd, 1, 10'000) != 1) return false;
  char byte = 0;
  return ::recv(socket.native_handle(), &byte, 1, 0) <= 0;
}

// Everything the gateway holds open draws on one budget of descriptors: with room for two
// connections, a visitor of the HTTP listener pushes out a connection of a raw relay, and a
// new UDP source another. A connection that reads its request's body slowly is pushed out
// like an idle one.
TEST(GatewayBounds, OneDescriptorBudgetForEveryListener) {
  using namespace std::chrono_literals;
  TempDir dir;
  const std::uint16_t upstream_port = free_port();
  Child upstream(
      {"/usr/bin/python3", TARNWICK_HTTP_UPSTREAM, "--port", std::to_string(upstream_port)},
      dir.path() / "upstream.log");
  ASSERT_TRUE(eventually([&] { return tcp_listening(upstream_port); }));
  GatewayRun gateway(60s, 60s, 300s, /*max_connections=*/2);
  const auto http_port = free_port(), relay_port = free_port(), udp_port = free_port();
  gateway.apply(make_push({make_service(1, "app", "http", upstream_port),
                           make_service(2, "t", "tcp", upstream_port, relay_port),
                           make_service(3, "u", "udp", upstream_port, udp_port)},
                          http_port, free_port()));
  ASSERT_TRUE(eventually(
      [&] { return listed_as_listening(http_port) && listed_as_listening(relay_port); }));
  const auto& table = gateway.state->env->connection_table();
  ASSERT_EQ(table.descriptors(), 0u);
  const auto visit = [&] {
    return capture(fmt::format(
        "curl -s --max-time 10 --resolve 'app:{0}:127.0.0.1' -H 'x-tarnwick-gateway: secret' "
        "'http://app:{0}/bench'",
        http_port));
  };
  boost::asio::io_context ioc;

  // Two relay connections fill the budget; a visitor of the HTTP listener takes the place of
  // the older one.
  auto older = connect_from(ioc, "127.0.0.2", relay_port);
  ASSERT_TRUE(eventually([&] { return table.descriptors() == 2; }));
  auto newer = connect_from(ioc, "127.0.0.3", relay_port);
  ASSERT_TRUE(eventually([&] { return table.descriptors() == 4; }));
  EXPECT_EQ(visit(), "hello from the resource\n");
  EXPECT_TRUE(closed_quietly(older));
  ASSERT_TRUE(eventually([&] { return table.descriptors() == 2; }));

  // An upload that sends one byte of its body and no more is pushed out like an idle one. It
  // holds its visitor's socket alone; a relay from its address makes that address the one
  // that holds the most, and the visitor's connect to the resource needs one more.
  auto upload = connect_from(ioc, "127.0.0.4", http_port);
  boost::asio::write(upload, boost::asio::buffer(std::string_view(
                                 "POST /up HTTP/1.1\r\nHost: app\r\nx-tarnwick-gateway: secret\r\n"
                                 "Content-Length: 100\r\n\r\nx")));
  ASSERT_TRUE(eventually([&] { return table.descriptors() == 3; }));
  newer.close();
  ASSERT_TRUE(eventually([&] { return table.descriptors() == 1; }));
  auto relayed = connect_from(ioc, "127.0.0.4", relay_port);
  ASSERT_TRUE(eventually([&] { return table.descriptors() == 3; }));
  EXPECT_EQ(visit(), "hello from the resource\n");
  EXPECT_TRUE(closed_quietly(upload));

  // A UDP session takes one descriptor, in place of the oldest connection.
  auto last = connect_from(ioc, "127.0.0.6", relay_port);
  ASSERT_TRUE(eventually([&] { return table.descriptors() == 4; }));
  UdpClient datagrams(ioc, "127.0.0.7");
  datagrams.send(udp_port, "x");
  EXPECT_TRUE(closed_quietly(relayed));
  EXPECT_TRUE(eventually([&] { return table.descriptors() == 3; })) << table.descriptors();
}

TEST(GatewayRaw, UnexpectedModeAndIPv6UdpResource) {
  boost::asio::io_context ioc;
  auto env = std::make_shared<tarnwick_core::reverse_proxy::GatewayEnv>();
  LogLines log;
  env->log = [&](std::string_view line) { log.add(line); };
  auto odd = make_service(14, "o", "sctp", 9, 9);
  tarnwick_test::run_to_end(ioc, tarnwick_core::reverse_proxy::run_raw_relay(
                                     odd, 9,
                                     std::make_shared<tarnwick_core::reverse_proxy::SharedRules>(
                                         std::vector<tarnwick_core::ServiceIpRule>{}),
                                     env));
  EXPECT_TRUE(log.has(
      "[tarnwick] reverse proxy: raw_relay given unexpected mode sctp for service 14, ignoring"));

  GatewayRun gateway;
  const auto public_port = free_port();
  auto v6 = make_service(15, "u", "udp", 53, public_port);
  v6.resource_address = "::1";
  gateway.apply(make_push({v6}, free_port(), free_port()));
  UdpClient client(ioc);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  client.send(public_port, "x");
  EXPECT_TRUE(eventually([&] {
    return gateway.log.has_prefix(
        "[tarnwick] reverse proxy: failed to connect upstream UDP socket to ::1:53: ");
  })) << gateway.log.all();
}

}  // namespace
}  // namespace tarnwick_test
