// The race of a server's addresses, on loopback with time stepped by hand: an address that
// drops the connection's first packet is a listener whose accept queue is full (the kernel
// drops the SYN), one that refuses has no listener, one that answers accepts. What is asserted
// is what was tried, in which order, and which moment of the clock let it start; never how
// long anything took.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "connect/address_race.hpp"
#include "runtime/clock.hpp"
#include "support/rounds.hpp"
#include "util/unique_fd.hpp"

namespace tarnwick_core::connect {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

ip::address v4(const char* text) {
  return ip::make_address(text);
}

TEST(AddressRace, FamiliesTakeTurnsStartingWithTheFirstAddresssFamily) {
  struct Case {
    std::vector<const char*> given, tried;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"2001:db8::1"}, {"2001:db8::1"}},
      {{"2001:db8::1", "2001:db8::2", "192.0.2.1"}, {"2001:db8::1", "192.0.2.1", "2001:db8::2"}},
      {{"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2"},
       {"192.0.2.1", "2001:db8::1", "192.0.2.2", "2001:db8::2"}},
      {{"2001:db8::1", "192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::2"},
       {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2", "192.0.2.3"}},
      {{"192.0.2.1", "192.0.2.2"}, {"192.0.2.1", "192.0.2.2"}},
  };
  for (const Case& c : cases) {
    std::vector<ip::address> given, tried;
    for (const char* a : c.given) given.push_back(ip::make_address(a));
    for (const char* a : c.tried) tried.push_back(ip::make_address(a));
    EXPECT_EQ(interleave_families(given), tried) << fmt::format("{}", fmt::join(c.given, " "));
  }
}

// A TCP listener on `address`:`port` (0: any port).
UniqueFd listener(const char* address, std::uint16_t port, int backlog) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(v4(address).to_v4().to_uint());
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd.get(), backlog) != 0)
    return UniqueFd();
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in sa{};
  socklen_t size = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size);
  return ntohs(sa.sin_port);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

template <class F>
bool eventually(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

class Race : public ::testing::Test {
 protected:
  void SetUp() override {
    // 127.0.0.1: SYNs dropped once its one-place queue is taken; 127.0.0.2: answers;
    // 127.0.0.3: refuses. All on one port.
    silent_ = listener("127.0.0.1", 0, 0);
    ASSERT_GE(silent_.get(), 0);
    port_ = port_of(silent_.get());
    answering_ = listener("127.0.0.2", port_, 16);
    ASSERT_GE(answering_.get(), 0);
    for (auto& filler : fillers_) {
      filler = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      const ip::tcp::endpoint e(v4("127.0.0.1"), port_);
      (void)::connect(filler.get(), e.data(), static_cast<socklen_t>(e.size()));
    }
    // The io_context's own descriptors are made with its first socket: before any count.
    ip::tcp::socket warm(io_);
    warm.open(ip::tcp::v4());
    asio::steady_timer timer(io_);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::future<std::optional<RaceResult>> race(std::vector<const char*> addresses,
                                              std::chrono::milliseconds limit,
                                              asio::cancellation_slot slot = {},
                                              RaceOptions options = {}) {
    std::vector<ip::address> list;
    for (const char* a : addresses) list.push_back(v4(a));
    options.clock = &clock_;
    options.on_attempt = [this](const ip::tcp::endpoint& e) {
      std::lock_guard lock(mutex_);
      tried_.push_back(e.address().to_string());
    };
    // A future's value must have a default.
    auto body = [](std::vector<ip::address> given, std::uint16_t port,
                   std::chrono::milliseconds within,
                   RaceOptions how) -> asio::awaitable<std::optional<RaceResult>> {
      co_return co_await race_connect(std::move(given), port, within, std::move(how));
    };
    return asio::co_spawn(io_, body(std::move(list), port_, limit, std::move(options)),
                          asio::bind_cancellation_slot(slot, asio::use_future));
  }
  std::vector<std::string> tried() {
    std::lock_guard lock(mutex_);
    return tried_;
  }
  // Once the race sleeps on the clock, it has done all it can before the time moves.
  void settle() {
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
  }
  void advance(std::chrono::milliseconds step) {
    clock_.advance(step);
    // The sleeper is woken; wait until it has slept again (or ended).
    std::this_thread::sleep_for(20ms);
  }

  runtime::ManualClock clock_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  UniqueFd silent_, answering_;
  UniqueFd fillers_[2];
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> tried_;
};

TEST_F(Race, ASilentAddressHasItsDelayThenTheNextOneWinsAndTheSilentOneIsClosed) {
  const std::size_t before = open_descriptors();
  auto result = race({"127.0.0.1", "127.0.0.2"}, 10s);
  settle();
  EXPECT_EQ(tried(), std::vector<std::string>{"127.0.0.1"});
  advance(249ms);
  settle();
  EXPECT_EQ(tried(), std::vector<std::string>{"127.0.0.1"}) << "started before its delay";
  clock_.advance(1ms);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  RaceResult raced = *result.get();
  ASSERT_TRUE(std::holds_alternative<ip::tcp::socket>(raced))
      << std::get<RaceFailure>(raced).text("timed out");
  EXPECT_EQ(std::get<ip::tcp::socket>(raced).remote_endpoint(),
            ip::tcp::endpoint(v4("127.0.0.2"), port_));
  EXPECT_EQ(tried(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  // The winner is the one socket left of the race.
  EXPECT_EQ(open_descriptors(), before + 1);
}

TEST_F(Race, ARefusedAddressPassesToTheNextAtOnce) {
  auto result = race({"127.0.0.3", "127.0.0.2"}, 10s);
  // The clock never moves: the refusal alone starts the next address.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  RaceResult raced = *result.get();
  ASSERT_TRUE(std::holds_alternative<ip::tcp::socket>(raced))
      << std::get<RaceFailure>(raced).text("timed out");
  EXPECT_EQ(tried(), (std::vector<std::string>{"127.0.0.3", "127.0.0.2"}));
}

TEST_F(Race, EveryAddressFailingIsToldOnceWithEachAddressAndItsReason) {
  const std::string p = std::to_string(port_);
  {
    auto result = race({"127.0.0.3", "127.0.0.4"}, 10s);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    RaceResult raced = *result.get();
    ASSERT_TRUE(std::holds_alternative<RaceFailure>(raced));
    EXPECT_EQ(std::get<RaceFailure>(raced).text("Connection timed out"),
              "127.0.0.3:" + p + ": Connection refused, 127.0.0.4:" + p + ": Connection refused");
  }
  {
    // One address: the caller names it; the reason alone.
    auto result = race({"127.0.0.3"}, 10s);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    RaceResult raced = *result.get();
    ASSERT_TRUE(std::holds_alternative<RaceFailure>(raced));
    EXPECT_EQ(std::get<RaceFailure>(raced).text("Connection timed out"), "Connection refused");
  }
  {
    // No address at all.
    auto result = race({}, 10s);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(std::get<RaceFailure>(*result.get()).text("t"), "no address to connect to");
  }
}

TEST_F(Race, TheLimitEndsTheRaceWhateverIsStillConnecting) {
  const std::size_t before = open_descriptors();
  auto result = race({"127.0.0.1", "127.0.0.3"}, 1000ms);
  settle();
  advance(250ms);  // the second is refused at once; the first keeps waiting
  settle();
  EXPECT_EQ(tried(), (std::vector<std::string>{"127.0.0.1", "127.0.0.3"}));
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "ended before its limit";
  advance(749ms);
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "ended before its limit";
  clock_.advance(1ms);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  RaceResult raced = *result.get();
  ASSERT_TRUE(std::holds_alternative<RaceFailure>(raced));
  const RaceFailure& failure = std::get<RaceFailure>(raced);
  EXPECT_TRUE(failure.timed_out);
  const std::string p = std::to_string(port_);
  EXPECT_EQ(failure.text("Connection timed out"), "Connection timed out (127.0.0.1:" + p +
                                                      ": no answer, 127.0.0.3:" + p +
                                                      ": Connection refused)");
  EXPECT_EQ(open_descriptors(), before);
}

// A gateway counts two descriptors per relayed connection: one address holds its socket alone.
TEST_F(Race, OneSilentAddressHoldsOnlyItsSocketAndEndsAtTheLimit) {
  const std::size_t before = open_descriptors();
  auto result = race({"127.0.0.1"}, 1000ms);
  settle();
  EXPECT_EQ(open_descriptors(), before + 1);
  advance(999ms);
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "ended before its limit";
  clock_.advance(1ms);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  RaceResult raced = *result.get();
  ASSERT_TRUE(std::holds_alternative<RaceFailure>(raced));
  EXPECT_TRUE(std::get<RaceFailure>(raced).timed_out);
  EXPECT_EQ(std::get<RaceFailure>(raced).text("Connection timed out"), "Connection timed out");
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Race, ACancelledRaceClosesEverySocketItOpened) {
  const std::size_t before = open_descriptors();
  asio::cancellation_signal cancel;
  auto result = race({"127.0.0.1", "127.0.0.1", "127.0.0.1"}, 10s, cancel.slot());
  settle();
  advance(250ms);
  settle();
  EXPECT_EQ(tried().size(), 2u);
  EXPECT_EQ(open_descriptors(), before + 2) << "two sockets connecting, nothing else";
  asio::post(io_, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  try {
    (void)result.get();
    ADD_FAILURE() << "a cancelled race must end as cancelled";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(open_descriptors(), before);
}

// Fifty addresses whose SYNs are dropped, the last one answering: never more than two
// sockets at a time, as really open and as told to the caller, and the last address is still
// reached within the limit.
TEST_F(Race, AFiftyAddressNameHoldsTwoSocketsAtATimeAndReachesItsLastAddress) {
  const std::size_t before = open_descriptors();
  std::vector<const char*> addresses(49, "127.0.0.1");
  addresses.push_back("127.0.0.2");
  std::atomic<std::size_t> told{0}, most_told{0};
  RaceOptions options;
  options.on_sockets = [&](std::size_t open) {
    told = open;
    most_told = std::max<std::size_t>(most_told, open);
    return true;
  };
  auto result = race(addresses, 20s, {}, std::move(options));
  std::size_t most_open = 0;
  for (int step = 0; step < 49; ++step) {
    settle();
    const std::size_t open = open_descriptors() - before;
    most_open = std::max(most_open, open);
    EXPECT_EQ(open, told.load()) << "at step " << step;
    advance(250ms);
  }
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  RaceResult raced = *result.get();
  ASSERT_TRUE(std::holds_alternative<ip::tcp::socket>(raced))
      << std::get<RaceFailure>(raced).text("Connection timed out");
  EXPECT_EQ(std::get<ip::tcp::socket>(raced).remote_endpoint().address(), v4("127.0.0.2"));
  EXPECT_EQ(tried().size(), 50u);
  EXPECT_EQ(most_open, kMostInFlight);
  EXPECT_EQ(most_told.load(), kMostInFlight);
  EXPECT_EQ(told.load(), 1u) << "the winner is the caller's";
  EXPECT_EQ(open_descriptors(), before + 1);
}

// A caller with room for one socket gets one attempt at a time, and the next address only
// once the one before has failed; a caller with no room gets a failure that says so at once.
TEST_F(Race, TheCallersRoomBoundsTheSocketsOpen) {
  {
    std::atomic<std::size_t> most{0};
    RaceOptions options;
    options.on_sockets = [&](std::size_t open) {
      if (open > 1) return false;
      most = std::max<std::size_t>(most, open);
      return true;
    };
    auto result = race({"127.0.0.1", "127.0.0.2"}, 1000ms, {}, std::move(options));
    settle();
    advance(500ms);
    settle();
    EXPECT_EQ(tried(), std::vector<std::string>{"127.0.0.1"}) << "no room for the second";
    clock_.advance(500ms);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    RaceResult raced = *result.get();
    ASSERT_TRUE(std::holds_alternative<RaceFailure>(raced));
    EXPECT_EQ(most.load(), 1u);
  }
  {
    RaceOptions options;
    options.on_sockets = [](std::size_t open) { return open == 0; };
    auto result = race({"127.0.0.1", "127.0.0.2"}, 10s, {}, std::move(options));
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    RaceResult raced = *result.get();
    ASSERT_TRUE(std::holds_alternative<RaceFailure>(raced));
    const std::string p = std::to_string(port_);
    EXPECT_EQ(std::get<RaceFailure>(raced).text("Connection timed out"),
              fmt::format("{} (127.0.0.1:{}: {}, 127.0.0.2:{}: {})", kNoRoomText, p, kNoRoomText, p,
                          kNoRoomText));
  }
}

// Out of descriptors, the race's failure says so first, not that it timed out; a long list of
// addresses is cut to the first few.
TEST_F(Race, TheHeadlineNamesWhatFailedAndALongListStaysShort) {
  const std::string p = std::to_string(port_);
  // The sanitizers check a type through a pipe of their own, which a process out of
  // descriptors cannot make: there they fail where the code does nothing wrong.
  if (!tarnwick_test::kSanitized) {
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    const rlimit tight{open_descriptors() + 8, saved.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &tight);
    // Every descriptor left taken.
    std::vector<UniqueFd> fillers;
    for (UniqueFd fd(::dup(0)); fd.get() >= 0; fd = UniqueFd(::dup(0)))
      fillers.push_back(std::move(fd));
    auto result = race({"127.0.0.1", "127.0.0.2"}, 10s);
    const auto ready = result.wait_for(10s);
    fillers.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(ready, std::future_status::ready);
    RaceResult raced = *result.get();
    ASSERT_TRUE(std::holds_alternative<RaceFailure>(raced));
    const std::string emfile = std::strerror(EMFILE);
    EXPECT_EQ(std::get<RaceFailure>(raced).text("Connection timed out"),
              fmt::format("{} (127.0.0.1:{}: {}, 127.0.0.2:{}: {})", emfile, p, emfile, p, emfile));
  }
  {
    std::vector<const char*> refusing(300, "127.0.0.3");
    auto result = race(refusing, 10s);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    RaceResult raced = *result.get();
    ASSERT_TRUE(std::holds_alternative<RaceFailure>(raced));
    const std::string one = "127.0.0.3:" + p + ": Connection refused";
    EXPECT_EQ(std::get<RaceFailure>(raced).text("Connection timed out"),
              one + ", " + one + ", " + one + ", and 297 more");
  }
}

}  // namespace
}  // namespace tarnwick_core::connect
