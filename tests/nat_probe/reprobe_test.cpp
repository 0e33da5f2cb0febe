/*
 * Exercises the NAT probe that is repeated after a network change, over real loopback UDP sockets
 * but with a manual clock for its waits. ReprobeRun holds the state a re-probe reads and changes:
 * the last public address, the reply queue, the control outbox and the candidate list. Its run()
 * starts a receiver coroutine that feeds the queue, awaits reprobe_and_regather on the same
 * socket, and then cancels the pending receive. Tests arrange the fields before run() and read
 * them after it has waited for the I/O thread.
 */
#include "nat_probe/reprobe.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nat_probe/probe_harness.hpp"
#include "support/coro.hpp"

namespace tarnwick_core::nat_probe {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using tarnwick_test::IoThread;
using tarnwick_test::Lines;
using tarnwick_test::ProbeResponder;

// Stands in for the inbound receiver: reads the peer socket and queues what reads as a reply.
asio::awaitable<void> receive_replies(ip::udp::socket& socket, ProbeReplyQueue& queue,
                                      std::atomic<int>& seen, std::atomic<int>& queued) {
  std::array<std::uint8_t, 2048> buffer{};
  for (;;) {
    ip::udp::endpoint from;
    // With as_tuple a failed or cancelled receive comes back as a value instead of an exception,
    // so run() can end this loop quietly through socket.cancel().
    auto [error, n] = co_await socket.async_receive_from(asio::buffer(buffer), from,
                                                         asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    // A datagram that does not parse as a reply counts in neither total. The difference between
    // seen and queued is therefore the number of well-formed replies the queue refused.
    if (auto entry = probe_reply_entry(std::span<const std::uint8_t>(buffer.data(), n), from)) {
      ++seen;
      if (queue.offer(std::move(*entry))) ++queued;
    }
  }
}

struct ReprobeRun {
  explicit ReprobeRun(const ProbeResponder& responder)
      : socket(io.ioc(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)),
        target(ProbeTarget{"127.0.0.1", responder.endpoint().port()}) {
    // The slot shares the outbox made with this object. A test that puts another outbox in place
    // has to set control.sender again, or the re-probe would go on using the first one.
    control.sender = outbox;
    host.default_route_source = [] { return ip::make_address_v4("192.168.1.20"); };
    host.interfaces = [] {
      return Result<underlay::InterfaceSnapshot>(underlay::InterfaceSnapshot{});
    };
    host.log = [this](std::string_view line) { lines.add(line); };
  }

  // The coroutines work through references to the members, so the I/O thread is stopped here,
  // before the members are destroyed.
  ~ReprobeRun() { io.stop(); }

  std::uint16_t port() const { return socket.local_endpoint().port(); }
  ip::udp::endpoint own() const { return ip::udp::endpoint(ip::make_address("127.0.0.1"), port()); }
  std::string own_text() const { return socket_address_text(own()); }

  // Runs reprobe_and_regather with the receiver beside it, stepping the clock as needed.
  void run(std::string_view reason = "after a network change") {
    // A coroutine lambda reads its captures from the closure object, not from the coroutine frame,
    // so the closure must outlive the first suspension. The reason is captured as a view, and the
    // text behind it has to last until the run ends; the callers pass literals.
    io.start(tarnwick_test::keep([this, reason]() -> asio::awaitable<void> {
      asio::co_spawn(socket.get_executor(), receive_replies(socket, replies, seen, queued),
                     asio::detached);
      co_await reprobe_and_regather(
          reason,
          ReprobeInputs{socket, port(), target, mesh_prefix, last, replies, control, candidates,
                        [this](const std::vector<LocalCandidate>& added) -> asio::awaitable<void> {
                          // One entry is stored per hand-over, so a test can tell "called once
                          // with two candidates" from "never called".
                          handed.push_back(added);
                          co_return;
                        },
                        host},
          lines.env(clock));
      // The receiver would otherwise wait for another datagram forever and keep the io_context
      // supplied with work.
      socket.cancel();
    }));
    // Timeouts pass on the manual clock, so an unanswered probe can end without real waiting. The
    // clock has to be stepped before the wait below, which does not move it.
    tarnwick_test::pump_clock(clock, io.done());
    ASSERT_TRUE(io.wait());
  }

  // Declared ahead of the socket, which is constructed from its io_context and must be destroyed
  // before it.
  IoThread io;
  runtime::ManualClock clock;
  Lines lines;
  ip::udp::socket socket;
  std::optional<ProbeTarget> target;
  std::optional<IpNetwork> mesh_prefix;
  LastPublicEndpoint last = LastPublicEndpoint::unanswered();
  ProbeReplyQueue replies{kProbeReplyQueueCapacity};
  std::atomic<int> seen{0};
  std::atomic<int> queued{0};
  std::shared_ptr<ControlOutbox> outbox = std::make_shared<ControlOutbox>();
  ControlOutboxSlot control;
  LocalCandidates candidates;
  underlay::HostFacilities host;
  std::vector<std::vector<LocalCandidate>> handed;
};

// Wrapped in an optional so that it compares directly with what try_pop() returns; an empty outbox
// then shows up as a mismatch.
std::optional<ClientMsg> report(const std::string& text) {
  return ClientMsg{client::ReportEndpoint{text}};
}

TEST(Reprobe, AfterAnUnansweredStartReportsAndAddsAReflexiveCandidate) {
  ProbeResponder responder({});
  ASSERT_TRUE(responder.ready());
  ReprobeRun r(responder);
  r.run("after the startup NAT probe went unanswered");
  const std::string host = "192.168.1.20:" + std::to_string(r.port());
  EXPECT_EQ(
      r.lines.all(),
      (std::vector<std::string>{
          "[tarnwick] NAT re-probe succeeded: public endpoint = " + r.own_text(),
          "[tarnwick] ice: told the coordination server this device is now at " + r.own_text(),
          "[tarnwick] ice: re-gathered 2 new local candidate(s) after the startup NAT "
          "probe went unanswered: [" +
              host + ", " + r.own_text() + "]"}));
  EXPECT_EQ(r.outbox->queue().try_pop(), report(r.own_text()));
  EXPECT_EQ(r.last.address(), r.own());
  // The second field is empty for the host candidate and holds the host address for the reflexive
  // one. The order matters too, as the vectors are compared element by element.
  const std::vector<LocalCandidate> expected = {
      {ip::udp::endpoint(ip::make_address("192.168.1.20"), r.port()), std::nullopt},
      {r.own(), ip::udp::endpoint(ip::make_address("192.168.1.20"), r.port())}};
  EXPECT_EQ(r.candidates.entries, expected);
  ASSERT_EQ(r.handed.size(), 1u);
  EXPECT_EQ(r.handed[0], expected);
}

TEST(Reprobe, ReplyFromAnotherAddressIsNotAccepted) {
  ProbeResponder responder({"--from-other"});
  ASSERT_TRUE(responder.ready());
  ReprobeRun r(responder);
  r.run();
  // Shows that replies really arrived and parsed; without this, a responder that stayed silent
  // would pass the checks below as well.
  EXPECT_GE(r.seen.load(), 1);
  EXPECT_EQ(r.queued.load(), 0);  // refused before they could take a place in the queue
  EXPECT_EQ(r.lines.all().front(),
            "[tarnwick] NAT re-probe got no reply either - peers outside this LAN will need the "
            "relay");
  // The failed re-probe moves the memory out of its "unanswered" state without giving it an
  // address, so these two checks describe different things.
  EXPECT_FALSE(r.last.is_unanswered());
  EXPECT_FALSE(r.last.address());
  EXPECT_FALSE(r.outbox->queue().try_pop());
  EXPECT_EQ(r.candidates.entries.size(), 1u);  // the host candidate only
}

// A stranger who fills the queue with forged replies before the server answers must not
// make the real reply find it full.
TEST(ProbeReplies, OnlyTheAwaitedServerTakesAPlace) {
  const ip::udp::endpoint server(ip::make_address("192.0.2.10"), 3478);
  const ip::udp::endpoint stranger(ip::make_address("198.51.100.7"), 3478);
  const ip::udp::endpoint reported(ip::make_address("203.0.113.5"), 41641);
  ProbeReplyQueue replies(kProbeReplyQueueCapacity);
  EXPECT_FALSE(replies.offer({"1", reported, server}));  // nobody awaited yet
  replies.await_from(server);
  // Three times the capacity would overflow the queue if refused replies took even a temporary
  // place.
  for (std::size_t i = 0; i < 3 * kProbeReplyQueueCapacity; ++i)
    EXPECT_FALSE(replies.offer({"1", reported, stranger}));
  // Same address, port 3479 instead of 3478: the whole endpoint has to match, not just the host.
  EXPECT_FALSE(replies.offer({"1", reported, ip::udp::endpoint(server.address(), 3479)}));
  EXPECT_EQ(replies.size(), 0u);
  EXPECT_TRUE(replies.offer({"1", reported, server}));
  EXPECT_EQ(replies.size(), 1u);
  // Clearing the awaited server closes the queue again, even to the endpoint accepted a moment
  // ago.
  replies.await_from(std::nullopt);
  EXPECT_FALSE(replies.offer({"1", reported, server}));
}

TEST(Reprobe, SameAddressAsBeforeIsSilentButMergesHostCandidates) {
  ProbeResponder responder({});
  ASSERT_TRUE(responder.ready());
  ReprobeRun r(responder);
  // The remembered address equals the one the responder will report, so neither a success line nor
  // a report follows. The candidate list starts empty, which is why both candidates still count as
  // new.
  r.last = LastPublicEndpoint::from(r.own());
  r.run();
  EXPECT_EQ(r.lines.all().size(), 1u);
  EXPECT_EQ(r.lines.all()[0].find("[tarnwick] ice: re-gathered 2 new local candidate(s)"), 0u);
  EXPECT_FALSE(r.outbox->queue().try_pop());
}

struct ChangeCase {
  const char* name;
  bool fill_outbox;
  bool close_outbox;
  bool empty_slot;
  const char* report_line;  // after "[tarnwick] ice: ", with {} for the address
};

class ChangedEndpoint : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangedEndpoint, IsLoggedAndReportedWhenTheOutboxTakesIt) {
  ProbeResponder responder({});
  ASSERT_TRUE(responder.ready());
  ReprobeRun r(responder);
  const auto old = ip::udp::endpoint(ip::make_address("203.0.113.5"), 1);
  r.last = LastPublicEndpoint::from(old);
  // An outbox with room for one message, already taken by "x", makes the report fail for lack of
  // capacity.
  if (GetParam().fill_outbox) {
    r.outbox = std::make_shared<ControlOutbox>(1);
    ASSERT_TRUE(try_send_control(*r.outbox, *report("x")).sent);
  }
  if (GetParam().close_outbox) r.outbox->close();
  // Set after the outbox may have been replaced, so the slot points at the final one. A null
  // sender stands for having no session to report to.
  r.control.sender = GetParam().empty_slot ? nullptr : r.outbox;
  r.run();
  const auto lines = r.lines.all();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[tarnwick] NAT re-probe: public endpoint changed from 203.0.113.5:1 to " +
                          r.own_text());
  // Without a sender there is no line about the report at all, and the line on re-gathering moves
  // up to second place.
  if (GetParam().report_line != nullptr) {
    EXPECT_EQ(lines[1],
              "[tarnwick] ice: " + fmt::format(fmt::runtime(GetParam().report_line), r.own_text()));
  } else {
    EXPECT_EQ(lines[1].find("[tarnwick] ice: re-gathered"), 0u) << lines[1];
  }
  // The new address is remembered in all four cases, whether or not the report could be sent.
  EXPECT_EQ(r.last.address(), r.own());
}

INSTANTIATE_TEST_SUITE_P(
    Outbox, ChangedEndpoint,
    ::testing::Values(
        ChangeCase{"sent", false, false, false,
                   "told the coordination server this device is now at {}"},
        ChangeCase{"full", true, false, false,
                   "could not report the new public address {} (no available capacity) -      "
                   "                        peers will keep the old one until this device "
                   "reconnects"},
        ChangeCase{"closed", false, true, false,
                   "could not report the new public address {} (channel closed) -             "
                   "                 peers will keep the old one until this device reconnects"},
        ChangeCase{"no_session_yet", false, false, true, nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Reprobe, LostAddressIsLoggedAndForgotten) {
  ProbeResponder responder({"--drop", "1000"});
  ASSERT_TRUE(responder.ready());
  ReprobeRun r(responder);
  const auto old = ip::udp::endpoint(ip::make_address("203.0.113.5"), 1);
  r.last = LastPublicEndpoint::from(old);
  // The host candidate the run will gather is already listed. With no reply there is no reflexive
  // one either, so nothing is new and nothing is handed over.
  r.candidates.entries.push_back(
      {ip::udp::endpoint(ip::make_address("192.168.1.20"), r.port()), std::nullopt});
  r.run();
  EXPECT_EQ(r.lines.all(),
            std::vector<std::string>{
                "[tarnwick] NAT re-probe got no reply (it was 203.0.113.5:1) - peers outside "
                "this LAN will need the relay until it answers again"});
  EXPECT_FALSE(r.last.address());
  EXPECT_TRUE(r.handed.empty());
}

TEST(Reprobe, WithoutTargetOnlyHostCandidatesAndTheMemoryStays) {
  ProbeResponder responder({});
  ASSERT_TRUE(responder.ready());
  ReprobeRun r(responder);
  r.target.reset();
  r.run();
  // No probe was made, so the memory is left as it was, unlike after a probe that got no reply.
  EXPECT_TRUE(r.last.is_unanswered());
  EXPECT_TRUE(responder.requests().empty());
  EXPECT_EQ(r.candidates.entries.size(), 1u);
  EXPECT_EQ(r.handed.size(), 1u);
}

TEST(Reprobe, FullCandidateListTouchesNoAgent) {
  ProbeResponder responder({});
  ASSERT_TRUE(responder.ready());
  ReprobeRun r(responder);
  // Sixteen distinct entries, ports 0 to 15, bring the list to its limit; none equals the gathered
  // host candidate, so that one is refused for space and not as a duplicate.
  for (std::uint16_t i = 0; i < 16; ++i)
    r.candidates.entries.push_back(
        {ip::udp::endpoint(ip::make_address("10.9.0.1"), i), std::nullopt});
  r.run();
  const auto lines = r.lines.all();
  EXPECT_EQ(lines.back(),
            "[tarnwick] ice: already advertising 16 local candidates - not adding "
            "192.168.1.20:" +
                std::to_string(r.port()));
  // With nothing added, the hand-over callback is not called, not even with an empty list.
  EXPECT_TRUE(r.handed.empty());
  EXPECT_EQ(r.candidates.entries.size(), 16u);
}

}  // namespace
}  // namespace tarnwick_core::nat_probe
