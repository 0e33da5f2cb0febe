// Our agent and STUN codec against code we did not write: Debian's python3-aioice agent on
// loopback in both roles, and coturn's turnserver answering a STUN Binding request on an
// address of a network namespace.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json.hpp>

#include "ice/agent.hpp"
#include "ice/stun.hpp"
#include "support/netns.hpp"
#include "support/netns_lab.hpp"
#include "support/temp_dir.hpp"

#ifndef TARNWICK_AIOICE_PEER
#error "TARNWICK_AIOICE_PEER must name the aioice harness"
#endif

namespace {

using namespace tarnwick_core::ice;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ip = asio::ip;
namespace json = boost::json;
using ip::udp;
using tarnwick_test::Child;

// Waits up to `timeout` for a datagram; its length, or 0.
std::size_t receive(udp::socket& socket, std::span<std::uint8_t> buffer, udp::endpoint& from,
                    std::chrono::milliseconds timeout) {
  // The socket's own receive would block with no limit, so poll bounds the wait first. A timeout,
  // a poll error and a failed read all come back as 0, and so would an empty datagram; callers
  // treat each of them as nothing received.
  pollfd p{socket.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return 0;
  boost::system::error_code ec;
  const std::size_t n =
      socket.receive_from(asio::buffer(buffer.data(), buffer.size()), from, 0, ec);
  return ec ? 0 : n;
}

// The n-th line of the file that parses as JSON, within `limit`.
std::optional<json::object> json_line(const std::filesystem::path& log, int n,
                                      std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::istringstream lines(tarnwick_test::read_file(log));
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
      // Only lines that open with a brace are counted, so other text in the log does not shift the
      // numbering.
      if (!line.starts_with("{")) continue;
      if (++seen == n) return json::parse(line).as_object();
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// The parameter is true when our agent takes the controlling role; the peer is then started in the
// opposite one.
class AioiceInterop : public ::testing::TestWithParam<bool> {};

// Drives the agent by hand: descriptions are exchanged through the peer's log and stdin, then one
// loop runs timers, sends, reads events and feeds datagrams back. The agent never touches the
// socket itself.
TEST_P(AioiceInterop, ChecksAndNominationComplete) {
  const bool we_control = GetParam();
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(ip::make_address("127.0.0.1"), 0));
  // Port 0 lets the kernel pick a free port, so the real endpoint has to be read back before it
  // can be advertised as the host candidate.
  const udp::endpoint host = socket.local_endpoint();
  Agent agent(random_credentials(), we_control);
  auto candidate = agent.add_local_candidate(*make_host_candidate(host));
  ASSERT_TRUE(candidate);

  tarnwick_test::TempDir dir;
  const auto log = dir.path() / "aioice.log";
  // The peer gets the inverse flag, so exactly one side controls and the run does not depend on
  // resolving a role conflict. Its stdin stays open because our credentials and candidate are sent
  // through it later.
  Child peer({"/usr/bin/python3", TARNWICK_AIOICE_PEER, "--controlling", we_control ? "0" : "1"},
             log, /*with_stdin=*/true);
  ASSERT_TRUE(peer.started());
  // The first JSON line is the peer's description: fragment, password and candidates. The agent
  // needs it before it can check anything.
  auto theirs = json_line(log, 1, 20s);
  ASSERT_TRUE(theirs) << tarnwick_test::read_file(log);
  agent.set_remote_credentials(json::value_to<std::string>(theirs->at("ufrag")),
                               json::value_to<std::string>(theirs->at("pwd")));
  std::optional<udp::endpoint> their_address;
  for (const auto& sdp : theirs->at("candidates").as_array()) {
    auto parsed = parse_candidate_sdp(json::value_to<std::string>(sdp));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // Each pass overwrites the address, so the last candidate listed is the one that the nominated
    // pair and the data's sender are compared with below.
    their_address = parsed->address;
    agent.add_remote_candidate(*parsed);
  }
  ASSERT_TRUE(their_address);
  json::object ours{{"ufrag", agent.local_credentials().ufrag},
                    {"pwd", agent.local_credentials().pwd},
                    {"candidates", json::array{json::string(candidate_sdp(*candidate))}}};
  peer.send(json::serialize(ours));

  std::optional<udp::endpoint> nominated;
  bool data_seen = false;
  std::array<std::uint8_t, 2048> buffer{};
  const auto until = std::chrono::steady_clock::now() + 25s;
  // Both nomination and data are needed to leave early, since either can come first. Running into
  // the 25 s limit fails nothing here; the expectations after the loop do that.
  while (std::chrono::steady_clock::now() < until && !(nominated && data_seen)) {
    // Timers run before the queues are drained, so a check that falls due now is sent in this
    // round rather than after the next wait.
    agent.handle_timeout(std::chrono::steady_clock::now());
    for (const auto& t : agent.take_transmits())
      socket.send_to(asio::buffer(t.bytes), t.destination);
    for (const auto& e : agent.take_events())
      if (const auto* n = std::get_if<NominatedPairChanged>(&e)) nominated = n->remote;
    udp::endpoint from;
    // This short wait also paces the loop: with no traffic, the agent's timers still run about
    // every 10 ms.
    const std::size_t n = receive(socket, buffer, from, 10ms);
    if (n == 0) continue;
    const std::span<const std::uint8_t> datagram(buffer.data(), n);
    auto message = decode_stun(datagram);
    // Three outcomes: STUN the agent accepts is handed to it, STUN it does not accept is dropped,
    // and only bytes that do not decode as STUN count as application data.
    if (message && agent.accepts(*message, datagram)) {
      agent.handle_stun(std::chrono::steady_clock::now(), from, host, *message, datagram);
    } else if (!message) {
      data_seen = std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)) ==
                  "hello from aioice";
      EXPECT_EQ(from, *their_address);
    }
  }
  // The peer's second JSON line reports its own view of the outcome, so success is asserted from
  // both ends.
  auto outcome = json_line(log, 2, 5s);
  ASSERT_TRUE(outcome) << tarnwick_test::read_file(log);
  EXPECT_TRUE(outcome->at("connected").as_bool()) << tarnwick_test::read_file(log);
  // `their_address` is known to hold a value here, so an agent that never nominated a pair fails
  // this comparison too.
  EXPECT_EQ(nominated, their_address) << tarnwick_test::read_file(log);
  EXPECT_TRUE(data_seen);
  EXPECT_TRUE(agent.state() == ConnectionState::Connected ||
              agent.state() == ConnectionState::Completed);
}

INSTANTIATE_TEST_SUITE_P(BothRoles, AioiceInterop, ::testing::Values(true, false),
                         [](const auto& param_info) {
                           return param_info.param ? "WeControl" : "TheyControl";
                         });

// A UDP socket made inside namespace `ns` (it stays there whatever thread uses it).
udp::socket socket_in_namespace(asio::io_context& io, const std::string& ns,
                                const udp::endpoint& at) {
  // Stays empty if the thread gives up early, which is how failure gets out of the thread.
  std::optional<udp::socket> made;
  // setns moves only the calling thread, so a short-lived thread enters the namespace and the
  // test's own thread stays where it was. The join comes before `made` is read, so the two threads
  // never use it at once.
  std::thread([&] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    // Must follow setns: a socket belongs to the namespace its thread is in at creation, and the
    // address to bind exists only there.
    made.emplace(io, at);
  }).join();
  if (!made) throw std::runtime_error("could not enter namespace " + ns);
  return std::move(*made);
}

TEST(CoturnInterop, BindingRequestIsAnsweredWithOurMappedAddress) {
  TARNWICK_REQUIRE_NETNS();
  if (!std::filesystem::exists("/usr/bin/turnserver")) {
    // A missing server is a failure in CI, where a skip could go unnoticed, and a skip on other
    // machines.
    if (tarnwick_test::running_in_ci()) FAIL() << "turnserver is missing";
    GTEST_SKIP() << "coturn is not installed";
  }
  tarnwick_test::NetnsLab lab;
  const std::string srv = lab.add();
  const std::string cli = lab.add();
  ASSERT_TRUE(lab.link(srv, "t-srv", "10.9.8.1/24", cli, "t-cli", "10.9.8.2/24"));
  tarnwick_test::TempDir dir;
  const auto log = dir.path() / "turnserver.log";
  Child turn({"ip", "netns", "exec", srv, "/usr/bin/turnserver", "-n", "--listening-ip=10.9.8.1",
              "--listening-port=3478", "--no-tls", "--no-dtls", "--no-cli", "--log-file=stdout",
              "--simple-log", "--pidfile=" + (dir.path() / "turnserver.pid").string()},
             log);
  ASSERT_TRUE(turn.started());
  asio::io_context io;
  udp::socket socket = socket_in_namespace(io, cli, udp::endpoint(ip::make_address("10.9.8.2"), 0));
  const udp::endpoint server(ip::make_address("10.9.8.1"), 3478);
  std::optional<StunMessage> answer;
  std::array<std::uint8_t, 2048> buffer{};
  const TransactionId id = new_transaction_id();
  const auto request =
      StunWriter(StunClass::request, kBindingMethod, id).finish(std::nullopt, true);
  // The server may still be starting, so the request is repeated up to 50 times with 200 ms for
  // each answer, about 10 s in all. Every try sends the same bytes, so a late answer to an earlier
  // one still carries the expected transaction id.
  for (int attempt = 0; attempt < 50 && !answer; ++attempt) {
    socket.send_to(asio::buffer(request), server);
    udp::endpoint from;
    const std::size_t n = receive(socket, buffer, from, 200ms);
    if (n == 0) continue;
    auto decoded = decode_stun(std::span<const std::uint8_t>(buffer.data(), n));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(from, server);
    answer = *decoded;
  }
  ASSERT_TRUE(answer) << tarnwick_test::read_file(log);
  EXPECT_EQ(answer->message_class, StunClass::success);
  EXPECT_EQ(answer->transaction_id, id);
  // The two namespaces are linked directly with no address translation between them, so the
  // address the server saw must be the socket's own, including the port the kernel chose.
  EXPECT_EQ(answer->xor_mapped_address, socket.local_endpoint());
}

}  // namespace
