// The resolver inside a network namespace whose name server answers names beginning "slow"
// after 200 ms, never answers names beginning "never", answers names beginning "empty" with no
// address, answers "revive" names only once the test says so, and says any other name does
// not exist; its hosts file names good.internal, and its nsswitch.conf is the test's own.
#include "resolver/resolver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/delayed_path.hpp"
#include "support/netns.hpp"
#include "support/ns_io.hpp"
#include "support/proc_stat.hpp"
#include "support/system_order_lab.hpp"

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

// The namespace, its thread with the hosts file and nsswitch.conf, and a resolver made there.
// With `retry_after_1s`, the resolver's configuration asks again after a second, doubling;
// `more_hosts` is written after the hosts file's own lines.
class ResolverLab {
 public:
  explicit ResolverLab(bool retry_after_1s = false,
                       const std::function<void(std::ostream&)>& more_hosts = {}) {
    if (!path.failure().empty()) return;
    {
      std::ofstream out(hosts());
      out << "127.0.0.1 localhost\n127.0.0.1 good.internal\n";
      if (more_hosts) more_hosts(out);
    }
    std::ofstream(nsswitch()) << "hosts: files dns\n";
    resolv_conf = path.resolv_conf();
    if (retry_after_1s) {
      resolv_conf = path.dir() / "resolv-retry.conf";
      std::ofstream(resolv_conf) << "nameserver 127.0.0.1\noptions timeout:1 attempts:5\n";
    }
    io.emplace(path.ns(), resolv_conf, hosts(), nsswitch());
    if (io->entered()) resolver = io->run(make_resolver());
  }
  std::filesystem::path hosts() const { return path.dir() / "hosts"; }
  std::filesystem::path nsswitch() const { return path.dir() / "nsswitch.conf"; }

  // The system's own answer on the same files, in the same namespace: getent's addresses in
  // its order, each once; empty when it found none.
  std::vector<ip::address> system_answer(const std::string& name) const {
    const std::string out = tarnwick_test::capture(
        fmt::format("env -u TARNWICK_TEST_NSS_LOG nsenter --net=/run/netns/{} unshare -m sh -c "
                    "'mount --bind {} /etc/resolv.conf && "
                    "mount --bind {} /etc/hosts && mount --bind {} /etc/nsswitch.conf && "
                    "exec getent ahosts {}' 2>/dev/null",
                    path.ns(), resolv_conf.string(), hosts().string(), nsswitch().string(), name));
    return tarnwick_test::getent_addresses(out);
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
  std::filesystem::path resolv_conf;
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

// Names come to a source only when the sources before it in nsswitch.conf did not settle them,
// with the actions of the line; the system's getaddrinfo on the same files agrees. No module
// of another source is installed here, so such a source is passed over, as the C library
// passes it over, and a name DNS says does not exist is not asked again.
TEST(ResolverNetns, EveryNameIsLookedUpInNsswitchOrderWithItsActionsAsTheSystemDoes) {
  TARNWICK_REQUIRE_NETNS();
  ResolverLab lab(false, [](std::ostream& out) {
    out << "127.0.0.5 printer.local\n"
           "192.0.2.5 mixed.test\n127.0.0.1 mixed.test\n2001:db8::5 mixed.test\n::1 mixed.test\n";
  });
  ASSERT_TRUE(lab.ready()) << lab.path.failure();
  // Several addresses of the hosts file in getaddrinfo's order: loopback IPv6 first, those
  // this namespace has no route to last.
  const Timed mixed = lab.run("mixed.test", 5s);
  ASSERT_TRUE(mixed.answer.ok()) << mixed.answer.error;
  EXPECT_EQ(mixed.answer.addresses, lab.system_answer("mixed.test"));
  EXPECT_EQ(mixed.answer.addresses.front(), ip::make_address("::1"));
  const struct {
    const char* hosts_line;
    const char* name;
    const char* address;  // empty: "error"
    std::string_view error;
    std::size_t queries;  // to DNS, A and AAAA each
  } cases[] = {
      {"files dns myhostname", "gone-1.test", "", kNoSuchNameText, 2},
      {"files mdns4_minimal [NOTFOUND=return] dns", "printer.local", "127.0.0.5", "", 0},
      {"files mdns4_minimal [NOTFOUND=return] dns", "gone-2.local", "", kNoSuchNameText, 2},
      {"dns files", "printer.local", "127.0.0.5", "", 2},
      {"dns [NOTFOUND=return] files", "printer.local", "", kNoSuchNameText, 2},
      {"files [NOTFOUND=return] dns", "slow-a.test", "", kNoSuchNameText, 0},
      // The last source that answered decides, as in the C library.
      {"files [SUCCESS=continue] dns", "printer.local", "", kNoSuchNameText, 2},
      {"mymachines resolve [!UNAVAIL=return] files dns", "slow-b.test", "127.0.0.1", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", c.hosts_line, c.name));
    std::ofstream(lab.nsswitch()) << "passwd: files\nhosts: " << c.hosts_line << "\n";
    const Timed t = lab.run(c.name, 5s);
    const auto system = lab.system_answer(c.name);
    if (*c.address != '\0') {
      ASSERT_TRUE(t.answer.ok()) << t.answer.error;
      EXPECT_EQ(t.answer.addresses, std::vector<ip::address>{ip::make_address(c.address)});
      EXPECT_EQ(system, t.answer.addresses);
    } else {
      EXPECT_EQ(t.answer.error, c.error);
      EXPECT_TRUE(system.empty());
    }
    const std::string label(std::string_view(c.name).substr(0, std::string_view(c.name).find('.')));
    // The system's own lookup asked as often as ours.
    EXPECT_EQ(queries_of(lab.path.name_server_queries(), label + " "), 2 * c.queries);
  }
}

// The names the test's own source was asked, since the last call.
std::vector<std::string> asked_of_source(const std::filesystem::path& log) {
  std::vector<std::string> names;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  std::filesystem::remove(log);
  return names;
}

// A source of the C library's kind (the tests' "tarnwicktest") is asked by its own module on
// the lane, only for the names the sources before it left, and is the only one asked there:
// the hosts file and DNS are not asked again. A full lane says that the system's resolver is
// busy, and the next source is asked.
TEST(ResolverNetns, TheLaneAsksAnotherSourceOnlyWhatTheSourcesBeforeItLeftAndSaysWhenItIsFull) {
  TARNWICK_REQUIRE_NETNS();
  ResolverLab lab;
  ASSERT_TRUE(lab.ready()) << lab.path.failure();
  const auto log = lab.path.dir() / "source.log";
  ::setenv("TARNWICK_TEST_NSS_LOG", log.c_str(), 1);
  const struct {
    const char* hosts_line;
    const char* name;
    Family family;
    const char* address;  // empty: "the name does not exist"
    std::size_t queries;  // to DNS, A and AAAA each
    bool source_asked;
  } cases[] = {
      {"files tarnwicktest dns", "good.internal", Family::kAny, "127.0.0.1", 0, false},
      {"files tarnwicktest dns", "here-1.test", Family::kAny, "127.0.0.10", 0, true},
      {"files tarnwicktest dns", "here-4.test", Family::kIpv4, "127.0.0.10", 0, true},
      {"files tarnwicktest dns", "slow-1.test", Family::kAny, "127.0.0.10", 0, true},
      {"files tarnwicktest dns", "gone-1.test", Family::kAny, "", 2, true},
      {"files dns tarnwicktest", "here-2.test", Family::kAny, "127.0.0.10", 2, true},
      {"files dns tarnwicktest", "slow-2.test", Family::kAny, "127.0.0.1", 2, false},
      {"files tarnwicktest [NOTFOUND=return] dns", "gone-3.test", Family::kAny, "", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", c.hosts_line, c.name));
    std::ofstream(lab.nsswitch()) << "hosts: " << c.hosts_line << "\n";
    const Timed t = lab.run(c.name, 5s, c.family);
    if (*c.address != '\0') {
      ASSERT_TRUE(t.answer.ok()) << t.answer.error;
      EXPECT_EQ(t.answer.addresses, std::vector<ip::address>{ip::make_address(c.address)});
      EXPECT_EQ(lab.system_answer(c.name), t.answer.addresses);
    } else {
      EXPECT_EQ(t.answer.error, kNoSuchNameText);
      EXPECT_TRUE(lab.system_answer(c.name).empty());
    }
    const std::string label(std::string_view(c.name).substr(0, std::string_view(c.name).find('.')));
    // The system's own lookup asked as often as ours.
    EXPECT_EQ(queries_of(lab.path.name_server_queries(), label + " "), 2 * c.queries);
    EXPECT_EQ(asked_of_source(log),
              c.source_asked ? std::vector<std::string>{c.name} : std::vector<std::string>{});
  }

  // Two threads in the source for a minute and 64 waiting fill the lane: the next names are
  // told at once that the system's resolver is busy, unless a later source knows them.
  std::ofstream(lab.nsswitch()) << "hosts: files tarnwicktest\n";
  std::vector<std::future<Timed>> hanging;
  for (int i = 0; i < 2; ++i) hanging.push_back(lab.spawn(fmt::format("never-{}.test", i), 20s));
  std::size_t inside = 0;
  for (int i = 0; i < 200 && inside < 2; ++i) {
    inside += asked_of_source(log).size();
    if (inside < 2) std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(inside, 2u) << "both threads of the lane are in the source";
  for (int i = 2; i < 66; ++i) hanging.push_back(lab.spawn(fmt::format("never-{}.test", i), 20s));
  for (const char* name : {"never-x.test", "here-3.test"}) {
    const Timed t = lab.run(name, 5s);
    EXPECT_EQ(t.answer.error, kSystemBusyText) << name;
  }
  std::ofstream(lab.nsswitch()) << "hosts: files tarnwicktest dns\n";
  const Timed t = lab.run("slow-3.test", 5s);
  ASSERT_TRUE(t.answer.ok()) << t.answer.error;
  EXPECT_EQ(t.answer.addresses, std::vector<ip::address>{ip::address_v4::loopback()})
      << "DNS answered what the busy lane could not";
  int still_waiting = 0;
  for (auto& f : hanging) still_waiting += f.wait_for(0s) == std::future_status::timeout ? 1 : 0;
  EXPECT_EQ(still_waiting, 66);
  ::unsetenv("TARNWICK_TEST_NSS_LOG");
}

// A module's answer of thousands of addresses grows the buffer until it fits, as the C
// library's does, and comes whole, in getaddrinfo's order; a module that fails for now is
// named, as a temporary failure.
TEST(ResolverNetns, AModulesLargeAnswerComesWholeAndItsTemporaryFailureIsNamed) {
  TARNWICK_REQUIRE_NETNS();
  ResolverLab lab;
  ASSERT_TRUE(lab.ready()) << lab.path.failure();
  std::ofstream(lab.nsswitch()) << "hosts: files tarnwicktest\n";
  for (const std::size_t many : {1700u, 5000u}) {
    const std::string name = fmt::format("many-{}.test", many);
    SCOPED_TRACE(name);
    const Timed t = lab.run(name, 10s);
    ASSERT_TRUE(t.answer.ok()) << t.answer.error;
    EXPECT_EQ(t.answer.addresses.size(), many);
    EXPECT_EQ(t.answer.addresses, lab.system_answer(name));
  }
  const Timed busy = lab.run("busy-1.test", 5s);
  EXPECT_EQ(busy.answer.error,
            "the system's source \"tarnwicktest\" failed for now (temporary failure in name "
            "resolution)");
  EXPECT_TRUE(lab.system_answer("busy-1.test").empty());
}

// An edit of the hosts file, nsswitch.conf or resolv.conf is heard by the very next lookup,
// though none of them is read for a lookup.
TEST(ResolverNetns, AChangeOfAnyOfTheFilesIsSeenByTheNextLookup) {
  TARNWICK_REQUIRE_NETNS();
  ResolverLab lab;
  ASSERT_TRUE(lab.ready()) << lab.path.failure();
  const auto expect_address = [&](const char* name, const char* address) {
    const Timed t = lab.run(name, 5s);
    ASSERT_TRUE(t.answer.ok()) << name << ": " << t.answer.error;
    EXPECT_EQ(t.answer.addresses, std::vector<ip::address>{ip::make_address(address)}) << name;
  };
  EXPECT_EQ(lab.run("added.test", 5s).answer.error, kNoSuchNameText);
  std::ofstream(lab.hosts(), std::ios::app) << "127.0.0.6 added.test\n";
  expect_address("added.test", "127.0.0.6");
  std::ofstream(lab.hosts()) << "127.0.0.7 added.test\n";
  expect_address("added.test", "127.0.0.7");

  expect_address("slow-seen.test", "127.0.0.1");
  std::ofstream(lab.nsswitch()) << "hosts: files\n";
  EXPECT_EQ(lab.run("slow-seen.test", 5s).answer.error, kNoSuchNameText);
  std::ofstream(lab.nsswitch()) << "hosts: files dns\n";
  expect_address("slow-seen.test", "127.0.0.1");

  // A name server where none listens.
  std::ofstream(lab.resolv_conf) << "nameserver 127.0.0.2\noptions timeout:1 attempts:1\n";
  EXPECT_FALSE(lab.run("slow-seen.test", 5s).answer.ok());
  EXPECT_TRUE(lab.system_answer("slow-seen.test").empty());
  expect_address("added.test", "127.0.0.7");
}

// A hosts file of a block list's size, and a hundred dead names looked up every second: each
// name of the file is answered from memory at once, the file read once, never for a lookup.
TEST(ResolverNetns, AHostsFileNameIsAnsweredAtOnceFromABigFileBesideDeadNames) {
  TARNWICK_REQUIRE_NETNS();
  constexpr int kLines = 200000;
  ResolverLab lab(false, [](std::ostream& out) {
    for (int i = 0; i < kLines; ++i) out << fmt::format("0.0.0.0 ads-{}.block.test\n", i);
    out << "127.0.0.8 last.block.test\n";
  });
  ASSERT_TRUE(lab.ready()) << lab.path.failure();
  std::vector<std::future<Timed>> dead;
  std::vector<std::future<Timed>> listed;
  for (int tick = 0; tick < 300; ++tick) {
    dead.push_back(lab.spawn(fmt::format("never-{}.test", tick), 20s));
    if (tick % 10 == 5)
      listed.push_back(lab.spawn(
          tick % 20 == 5 ? "last.block.test" : fmt::format("ads-{}.block.test", tick * 600), 1s));
    std::this_thread::sleep_for(10ms);
  }
  int answered = 0;
  for (auto& f : listed) {
    const Timed t = f.get();
    EXPECT_TRUE(t.answer.ok()) << t.answer.error;
    answered += t.answer.ok() ? 1 : 0;
  }
  EXPECT_EQ(answered, 30);
  EXPECT_EQ(lab.system_answer("last.block.test"),
            std::vector<ip::address>{ip::make_address("127.0.0.8")});
  const auto queries = lab.path.name_server_queries();
  EXPECT_EQ(queries_of(queries, "last "), 0u);
  EXPECT_EQ(queries_of(queries, "ads-"), 0u);
  int still_waiting = 0;
  for (auto& f : dead) still_waiting += f.wait_for(0s) == std::future_status::timeout ? 1 : 0;
  EXPECT_EQ(still_waiting, 300);
}

// A block list's size of hosts file that grows while names are looked up: it is read and
// indexed away from the resolver's thread, so lookups of other names are answered from the
// index as it was while the new one is built (the added line is not yet found then), and each
// line added is answered once its reading is done. A reading on the resolver's own thread
// would hold the first lookup after each change until it was done, and the added line would
// be found at once every time.
TEST(ResolverNetns, AGrowingBigHostsFileHoldsNoLookupOfAnotherName) {
  TARNWICK_REQUIRE_NETNS();
  constexpr int kLines = 200000;
  ResolverLab lab(false, [](std::ostream& out) {
    for (int i = 0; i < kLines; ++i) out << fmt::format("0.0.0.0 ads-{}.block.test\n", i);
  });
  ASSERT_TRUE(lab.ready()) << lab.path.failure();
  std::chrono::milliseconds slowest{0};
  int asked = 0;
  int answered_while_read = 0;
  for (int round = 0; round < 4; ++round) {
    std::ofstream(lab.hosts(), std::ios::app)
        << fmt::format("127.0.1.{} added-{}.test\n", round, round);
    const auto added = Clock::now();
    // Lookups of other names right after the change and while the file is read.
    for (bool seen = false; !seen;) {
      for (const char* other : {"good.internal", "ads-1999.block.test"}) {
        const Timed t = lab.run(other, 2s);
        ASSERT_TRUE(t.answer.ok()) << other << ": " << t.answer.error;
        slowest = std::max(slowest, t.waited);
        ++asked;
      }
      const Timed t = lab.run(fmt::format("added-{}.test", round), 2s);
      seen = t.answer.ok();
      if (!seen) ++answered_while_read;
      std::this_thread::sleep_for(10ms);
      ASSERT_LT(Clock::now() - added, 10s) << "the added line was never read";
    }
  }
  // Timings are the benchmark's; here only whether lookups went on during a reading.
  EXPECT_GT(answered_while_read, 0) << "every lookup waited for the file to be read; slowest of "
                                    << asked << " lookups: " << slowest.count() << " ms";
}

// Under the usual desktop line, a ".local" name of the hosts file is the files' answer,
// however many dead ".local" names wait; those wait for their own answer, none turned away.
TEST(ResolverNetns, ALocalNameOfTheHostsFileIsAnsweredFromItBesideDeadLocalNames) {
  TARNWICK_REQUIRE_NETNS();
  ResolverLab lab(false, [](std::ostream& out) { out << "127.0.0.5 printer.local\n"; });
  ASSERT_TRUE(lab.ready()) << lab.path.failure();
  std::ofstream(lab.nsswitch()) << "hosts: files mdns4_minimal [NOTFOUND=return] dns\n";
  std::vector<std::future<Timed>> dead;
  for (int i = 0; i < 100; ++i) dead.push_back(lab.spawn(fmt::format("never-{}.local", i), 20s));
  std::size_t asked = 0;
  for (int i = 0; i < 200 && asked < 200; ++i) {
    asked += queries_of(lab.path.name_server_queries(), "never-");
    if (asked < 200) std::this_thread::sleep_for(25ms);
  }
  for (int round = 0; round < 3; ++round) {
    const Timed t = lab.run("printer.local", 2s);
    ASSERT_TRUE(t.answer.ok()) << t.answer.error;
    EXPECT_EQ(t.answer.addresses, std::vector<ip::address>{ip::make_address("127.0.0.5")});
  }
  EXPECT_EQ(lab.system_answer("printer.local"),
            std::vector<ip::address>{ip::make_address("127.0.0.5")});
  int still_waiting = 0;
  for (auto& f : dead) still_waiting += f.wait_for(0s) == std::future_status::timeout ? 1 : 0;
  EXPECT_EQ(still_waiting, 100);
}

}  // namespace
}  // namespace tarnwick_core::resolver
