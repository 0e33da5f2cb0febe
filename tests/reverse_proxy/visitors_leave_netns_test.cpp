// Visitors who ask and leave, against the whole gateway in a network namespace whose name
// server never answers names beginning "never" and where a listener whose queue is kept full
// never answers a connect. A visitor who leaves while its request waits for a lookup or a
// connect must hold nothing after it has gone: a stranger with a small loop could otherwise
// hold the whole budget of descriptors with connections nobody waits for.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "reverse_proxy/netns_gateway.hpp"
#include "reverse_proxy/state.hpp"
#include "runtime/io_thread.hpp"
#include "support/delayed_path.hpp"
#include "support/hosted_service.hpp"
#include "support/netns.hpp"
#include "support/ns_io.hpp"
#include "support/recording.hpp"
#include "support/rounds.hpp"
#include "support/silent_listener.hpp"

namespace tarnwick_core::reverse_proxy {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
namespace gateway_lab = tarnwick_test::gateway_lab;
using namespace std::chrono_literals;
using gateway_lab::HardFileLimit;
using gateway_lab::kNoThrow;

constexpr std::uint16_t kHttpPort = 8080;
constexpr std::uint16_t kDeadRelayPort = 9001;  // raw TCP to a dead name
constexpr std::uint16_t kHoleRelayPort = 9002;  // raw TCP to an address that never answers
constexpr std::uint16_t kResourcePort = 8081;   // good.internal's
constexpr const char* kSecret = "lab-secret";
constexpr int kDeadNames = 100;
constexpr std::uint16_t kFirstTruncatingRelay = 9100;
constexpr int kTruncatingRelays = 100;

asio::awaitable<std::unique_ptr<tarnwick_test::SilentListener>> start_hole() {
  co_return std::make_unique<tarnwick_test::SilentListener>(
      tarnwick_test::SilentListener::Mode::full);
}

std::string head_for(std::string_view slug) {
  return gateway_lab::head_for(slug, kSecret);
}

// One visitor who sends `head` (nothing when empty), waits 50 ms and leaves: with a reset
// when `reset`, else closing as usual.
asio::awaitable<void> ask_and_leave(std::uint16_t port, std::string head, bool reset) {
  ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [error] = co_await socket.async_connect({ip::address_v4::loopback(), port}, kNoThrow);
  if (error) co_return;
  if (!head.empty()) (void)co_await asio::async_write(socket, asio::buffer(head), kNoThrow);
  asio::steady_timer pause(socket.get_executor(), 50ms);
  (void)co_await pause.async_wait(kNoThrow);
  boost::system::error_code ignored;
  if (reset) socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// The namespace, its name server, the unanswering address, the gateway with its services.
class LeavingLab {
 public:
  // With `truncating_relays`, also kTruncatingRelays raw TCP relays from kFirstTruncatingRelay
  // on, each to a name of its own whose name server truncates its answer and then stays
  // silent over TCP.
  explicit LeavingLab(bool truncating_relays = false) {
    if (!path.failure().empty()) return;
    std::ofstream(hosts()) << "127.0.0.1 localhost\n127.0.0.1 good.internal\n";
    io.emplace(path.ns(), path.resolv_conf(), hosts());
    if (!io->entered()) return;
    loops = io->run(gateway_lab::make_loops());
    resource = io->run(gateway_lab::start_resource({ip::address_v4::loopback(), kResourcePort}));
    hole = io->run(start_hole());
    GatewayEnv env;
    env.loops = loops.get();
    env.log = [this](std::string_view line) { log.add(line); };
    env.connect_timeout = 8s;
    gateway = std::make_shared<GatewayState>(std::move(env));
    HostedServices push;
    push.gateway_secret = kSecret;
    push.http_port = kHttpPort;
    push.listen_address = "127.0.0.1";
    const HostedService good =
        tarnwick_test::hosted_service(1, "good", "http", "good.internal", kResourcePort);
    push.services.push_back(good);
    push.services.push_back(
        tarnwick_test::hosted_service(2, "hole", "http", "127.0.0.1", hole->port()));
    for (int i = 0; i < kDeadNames; ++i) {
      HostedService dead = good;
      dead.id = 100 + i;
      dead.slug = fmt::format("dead{}", i);
      dead.resource_address = fmt::format("never-{}.internal", i);
      push.services.push_back(dead);
    }
    HostedService relay = good;
    relay.id = 3;
    relay.slug = "relay";
    relay.mode = "tcp";
    relay.public_port = kDeadRelayPort;
    relay.resource_address = "never-relay.internal";
    push.services.push_back(relay);
    relay.id = 4;
    relay.slug = "holerelay";
    relay.public_port = kHoleRelayPort;
    relay.resource_address = "127.0.0.1";
    relay.target_port = hole->port();
    push.services.push_back(relay);
    for (int i = 0; truncating_relays && i < kTruncatingRelays; ++i) {
      relay.id = 1000 + i;
      relay.slug = fmt::format("trunc{}", i);
      relay.public_port = static_cast<std::uint16_t>(kFirstTruncatingRelay + i);
      relay.resource_address = fmt::format("truncate-{}.internal", i);
      relay.target_port = kResourcePort;
      push.services.push_back(relay);
    }
    io->run(apply_hosted_services(gateway, push));
    up = tarnwick_test::capture(fmt::format(
             "for i in $(seq 100); do ss -N {} -Hltn '( sport = :{} or sport = :{} )' | "
             "wc -l | grep -qx 2 && echo up && exit; sleep 0.05; done",
             path.ns(), kHttpPort, kDeadRelayPort)) == "up\n";
  }
  ~LeavingLab() {
    if (gateway) io->run(stop_gateway(gateway));
    // The acceptor goes with the handler that closes it, on the lab's thread: a copy left in
    // this object would outlive the context whose service it needs.
    if (resource) {
      asio::post(io->io(), [resource = std::move(resource)] { resource->close(); });
    }
    if (loops) loops->stop();
    if (hole) asio::post(io->io(), [hole = std::shared_ptr(std::move(hole))] {});
    io.reset();
  }
  std::filesystem::path hosts() const { return path.dir() / "hosts-leaving"; }
  bool ready() const { return up; }

  // The gateway's connections in CLOSE-WAIT: visitors gone whose connections it still holds.
  int closing_waits() const {
    const std::string out =
        tarnwick_test::capture(fmt::format("ss -N {} -Htn state close-wait | wc -l", path.ns()));
    return std::atoi(out.c_str());
  }

  tarnwick_test::DelayedPath path;
  std::optional<tarnwick_test::NsIo> io;
  std::unique_ptr<runtime::IoLoops> loops;
  std::shared_ptr<ip::tcp::acceptor> resource;
  std::unique_ptr<tarnwick_test::SilentListener> hole;
  std::shared_ptr<GatewayState> gateway;
  tarnwick_test::LogLines log;
  bool up = false;
};

asio::awaitable<void> visitors_who_leave(int each) {
  const auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < each; ++i) {
    const bool reset = i % 2 == 1;
    asio::co_spawn(executor, ask_and_leave(kHttpPort, head_for(fmt::format("dead{}", i)), reset),
                   asio::detached);
    asio::co_spawn(executor, ask_and_leave(kHttpPort, head_for("hole"), reset), asio::detached);
    asio::co_spawn(executor, ask_and_leave(kDeadRelayPort, "", reset), asio::detached);
    asio::co_spawn(executor, ask_and_leave(kHoleRelayPort, "", reset), asio::detached);
  }
  asio::steady_timer settle(executor, 100ms);
  (void)co_await settle.async_wait(kNoThrow);
}

// Visitors of dead names, of an address that never answers, and of raw relays to both, who
// close or reset after 50 ms: within a second the gateway holds none of their connections.
TEST(VisitorsWhoLeave, LeaveNoConnectionBehindWithinASecond) {
  TARNWICK_REQUIRE_NETNS();
  LeavingLab lab;
  ASSERT_TRUE(lab.ready()) << lab.path.failure();
  lab.io->run(visitors_who_leave(10));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(lab.gateway->env->connection_table().size(), 0u);
  EXPECT_EQ(lab.closing_waits(), 0);
  EXPECT_EQ(lab.log.count_prefix("[tarnwick] reverse proxy: failed to reach"), 0) << lab.log.all();
}

// Visitors of another process (so that neither their sockets nor their work are this
// one's): as many at a time as its lanes, each asking for one of the dead names and leaving
// after 50 ms, with a reset every other time, until its standard input closes.
constexpr const char* kLeavingVisitors = R"(
import socket, struct, sys, threading
port, secret, names, lanes = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
stop = threading.Event()
def lane(n):
    k = 0
    while not stop.is_set():
        k += 1
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(("GET / HTTP/1.1\r\nHost: dead%d.example.net\r\nx-tarnwick-gateway: %s"
                       "\r\nConnection: close\r\n\r\n" % ((n * 7 + k) % names, secret)).encode())
            stop.wait(0.05)
            if k % 2:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        s.close()
for n in range(lanes):
    threading.Thread(target=lane, args=(n,), daemon=True).start()
print("asking", flush=True)
sys.stdin.read()
stop.set()
)";

asio::awaitable<int> served_20_times() {
  return gateway_lab::served_20_times(kHttpPort, "good", kSecret);
}

// At a hard limit of 1,024 open files, 64 visitors at a time ask for dead names and leave
// after 50 ms, and visitors of a live name are served all the same. Under the sanitizers the
// gateway takes many times the CPU per connection and 64 lanes outrun it on a busy machine: 16
// there, still over 300 connections a second, which held for the lookup's 10 s would fill the
// budget several times over.
TEST(VisitorsWhoLeave, AtAHardLimitOf1024AskingAndLeavingHoldsNoLiveNameOut) {
  TARNWICK_REQUIRE_NETNS();
  const int lanes = tarnwick_test::kSanitized ? 16 : 64;
  const HardFileLimit limit(1024);
  LeavingLab lab;
  ASSERT_TRUE(lab.ready()) << lab.path.failure();
  const auto out = lab.path.dir() / "leaving.out";
  tarnwick_test::Child visitors(
      {"/usr/sbin/ip", "netns", "exec", lab.path.ns(), "/usr/bin/python3", "-c", kLeavingVisitors,
       std::to_string(kHttpPort), kSecret, std::to_string(kDeadNames), std::to_string(lanes)},
      out, true);
  ASSERT_TRUE(tarnwick_test::wait_for_text(out, "asking", 1, 30s));
  // Long enough for the dead names' visitors to have filled the budget had they stayed.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(lab.io->run(served_20_times()), 20);
  EXPECT_EQ(lab.log.count_prefix("[tarnwick] reverse proxy: accept error"), 0) << lab.log.all();
  visitors.stop();
}

// Visitors of another process (so that their sockets are not this one's): `count`
// connections, one every 6 ms, to the relays in turn (so that each one's lookup is its own),
// from 127.0.1.2 to 127.0.1.9 in turn, held until its standard input closes.
constexpr const char* kHeldVisitors = R"(
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
first, relays, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
held = []
for k in range(count):
    s = socket.socket()
    try:
        s.bind(("127.0.1.%d" % (2 + k % 8), 0))
        s.settimeout(2)
        s.connect(("127.0.0.1", first + k % relays))
        held.append(s)
    except OSError:
        s.close()
    time.sleep(0.006)
print("opened", flush=True)
sys.stdin.read()
)";

// At a hard limit of 1,024 open files, 800 visitors of relays to names whose server truncates
// its answer and never answers over TCP: each waiting connection's lookup holds sockets of
// its own, and none of it may run the process out of descriptors; a visitor of a live name is
// served all the same.
TEST(VisitorsWhoLeave, TruncatedThenSilentNamesAtAHardLimitOf1024RunNothingOutOfDescriptors) {
  TARNWICK_REQUIRE_NETNS();
  LeavingLab lab(true);
  ASSERT_TRUE(lab.ready()) << lab.path.failure();
  std::this_thread::sleep_for(300ms);  // the relays bound
  const auto out = lab.path.dir() / "visitors.out";
  tarnwick_test::Child visitors(
      {"/usr/sbin/ip", "netns", "exec", lab.path.ns(), "/usr/bin/python3", "-c", kHeldVisitors,
       std::to_string(kFirstTruncatingRelay), std::to_string(kTruncatingRelays), "800"},
      out, true);
  // After the visitors' process started: it keeps the limit it has.
  const HardFileLimit limit(1024);
  ASSERT_TRUE(tarnwick_test::wait_for_text(out, "opened", 1, 60s));
  EXPECT_EQ(lab.io->run(served_20_times()), 20);
  int out_of_descriptors = 0;
  for (const std::string& line : lab.log.lines())
    out_of_descriptors += line.find("Too many open files") != std::string::npos ? 1 : 0;
  EXPECT_EQ(out_of_descriptors, 0) << lab.log.all();
  visitors.stop();
}

}  // namespace
}  // namespace tarnwick_core::reverse_proxy
