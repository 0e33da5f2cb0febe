// Routes and the exit node against the real kernel. The test builds two namespaces:
// "client", with a veth to "gateway" (its physical network and default route) and a TUN
// interface nobody reads standing for the tunnel; and "gateway", which owns an address
// outside the client's subnet and listens there. The code under test runs on a thread that
// has entered the client namespace; the threads of its blocking pool are made there too and
// inherit it, and so do the ip commands they start.
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json.hpp>

#include "os_routes/route_batch.hpp"
#include "os_routes/routes.hpp"
#include "runtime/blocking_pool.hpp"
#include "support/coro.hpp"
#include "support/netns.hpp"
#include "underlay/exit_state.hpp"

namespace tarnwick_core::os_routes {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// The batch test's expected log lines spell this name out, so a new name here needs the same
// change there.
constexpr const char* kTunnel = "utun9";
// Neither namespace owns this address or the relay's: the test looks only at the routes towards
// them and sends them nothing.
constexpr const char* kServer = "203.0.113.10";
constexpr const char* kRelay = "203.0.113.20";
constexpr const char* kFarAddress = "198.51.100.1";  // in the gateway namespace only
constexpr unsigned short kListenPort = 40123;

// Gives back what the command wrote to its standard output. The exit status is dropped, so a
// command that failed and one that printed nothing both yield an empty string, and callers have to
// guard against that.
std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> chunk{};
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
  ::pclose(pipe);
  return out;
}

// True only for exit status 0. The output is thrown away, so a caller that wants to report a
// failure has to name the command itself, as Topology does.
bool sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Owns the two namespaces for the length of a test. The constructor cannot return a result, so it
// leaves a failed step in error(), which a test has to check before it uses anything else.
class Topology {
 public:
  Topology() {
    // The process id keeps parallel test processes apart, the serial keeps topologies within one
    // process apart. It is raised only while the second name is made, so both names of a pair
    // carry the same number: -0 and -0, then -1 and -1.
    static int serial = 0;
    client_ = fmt::format("twrc-{}-{}", ::getpid(), serial);
    gateway_ = fmt::format("twrg-{}-{}", ::getpid(), serial++);
    const std::string c = "ip -n " + client_;
    const std::string g = "ip -n " + gateway_;
    // The order matters. The veth pair needs both namespaces, and a default route is refused until
    // its gateway is reachable through an interface that is up and has an address. "nodad" skips
    // duplicate address detection, so the IPv6 addresses are usable at once instead of staying
    // tentative for a moment.
    const std::vector<std::string> steps = {
        "ip netns add " + client_,
        "ip netns add " + gateway_,
        g + " link add veth-g type veth peer name veth-c netns " + client_,
        g + " link set lo up",
        g + " addr add 192.168.77.1/24 dev veth-g",
        g + " addr add " + kFarAddress + "/32 dev lo",
        g + " -6 addr add fd77::1/64 dev veth-g nodad",
        g + " link set veth-g up",
        c + " link set lo up",
        c + " addr add 192.168.77.2/24 dev veth-c",
        c + " -6 addr add fd77::2/64 dev veth-c nodad",
        c + " link set veth-c up",
        c + " route add default via 192.168.77.1 dev veth-c",
        c + " -6 route add default via fd77::1 dev veth-c",
        c + " tuntap add dev " + kTunnel + " mode tun",
        c + " addr add 100.64.0.1/32 dev " + kTunnel,
        c + " link set " + kTunnel + " up",
    };
    // Later steps build on earlier ones, so the first failure ends the setup. The constructor
    // still returns normally, which means the destructor runs and takes away whatever had been
    // made by then.
    for (const auto& step : steps) {
      if (!sh(step)) {
        error_ = "setup step failed: " + step;
        return;
      }
    }
  }
  // The veth pair and the TUN device go with their namespaces, so they need no steps of their own.
  // Results are ignored because after a failed setup one of the namespaces may not exist.
  ~Topology() {
    sh("ip netns del " + client_);
    sh("ip netns del " + gateway_);
  }
  // A copy's destructor would delete the namespaces while the first object still uses them.
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  // Empty when every step succeeded, otherwise the full command of the first one that failed.
  const std::string& error() const { return error_; }
  const std::string& client() const { return client_; }
  const std::string& gateway() const { return gateway_; }

  // The unparsed listing for "-4" or "-6", meant for comparing a whole table before and after: a
  // changed metric, protocol or extra route shows up as different text.
  std::string routes(const char* family) const {
    return run_output(fmt::format("ip -n {} -j {} route show", client_, family));
  }
  // Runs any listing command of ip in the client namespace, for example "-4 route show" or "route
  // get" with an address. Output that is not a JSON array becomes an empty list, so a check that
  // expects a route then fails instead of throwing.
  json::array route_list(const std::string& args) const {
    const auto text = run_output(fmt::format("ip -n {} -j {}", client_, args));
    json::error_code ec;
    auto parsed = json::parse(text, ec);
    if (ec || !parsed.is_array()) return {};
    return parsed.as_array();
  }

 private:
  std::string client_;
  std::string gateway_;
  std::string error_;
};

// Runs `body` on a fresh thread that has entered the named namespace.
template <class F>
void in_namespace(const std::string& name, F body) {
  // setns with CLONE_NEWNET moves only the calling thread, so a thread of its own leaves the
  // test's main thread where it was and nothing has to be switched back. An ASSERT in here leaves
  // only this lambda; the caller carries on after the join and must check what the body was to
  // produce.
  std::thread worker([&] {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const int entered = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    ASSERT_EQ(entered, 0) << std::strerror(errno);
    body();
  });
  // The join has to come before the return, since the worker uses `name` and `body` by reference.
  worker.join();
}

// A UDP socket in the gateway namespace that waits at most a few seconds for a datagram.
int gateway_listener(const std::string& gateway) {
  // Stays -1 when the namespace cannot be entered, which the test catches with its own check on
  // the descriptor.
  int fd = -1;
  in_namespace(gateway, [&] {
    // A socket belongs to the namespace it was created in, not to the thread that uses it. That is
    // why the descriptor can be read later from the client's thread and still receives in the
    // gateway.
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The address is left zero, which is the wildcard, so datagrams to the far address on the
    // gateway's loopback interface are received too.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kListenPort);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    timeval guard{5, 0};  // only so that a missing datagram cannot hang the test
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  });
  return fd;
}

// An unbound socket gives an empty name. A failed query gives "?" instead, so that an error cannot
// pass for "not bound" in the check after the exit node is gone.
std::string bound_device(int fd) {
  char name[IFNAMSIZ] = {};
  socklen_t length = sizeof name;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &length) != 0) return "?";
  return std::string(name, ::strnlen(name, length));
}

// A field missing from the JSON reads as an empty string, and `gateway` and `type` are compared
// exactly. Leaving them out therefore demands a route with no gateway and no special type, while
// an empty `dev` accepts any device.
bool has_route(const json::array& routes, const std::string& dst, const std::string& dev,
               const std::string& gateway = {}, const std::string& type = {}) {
  for (const auto& r : routes) {
    const auto& o = r.as_object();
    auto text = [&o](const char* key) {
      const auto* v = o.if_contains(key);
      return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    if (text("dst") == dst && (dev.empty() || text("dev") == dev) && text("gateway") == gateway &&
        text("type") == type) {
      return true;
    }
  }
  return false;
}

IpNetwork net(const char* address, unsigned length) {
  return *IpNetwork::make(asio::ip::make_address(address), length);
}

// Takes the tables before, adds a plain network, both default routes and a relay, checks routes,
// marks, socket binding and a real datagram, then removes everything in two stages and expects the
// very same tables again.
TEST(OsRoutesNetns, ExitNodeRoutesBindingAndUndo) {
  TARNWICK_REQUIRE_NETNS();
  Topology topology;
  ASSERT_EQ(topology.error(), "");
  // An administrator's IPv6 block of the same halves, without the program's mark, stays.
  ASSERT_TRUE(sh("ip -n " + topology.client() + " -6 route add unreachable ::/1"));
  ASSERT_TRUE(sh("ip -n " + topology.client() + " -6 route add unreachable 8000::/1"));
  // Taken after the administrator's blocks went in, so the comparison at the end also proves that
  // the undo left them alone.
  const std::string v4_before = topology.routes("-4");
  const std::string v6_before = topology.routes("-6");
  // Guards the final comparison: a listing that failed would be empty both times and compare as
  // equal.
  ASSERT_NE(v4_before.find("192.168.77.1"), std::string::npos) << v4_before;

  const int listener = gateway_listener(topology.gateway());
  ASSERT_GE(listener, 0);

  in_namespace(topology.client(), [&] {
    // The pool goes first: its finished jobs may still hold wake-ups on the context.
    asio::io_context ioc;
    runtime::BlockingPool pool(2);
    // The socket starts unbound to any device and on the wildcard address, so its device and
    // source address later show what the exit node did to it. It is declared before the context,
    // whose callback refers to it, and so outlives it.
    asio::ip::udp::socket peer_socket(ioc, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    auto host = underlay::system_host_network(pool);
    underlay::UnderlayContext context(
        host, kTunnel,
        underlay::underlay_socket([&peer_socket] { return peer_socket.native_handle(); }),
        asio::ip::make_address(kServer),
        runtime::Task::spawn(ioc.get_executor(), underlay::clear_leftover_ipv6_block(host)));

    tarnwick_test::run_to_end(ioc, tarnwick_test::keep([&]() -> asio::awaitable<void> {
                                co_await add_os_route(context, net("10.20.0.0", 16), kTunnel);
                                co_await add_os_route(context, net("0.0.0.0", 0), kTunnel);
                                co_await add_os_route(context, net("::", 0), kTunnel);
                                // The relay comes after the default routes, so its host route has
                                // to be added while the exit node is already in use.
                                co_await underlay::remember_relay_host(context, kRelay);
                              }));

    const auto v4 = topology.route_list("-4 route show");
    EXPECT_TRUE(has_route(v4, "10.20.0.0/16", kTunnel));
    // The two halves together cover all of IPv4. Being longer than the /0 prefix they win every
    // lookup against the host's default route, which can therefore stay in the table untouched.
    EXPECT_TRUE(has_route(v4, "0.0.0.0/1", kTunnel));
    EXPECT_TRUE(has_route(v4, "128.0.0.0/1", kTunnel));
    // A host route is longer than either half, so traffic to the server and the relay keeps to the
    // physical gateway instead of looping into the tunnel. The ip tool prints a /32 destination
    // without its length, hence the bare address.
    EXPECT_TRUE(has_route(v4, kServer, "veth-c", "192.168.77.1"));
    EXPECT_TRUE(has_route(v4, kRelay, "veth-c", "192.168.77.1"));
    EXPECT_TRUE(has_route(v4, "default", "veth-c", "192.168.77.1"))
        << "the host's own default route stays";
    const auto v6 = topology.route_list("-6 route show");
    // The administrator's halves alone would satisfy these two checks; the count of marked routes
    // below is what shows that the program added its own.
    EXPECT_TRUE(has_route(v6, "::/1", "", "", "unreachable"));
    EXPECT_TRUE(has_route(v6, "8000::/1", "", "", "unreachable"));
    // Every route the tunnel added carries the program's protocol, the exit node's also its
    // tunnel's index as metric.
    const unsigned index = ::if_nametoindex(kTunnel);
    const auto marked = [&](const char* family, const char* extra) {
      return topology.route_list(fmt::format("{} route show proto 147 {}", family, extra));
    };
    EXPECT_EQ(marked("-4", "").size(), 5u);
    EXPECT_EQ(marked("-6", fmt::format("type unreachable metric {}", index).c_str()).size(), 2u);
    EXPECT_TRUE(has_route(marked("-4", fmt::format("metric {}", index).c_str()), kServer, "veth-c",
                          "192.168.77.1"));
    ASSERT_TRUE(context.exit_state.physical_route);
    // The index is asked for at run time because the kernel assigns it, and it is read on this
    // thread because indexes belong to a namespace.
    EXPECT_EQ(underlay::to_string(*context.exit_state.physical_route),
              fmt::format("veth-c (#{}) via 192.168.77.1", ::if_nametoindex("veth-c")));

    // Traffic of other sockets now goes into the tunnel; the peer socket's still leaves by
    // the physical interface.
    const auto lookup = topology.route_list(std::string("route get ") + kFarAddress);
    ASSERT_EQ(lookup.size(), 1u);
    EXPECT_EQ(lookup[0].as_object().at("dev").as_string(), kTunnel);
    // A socket bound to a device considers only routes through that device, so the halves do not
    // apply to it and the host's default route carries its datagrams.
    EXPECT_EQ(bound_device(peer_socket.native_handle()), "veth-c");
    const std::string payload = "through the underlay";
    peer_socket.send_to(asio::buffer(payload),
                        asio::ip::udp::endpoint(asio::ip::make_address(kFarAddress), kListenPort));
    std::array<char, 64> got{};
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    // On a timeout this returns -1, which the length check below turns into a failure.
    const auto n = ::recvfrom(listener, got.data(), got.size(), 0,
                              reinterpret_cast<sockaddr*>(&from), &from_length);
    ASSERT_EQ(n, static_cast<ssize_t>(payload.size())) << "the datagram did not reach the gateway";
    EXPECT_EQ(std::string(got.data(), payload.size()), payload);
    // The client's veth address as source shows that the datagram left by the physical interface;
    // through the tunnel it would carry 100.64.0.1.
    EXPECT_EQ(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)).to_string(), "192.168.77.2");

    tarnwick_test::run_to_end(ioc, tarnwick_test::keep([&]() -> asio::awaitable<void> {
                                // Only one of the two default routes goes, so the exit node has to
                                // stay up for the other.
                                co_await remove_os_route(context, net("::", 0), kTunnel);
                              }));
    EXPECT_TRUE(context.exit_state.active) << "the IPv4 default route still uses the exit node";
    EXPECT_TRUE(has_route(topology.route_list("-4 route show"), "0.0.0.0/1", kTunnel));

    tarnwick_test::run_to_end(ioc, tarnwick_test::keep([&]() -> asio::awaitable<void> {
                                // With the last default route gone the whole exit node has to come
                                // down. The relay is not removed by any call here; the comparison
                                // of the tables at the end shows that its host route went too.
                                co_await remove_os_route(context, net("0.0.0.0", 0), kTunnel);
                                co_await remove_os_route(context, net("10.20.0.0", 16), kTunnel);
                              }));
    EXPECT_FALSE(context.exit_state.active);
    EXPECT_EQ(bound_device(peer_socket.native_handle()), "");
  });
  ::close(listener);

  EXPECT_EQ(topology.routes("-4"), v4_before);
  EXPECT_EQ(topology.routes("-6"), v6_before);
}

// Only halves with the program's mark whose tunnel device is gone are an earlier run's: an
// administrator's block and a running tunnel's (its device's index as metric) stay.
TEST(OsRoutesNetns, LeftoverIpv6BlockIsRemovedAtStart) {
  TARNWICK_REQUIRE_NETNS();
  Topology topology;
  ASSERT_EQ(topology.error(), "");
  const std::string c = "ip -n " + topology.client();
  ASSERT_TRUE(sh(c + " -6 route add unreachable ::/1"));
  ASSERT_TRUE(sh(c + " -6 route add unreachable 8000::/1"));
  // `ip netns exec` gives the command a /sys that shows the namespace's own devices. The
  // conversion stops at the newline after the number.
  const unsigned live = static_cast<unsigned>(std::stoul(run_output(
      fmt::format("ip netns exec {} cat /sys/class/net/veth-c/ifindex", topology.client()))));
  // Stands for a running tunnel: the mark is the program's and the metric is the index of a device
  // that exists, so this half must survive. The differing metrics let several routes to ::/1 exist
  // side by side.
  ASSERT_TRUE(sh(fmt::format("{} -6 route add unreachable ::/1 proto 147 metric {}", c, live)));
  // Taken between the routes that must stay and the ones that must go, so it is exactly the table
  // expected after the clean-up.
  const std::string v6_before = topology.routes("-6");
  // No device in the namespace has index 4000, so these two look like the remains of a tunnel that
  // ended.
  ASSERT_TRUE(sh(c + " -6 route add unreachable ::/1 proto 147 metric 4000"));
  ASSERT_TRUE(sh(c + " -6 route add unreachable 8000::/1 proto 147 metric 4000"));
  // Shows that the leftovers appear in the listing at all; otherwise the comparison at the end
  // would prove nothing.
  ASSERT_NE(topology.routes("-6"), v6_before);

  // Both start as the opposite of what is expected, so the checks fail if the body never runs.
  bool removed = false;
  bool removed_again = true;
  in_namespace(topology.client(), [&] {
    // The pool goes first: its finished jobs may still hold wake-ups on the context.
    asio::io_context ioc;
    runtime::BlockingPool pool(1);
    auto host = underlay::system_host_network(pool);
    removed = tarnwick_test::run_to_end(ioc, underlay::remove_leftover_ipv6_block(*host));
    removed_again = tarnwick_test::run_to_end(ioc, underlay::remove_leftover_ipv6_block(*host));
  });
  EXPECT_TRUE(removed);
  EXPECT_FALSE(removed_again) << "nothing left to remove";
  EXPECT_EQ(topology.routes("-6"), v6_before);
}

// The system host with its log lines kept for the test.
class LoggingHost final : public underlay::HostNetwork {
 public:
  explicit LoggingHost(std::shared_ptr<underlay::HostNetwork> real) : real_(std::move(real)) {}
  std::vector<std::string> logs;

  // Not a coroutine itself: it hands back the real host's awaitable, so the arguments are moved on
  // at the call and not at the first resume.
  asio::awaitable<Result<void>> run(std::string program, std::vector<std::string> args) override {
    return real_->run(std::move(program), std::move(args));
  }
  asio::awaitable<Result<std::string>> output(std::string program,
                                              std::vector<std::string> args) override {
    return real_->output(std::move(program), std::move(args));
  }
  asio::awaitable<Result<std::string>> run_with_input(std::string program,
                                                      std::vector<std::string> args,
                                                      std::string input) override {
    return real_->run_with_input(std::move(program), std::move(args), std::move(input));
  }
  asio::awaitable<Result<std::string>> ip_forwarding() override { return real_->ip_forwarding(); }
  asio::awaitable<Result<void>> set_ip_forwarding(bool on) override {
    return real_->set_ip_forwarding(on);
  }
  Result<unsigned> interface_index(std::string_view name) override {
    return real_->interface_index(name);
  }
  bool has_interface(unsigned index) override { return real_->has_interface(index); }
  Result<void> bind_to_device(const underlay::UnderlaySocket& socket,
                              std::string_view name) override {
    return real_->bind_to_device(socket, name);
  }
  asio::awaitable<std::optional<asio::ip::address_v4>> lookup_ipv4(std::string host) override {
    return real_->lookup_ipv4(std::move(host));
  }
  // Makes a string of its own, since the view need not outlive the call.
  void log(std::string_view line) override { logs.emplace_back(line); }

 private:
  std::shared_ptr<underlay::HostNetwork> real_;
};

// One batch with a refused route in the middle: that route is logged as its own failure with
// the kernel's answer, every other route of the batch is in place.
TEST(OsRoutesNetns, OneBadRouteInABatchFailsAloneAndTheOthersApply) {
  TARNWICK_REQUIRE_NETNS();
  Topology topology;
  ASSERT_EQ(topology.error(), "");
  // Someone else's route: the batch's add fails, and its delete, naming the program's
  // protocol, leaves it.
  ASSERT_TRUE(
      sh(fmt::format("ip -n {} route add 10.31.0.0/16 dev {}", topology.client(), kTunnel)));
  const std::string v4_before = topology.routes("-4");

  // The host and its log live only inside the body, so the lines are carried out to be compared
  // after the join.
  std::vector<std::string> added_logs;
  std::vector<std::string> removed_logs;
  in_namespace(topology.client(), [&] {
    // The pool goes first: its finished jobs may still hold wake-ups on the context.
    asio::io_context ioc;
    runtime::BlockingPool pool(1);
    LoggingHost host(underlay::system_host_network(pool));
    RouteBatch batch;
    batch.add(net("10.30.0.0", 16));
    batch.add(net("10.31.0.0", 16));  // there already
    batch.add(net("fd00:31::", 64));
    batch.remove(net("10.99.0.0", 16));  // never there
    batch.add(net("10.32.1.7", 24));
    tarnwick_test::run_to_end(ioc, batch.run(host, kTunnel));
    EXPECT_TRUE(batch.empty());
    // Takes the first run's lines and leaves the log empty, so the second run's lines can be
    // compared by themselves.
    added_logs = std::exchange(host.logs, {});

    batch.remove(net("10.30.0.0", 16));
    batch.remove(net("10.31.0.0", 16));
    batch.remove(net("fd00:31::", 64));
    batch.remove(net("10.32.1.7", 24));
    tarnwick_test::run_to_end(ioc, batch.run(host, kTunnel));
    removed_logs = host.logs;
  });

  // The comparison covers the order as well: one line for each queued route, in the order of
  // queueing, whether it succeeded or not.
  EXPECT_EQ(added_logs,
            (std::vector<std::string>{
                "[tarnwick] added OS route for 10.30.0.0/16 via utun9",
                "[tarnwick] failed to add OS route for 10.31.0.0/16 via utun9: RTNETLINK answers: "
                "File exists",
                "[tarnwick] added OS route for fd00:31::/64 via utun9",
                "[tarnwick] failed to remove OS route for 10.99.0.0/16 via utun9: RTNETLINK "
                "answers: No such process",
                "[tarnwick] added OS route for 10.32.1.7/24 via utun9",
            }));
  EXPECT_EQ(removed_logs, (std::vector<std::string>{
                              "[tarnwick] removed OS route for 10.30.0.0/16 via utun9",
                              "[tarnwick] failed to remove OS route for 10.31.0.0/16 via utun9: "
                              "RTNETLINK answers: No such process",
                              "[tarnwick] removed OS route for fd00:31::/64 via utun9",
                              "[tarnwick] removed OS route for 10.32.1.7/24 via utun9",
                          }));
  EXPECT_EQ(topology.routes("-4"), v4_before);
  EXPECT_EQ(topology.routes("-6").find("fd00:31::"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick_core::os_routes
