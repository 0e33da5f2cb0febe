// How lookups fail against name servers that fail as real ones do, inside a namespace: the test
// double on 127.0.0.1 (SERVFAIL for names beginning "servfail", REFUSED for "refused", none for
// "never", NXDOMAIN for any name it does not know, "slow" names after 200 ms), a server on
// 127.0.0.2 that takes queries and never answers, nothing at all on 127.0.0.3, and Debian's
// dnsmasq on 127.0.0.4 as a local stub without upstream servers has it (REFUSED for any name
// it has no data for, NXDOMAIN for its own local domain). Each
// resolv.conf is also given to the C library's own resolver (getent ahosts), whose time to
// give up is the one to meet.
#include "resolver/resolver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "support/netns_lab.hpp"
#include "support/ns_io.hpp"
#include "support/recording.hpp"
#include "support/system_order_lab.hpp"

namespace tarnwick_core::resolver {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kServer = "127.0.0.1";
constexpr const char* kSilentServer = "127.0.0.2";
constexpr const char* kClosedServer = "127.0.0.3";
constexpr const char* kDnsmasq = "127.0.0.4";

asio::awaitable<Answer> ask(Resolver& resolver, std::string name, std::chrono::milliseconds limit) {
  co_return co_await resolver.look_up(std::move(name), limit);
}

asio::awaitable<std::unique_ptr<Resolver>> make_resolver(ResolverRoom room) {
  co_return std::make_unique<Resolver>(std::move(room));
}

// A UDP socket on `address`:53 that nobody reads.
asio::awaitable<int> bind_silent(const char* address) {
  co_return tarnwick_test::silent_name_server(address);
}

// A resolver whose thread sees `resolv.conf` as /etc/resolv.conf; the test may rewrite the
// file in place between lookups.
struct Site {
  std::filesystem::path resolv_conf;
  std::optional<tarnwick_test::NsIo> io;
  std::unique_ptr<Resolver> resolver;

  ~Site() {
    resolver.reset();
    io.reset();
  }
  std::future<Answer> spawn(std::string name, std::chrono::milliseconds limit) {
    return io->spawn(ask(*resolver, std::move(name), limit));
  }
  Answer run(std::string name, std::chrono::milliseconds limit) {
    return io->run(ask(*resolver, std::move(name), limit));
  }
};

class NameServerLab {
 public:
  NameServerLab() {
    if (!path.failure().empty()) return;
    std::ofstream(path.dir() / "hosts") << "127.0.0.1 localhost\n";
    helper.emplace(path.ns());
    if (helper->entered()) silent_fd_ = helper->run(bind_silent(kSilentServer));
    const auto log = path.dir() / "dnsmasq.log";
    dnsmasq_ = std::make_unique<tarnwick_test::Child>(
        std::vector<std::string>{"ip", "netns", "exec", path.ns(), "dnsmasq", "--no-daemon",
                                 "--log-facility=-", "--no-resolv", "--no-hosts",
                                 "--bind-interfaces", fmt::format("--listen-address={}", kDnsmasq),
                                 "--port=53", "--user=root",
                                 "--pid-file=", "--local=/nx-real.test/"},
        log);
    dnsmasq_up_ = dnsmasq_->started() && tarnwick_test::wait_for_text(log, "started", 1, 20s);
  }
  ~NameServerLab() {
    if (silent_fd_ >= 0) ::close(silent_fd_);
  }
  std::string failure() const {
    if (!path.failure().empty()) return path.failure();
    if (!dnsmasq_up_) return "dnsmasq did not start";
    return silent_fd_ < 0 ? "the silent name server could not bind" : "";
  }

  std::unique_ptr<Site> site(const std::string& resolv_conf, ResolverRoom room = {}) {
    auto site = std::make_unique<Site>();
    site->resolv_conf = path.dir() / fmt::format("resolv-{}.conf", ++sites_);
    std::ofstream(site->resolv_conf) << resolv_conf;
    site->io.emplace(path.ns(), site->resolv_conf, path.dir() / "hosts");
    if (site->io->entered()) site->resolver = site->io->run(make_resolver(std::move(room)));
    return site;
  }

  // getent ahosts with the same files, started now: whether it found an address, and when it
  // ended.
  std::future<std::pair<bool, Clock::duration>> system_lookup(const Site& site,
                                                              const std::string& name) {
    const std::string command = fmt::format(
        "ip netns exec {} unshare -m sh -c 'mount --bind {} /etc/resolv.conf && "
        "mount --bind {} /etc/hosts && exec getent ahosts {}'",
        path.ns(), site.resolv_conf.string(), (path.dir() / "hosts").string(), name);
    return std::async(std::launch::async, [command] {
      const auto began = Clock::now();
      const bool found = !tarnwick_test::capture(command).empty();
      return std::make_pair(found, Clock::now() - began);
    });
  }

  tarnwick_test::DelayedPath path;

 private:
  std::optional<tarnwick_test::NsIo> helper;
  std::unique_ptr<tarnwick_test::Child> dnsmasq_;
  bool dnsmasq_up_ = false;
  int silent_fd_ = -1;
  int sites_ = 0;
};

std::string servers(std::initializer_list<const char*> addresses) {
  std::string text;
  for (const char* address : addresses) text += fmt::format("nameserver {}\n", address);
  return text;
}

TEST(ResolverFailures, EachFailureIsNamedForWhatHappenedWithTheTimeWaited) {
  TARNWICK_REQUIRE_NETNS();
  NameServerLab lab;
  ASSERT_EQ(lab.failure(), "");
  const std::string one = servers({kServer}) + "options timeout:2 attempts:2\n";
  const struct {
    std::string resolv_conf;
    const char* name;
    std::chrono::milliseconds limit;
    std::string error;
    // Of the time waited: an answer heard at once ends before a try's wait of 2 s, a silent
    // server at the end of the tries, before the caller's limit.
    std::chrono::milliseconds least, most;
  } cases[] = {
      {one, "servfail-one.test", 5s, "the name server at 127.0.0.1 failed to answer (SERVFAIL)",
       0ms, 1900ms},
      {one, "refused-one.test", 5s, "the name server at 127.0.0.1 refused to answer (REFUSED)", 0ms,
       1900ms},
      {one, "nxdomain-one.test", 5s, std::string(kNoSuchNameText), 0ms, 1900ms},
      // A real stub resolver: refusing what it has no data for, and its own domain's unknown
      // names.
      {servers({kDnsmasq}) + "options timeout:2 attempts:2\n", "refused-real.test", 5s,
       "the name server at 127.0.0.4 refused to answer (REFUSED)", 0ms, 1900ms},
      {servers({kDnsmasq}) + "options timeout:2 attempts:2\n", "unknown.nx-real.test", 5s,
       std::string(kNoSuchNameText), 0ms, 1900ms},
      {servers({kClosedServer}) + "options timeout:2 attempts:2\n", "closed-one.test", 5s,
       "the name server at 127.0.0.3 refused the connection", 0ms, 1900ms},
      // The silent server is tried once for a second; the failure heard from the other is the
      // one told.
      {servers({kSilentServer, kServer}) + "options timeout:1 attempts:1\n", "refused-two.test", 5s,
       "the name server at 127.0.0.1 refused to answer (REFUSED)", 900ms, 2900ms},
      {servers({kSilentServer}) + "options timeout:1 attempts:2\n", "never-one.test", 5s,
       std::string(kNoAnswerText), 1900ms, 4500ms},
      // The caller's own limit, shorter than the resolver's tries.
      {servers({kSilentServer}) + "options timeout:5 attempts:2\n", "never-two.test", 1500ms,
       std::string(kNoAnswerText), 1400ms, 4500ms},
  };
  std::vector<std::unique_ptr<Site>> sites;
  std::vector<std::future<Answer>> answers;
  for (const auto& c : cases) {
    sites.push_back(lab.site(c.resolv_conf));
    ASSERT_TRUE(sites.back()->resolver);
    answers.push_back(sites.back()->spawn(c.name, c.limit));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(answers[i].wait_for(30s), std::future_status::ready);
    const Answer answer = answers[i].get();
    EXPECT_FALSE(answer.ok());
    EXPECT_EQ(answer.error, c.error);
    EXPECT_GE(answer.waited, c.least);
    EXPECT_LT(answer.waited, c.most);
  }
}

TEST(ResolverFailures, GivesUpNoLaterThanTheSystemsResolverWithTheSameResolvConf) {
  TARNWICK_REQUIRE_NETNS();
  NameServerLab lab;
  ASSERT_EQ(lab.failure(), "");
  const struct {
    std::string resolv_conf;
    const char* name;
    bool found;
  } cases[] = {
      {servers({kSilentServer}) + "options timeout:1 attempts:3\n", "never-a.test", false},
      {servers({kSilentServer}) + "options timeout:2 attempts:2\n", "never-b.test", false},
      {servers({kSilentServer, kClosedServer}) + "options timeout:1 attempts:2\n", "never-c.test",
       false},
      {servers({kSilentServer, kServer}) + "options timeout:1 attempts:2\n", "slow-d.test", true},
      {servers({kClosedServer, kSilentServer, kServer}) + "options timeout:1 attempts:1\n",
       "slow-e.test", true},
      {servers({kServer}) + "options timeout:2 attempts:2\n", "servfail-f.test", false},
      {servers({kSilentServer, kServer}) + "options timeout:1 attempts:2\n", "refused-g.test",
       false},
      {servers({kClosedServer}) + "options timeout:2 attempts:2\n", "closed-h.test", false},
  };
  // Every case at once, each beside the system's lookup of the same name.
  std::vector<std::unique_ptr<Site>> sites;
  std::vector<std::future<Answer>> ours;
  std::vector<std::future<std::pair<bool, Clock::duration>>> system;
  for (const auto& c : cases) {
    sites.push_back(lab.site(c.resolv_conf));
    ASSERT_TRUE(sites.back()->resolver);
    ours.push_back(sites.back()->spawn(c.name, 30s));
    system.push_back(lab.system_lookup(*sites.back(), c.name));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.resolv_conf);
    ASSERT_EQ(ours[i].wait_for(60s), std::future_status::ready);
    ASSERT_EQ(system[i].wait_for(60s), std::future_status::ready);
    const Answer answer = ours[i].get();
    const auto [system_found, system_took] = system[i].get();
    EXPECT_EQ(system_found, c.found);
    EXPECT_EQ(answer.ok(), c.found) << answer.error;
    const auto allowed = std::max<Clock::duration>(system_took / 10, 500ms);
    EXPECT_LE(answer.waited, system_took + allowed)
        << "the system's resolver took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(system_took).count() << " ms";
  }
}

TEST(ResolverFailures, RotateSpreadsTheFirstQueriesOverTheServers) {
  TARNWICK_REQUIRE_NETNS();
  NameServerLab lab;
  ASSERT_EQ(lab.failure(), "");
  // The first server never answers: a lookup that begins with it waits out its try. Both
  // files at once, six lookups each.
  std::vector<std::unique_ptr<Site>> sites;
  std::vector<std::vector<std::future<Answer>>> answers(2);
  for (const bool rotate : {false, true}) {
    sites.push_back(lab.site(servers({kSilentServer, kServer}) + "options timeout:2 attempts:1" +
                             (rotate ? " rotate\n" : "\n")));
    ASSERT_TRUE(sites.back()->resolver);
    for (int i = 0; i < 6; ++i)
      answers[rotate].push_back(
          sites.back()->spawn(fmt::format("slow-{}-{}.test", rotate, i), 10s));
  }
  for (const bool rotate : {false, true}) {
    SCOPED_TRACE(rotate ? "rotate" : "in order");
    int at_once = 0;
    for (auto& answer : answers[rotate]) {
      ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
      const Answer found = answer.get();
      EXPECT_TRUE(found.ok()) << found.error;
      at_once += found.waited < 1500ms ? 1 : 0;
    }
    EXPECT_EQ(at_once, rotate ? 3 : 0);
  }
}

// Lookups of dead names fill no room a live one needs, and none is given up while its caller
// waits: each ends at its caller's limit, as it would alone.
TEST(ResolverFailures, ElevenHundredDeadNamesPushNoLookupOut) {
  TARNWICK_REQUIRE_NETNS();
  NameServerLab lab;
  ASSERT_EQ(lab.failure(), "");
  // The room the helper has under the usual open-file limits.
  auto site = lab.site(servers({kServer}) + "options timeout:5 attempts:1\n",
                       {.running = 2048, .waiting = 0, .log = {}});
  ASSERT_TRUE(site->resolver);
  std::vector<std::future<Answer>> dead;
  for (int i = 0; i < 1100; ++i) dead.push_back(site->spawn(fmt::format("never-{}.test", i), 5s));
  for (int i = 0; i < 400 && site->resolver->counts().lookups < 1100; ++i) {
    (void)lab.path.name_server_queries();  // the double's lines must not fill its pipe
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(site->resolver->counts().lookups, 1100u);
  const Answer live = site->run("slow-live.test", 5s);
  EXPECT_TRUE(live.ok()) << live.error;
  int early = 0;
  for (auto& one : dead) {
    ASSERT_EQ(one.wait_for(30s), std::future_status::ready);
    const Answer answer = one.get();
    EXPECT_EQ(answer.error, kNoAnswerText);
    early += answer.waited < 4900ms ? 1 : 0;
  }
  EXPECT_EQ(early, 0) << "dead names given up before their callers' limits";
}

// Past the room, lookups wait for it and start as it frees, a live name among them; past the
// waiting room too, a new lookup is given up at once, saying so, and the log says it once.
TEST(ResolverFailures, PastItsRoomALookupWaitsAndPastThatIsGivenUpSayingSo) {
  TARNWICK_REQUIRE_NETNS();
  NameServerLab lab;
  ASSERT_EQ(lab.failure(), "");
  tarnwick_test::LogLines log;
  auto site = lab.site(
      servers({kServer}) + "options timeout:5 attempts:1\n",
      {.running = 4, .waiting = 4, .log = [&log](std::string_view line) { log.add(line); }});
  ASSERT_TRUE(site->resolver);
  std::vector<std::future<Answer>> running, waiting;
  for (int i = 0; i < 4; ++i) running.push_back(site->spawn(fmt::format("never-r{}.test", i), 1s));
  for (int i = 0; i < 3; ++i) waiting.push_back(site->spawn(fmt::format("never-w{}.test", i), 4s));
  auto live = site->spawn("slow-waiting.test", 4s);
  for (int i = 0; i < 200 && site->resolver->counts().lookups < 8; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(site->resolver->counts().lookups, 8u);
  for (const char* name : {"never-x1.test", "never-x2.test"}) {
    const Answer refused = site->run(name, 4s);
    EXPECT_EQ(refused.failure, Failure::kNoRoom);
    EXPECT_EQ(refused.error, "too many names being looked up at once");
    EXPECT_LT(refused.waited, 3s) << "it waited for room";
  }
  EXPECT_EQ(log.count_prefix("[tarnwick] name lookups: too many names being looked up at once"), 1)
      << log.all();

  ASSERT_EQ(live.wait_for(30s), std::future_status::ready);
  const Answer found = live.get();
  EXPECT_TRUE(found.ok()) << found.error;
  EXPECT_GE(found.waited, 900ms) << "it had no room before the first lookups ended";
  for (auto& one : waiting) {
    ASSERT_EQ(one.wait_for(30s), std::future_status::ready);
    const Answer answer = one.get();
    EXPECT_EQ(answer.error, kNoAnswerText);
    EXPECT_GE(answer.waited, 3900ms) << "given up before its caller's limit";
  }
}

// With the room full of dead names, a lookup that waits gets room after one silent try of
// theirs, not after their callers' limits; the dead ones take turns and still wait out their
// callers' limits, asking again.
TEST(ResolverFailures, ADeadNameMakesWayForAWaitingOneAfterASilentTry) {
  TARNWICK_REQUIRE_NETNS();
  NameServerLab lab;
  ASSERT_EQ(lab.failure(), "");
  auto site = lab.site(servers({kServer}) + "options timeout:1 attempts:5\n",
                       {.running = 2, .waiting = 8, .log = {}});
  ASSERT_TRUE(site->resolver);
  std::vector<std::future<Answer>> dead;
  for (int i = 0; i < 2; ++i) dead.push_back(site->spawn(fmt::format("never-way{}.test", i), 4s));
  for (int i = 0; i < 200 && site->resolver->counts().lookups < 2; ++i)
    std::this_thread::sleep_for(10ms);
  const Answer live = site->run("slow-way.test", 4s);
  EXPECT_TRUE(live.ok()) << live.error;
  for (auto& one : dead)
    EXPECT_EQ(one.wait_for(0s), std::future_status::timeout) << "answered only after them";
  for (auto& one : dead) {
    ASSERT_EQ(one.wait_for(30s), std::future_status::ready);
    const Answer answer = one.get();
    EXPECT_EQ(answer.error, kNoAnswerText);
    EXPECT_GE(answer.waited, 3900ms) << "given up before its caller's limit";
  }
  std::size_t asked = 0;
  for (const auto& query : lab.path.name_server_queries())
    asked += query.starts_with("never-way0 ") ? 1 : 0;
  EXPECT_GE(asked, 4u) << "A and AAAA, asked again after making way";
}

}  // namespace
}  // namespace tarnwick_core::resolver
