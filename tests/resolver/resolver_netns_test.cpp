// The resolver inside a network namespace whose name server answers names beginning "slow"
// after 200 ms, never answers names beginning "never", answers names beginning "empty" with no
// address, answers "revive" names only once the test says so, and says any other name does
// not exist; its hosts file names good.internal.
#include "resolver/resolver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/delayed_path.hpp"
#include "support/netns.hpp"
#include "support/ns_io.hpp"
#include "support/proc_stat.hpp"

namespace tarnwick_core::resolver {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Timed {
  Answer answer;
  std::chrono::milliseconds waited;
};

asio::awaitable<Timed> timed_lookup(Resolver& resolver, std::string name,
                                    std::chrono::milliseconds limit, Family family = Family::kAny) {
  const auto asked = Clock::now();
  Answer answer = co_await resolver.look_up(std::move(name), limit, family);
  co_return Timed{std::move(answer),
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked)};
}

asio::awaitable<std::unique_ptr<Resolver>> make_resolver() {
  co_return std::make_unique<Resolver>();
}

// The queries whose first label begins with `prefix`.
std::size_t queries_of(const std::vector<std::string>& queries, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& query : queries) n += query.starts_with(prefix) ? 1 : 0;
  return n;
}

// The namespace, its thread with the hosts file, and a resolver made there. With
// `retry_after_1s`, the resolver's configuration asks again after a second, doubling.
class ResolverLab {
 public:
  explicit ResolverLab(bool retry_after_1s = false) {
    if (!path.failure().empty()) return;
    const auto hosts = path.dir() / "hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.1 good.internal\n";
    std::filesystem::path resolv_conf = path.resolv_conf();
    if (retry_after_1s) {
      resolv_conf = path.dir() / "resolv-retry.conf";
      std::ofstream(resolv_conf) << "nameserver 127.0.0.1\noptions timeout:1 attempts:5\n";
    }
    io.emplace(path.ns(), resolv_conf, hosts);
    if (io->entered()) resolver = io->run(make_resolver());
  }
  ~ResolverLab() {
    resolver.reset();
    io.reset();
  }
  bool ready() const { return path.failure().empty() && io && io->entered() && resolver; }

  std::future<Timed> spawn(std::string name, std::chrono::milliseconds limit,
                           Family family = Family::kAny) {
    return io->spawn(timed_lookup(*resolver, std::move(name), limit, family));
  }
  Timed run(std::string name, std::chrono::milliseconds limit, Family family = Family::kAny) {
    return io->run(timed_lookup(*resolver, std::move(name), limit, family));
  }

  tarnwick_test::DelayedPath path;
  std::optional<tarnwick_test::NsIo> io;
  std::unique_ptr<Resolver> resolver;
};

TEST(ResolverNetns, TheTextsTellANameServerThatIsSilentFromANameThatDoesNotExistOrHasNoAddress) {
  TARNWICK_REQUIRE_NETNS();
  ResolverLab lab;
  ASSERT_TRUE(lab.ready()) << lab.path.failure();
  const struct {
    const char* name;
    Family family;
    std::string_view error;  // empty: found, 127.0.0.1
  } cases[] = {
      {"slow-one.test", Family::kAny, ""},
      {"good.internal", Family::kIpv4, ""},
      {"nxdomain.test", Family::kAny, kNoSuchNameText},
      {"empty-one.test", Family::kAny, kNoAddressText},
      {"empty-two.test", Family::kIpv4, kNoAddressText},
      {"never-one.test", Family::kAny, kNoAnswerText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Timed t = lab.run(c.name, 1500ms, c.family);
    if (c.error.empty()) {
      ASSERT_TRUE(t.answer.ok()) << t.answer.error;
      EXPECT_EQ(t.answer.addresses, std::vector<ip::address>{ip::address_v4::loopback()});
    } else {
      EXPECT_EQ(t.answer.error, c.error);
    }
  }
  const auto queries = lab.path.name_server_queries();
  EXPECT_EQ(queries_of(queries, "good "), 0u) << "the hosts file answered it";
  EXPECT_EQ(queries_of(queries, "empty-two "), 1u) << "only A for IPv4";
}

TEST(ResolverNetns, TwoHundredDeadNamesHoldNeitherAHostsFileNameNorAGoodNameNorThreads) {
  TARNWICK_REQUIRE_NETNS();
  ResolverLab lab;
  ASSERT_TRUE(lab.ready()) << lab.path.failure();
  const std::size_t threads_before = tarnwick_test::thread_count();
  std::vector<std::future<Timed>> dead;
  for (int i = 0; i < 200; ++i) dead.push_back(lab.spawn(fmt::format("never-{}.test", i), 20s));
  // Every dead name has been asked before the good ones are.
  std::size_t asked = 0;
  for (int i = 0; i < 200 && asked < 400; ++i) {
    asked += queries_of(lab.path.name_server_queries(), "never-");
    if (asked < 400) std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(asked, 400u) << "A and AAAA of every dead name";
  EXPECT_EQ(lab.resolver->counts().lookups, 200u);
  EXPECT_LE(tarnwick_test::thread_count(), threads_before + 8) << "no thread per lookup";

  for (const char* name : {"good.internal", "slow-good.test"}) {
    SCOPED_TRACE(name);
    const Timed t = lab.run(name, 10s);
    ASSERT_TRUE(t.answer.ok()) << t.answer.error;
    EXPECT_EQ(t.answer.addresses, std::vector<ip::address>{ip::address_v4::loopback()});
  }
  int still_waiting = 0;
  for (auto& f : dead) still_waiting += f.wait_for(0s) == std::future_status::timeout ? 1 : 0;
  EXPECT_EQ(still_waiting, 200) << "the good names were answered after the dead ones gave up";
}

TEST(ResolverNetns, ALookupIsCancelledWhenItsLastCallerLeaves) {
  TARNWICK_REQUIRE_NETNS();
  ResolverLab lab(true);
  ASSERT_TRUE(lab.ready()) << lab.path.failure();
  // Two callers of one dead name share its lookup and leave at their limits; a caller of
  // another stays. The name server is asked again a second after a query, then two seconds.
  auto first = lab.spawn("never-left.test", 400ms);
  auto second = lab.spawn("never-left.test", 600ms);
  auto staying = lab.spawn("never-kept.test", 4000ms);
  for (auto* f : {&first, &second}) {
    ASSERT_EQ(f->wait_for(30s), std::future_status::ready);
    EXPECT_EQ(f->get().answer.error, kNoAnswerText);
  }
  ASSERT_EQ(staying.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(staying.get().answer.error, kNoAnswerText);
  const auto queries = lab.path.name_server_queries();
  EXPECT_EQ(queries_of(queries, "never-left "), 2u) << "asked once (A and AAAA), then never again";
  EXPECT_GE(queries_of(queries, "never-kept "), 4u) << "asked again while its caller waited";
  // The last caller's leave reaches the resolver's thread a moment after it.
  for (int i = 0;
       i < 100 && (lab.resolver->counts().lookups > 0 || lab.resolver->counts().open_channels > 0);
       ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(lab.resolver->counts().lookups, 0u);
  EXPECT_EQ(lab.resolver->counts().open_channels, 0u);
}

TEST(ResolverNetns, ANameThatAnswersAgainIsAnsweredWithinASecond) {
  TARNWICK_REQUIRE_NETNS();
  ResolverLab lab;
  ASSERT_TRUE(lab.ready()) << lab.path.failure();
  // A lookup made while the name server was silent keeps waiting for it (it asks again only
  // after half a minute); a call after the server answers again must not join it.
  auto early = lab.spawn("revive-me.test", 20s);
  std::this_thread::sleep_for(1200ms);
  std::ofstream(lab.path.revive_file()) << "yes\n";
  const Timed late = lab.run("revive-me.test", 20s);
  ASSERT_TRUE(late.answer.ok()) << late.answer.error;
  EXPECT_EQ(late.answer.addresses, std::vector<ip::address>{ip::address_v4::loopback()});
  EXPECT_LT(late.waited, 1000ms);
  EXPECT_EQ(early.wait_for(0s), std::future_status::timeout);
}

}  // namespace
}  // namespace tarnwick_core::resolver
