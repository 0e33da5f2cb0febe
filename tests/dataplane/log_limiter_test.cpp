/*
 * Checks how repeated log lines are thinned out: the first report of a key is written, repeats
 * within 60 seconds are counted, and the next written line carries that count. The callers pass
 * the time in, so the tests step through minutes without sleeping. LogLimiter keeps an entry per
 * key and drops old ones when it has grown large, while SourceLogLimiter works on source networks
 * in a table of fixed size and puts what finds no line of its own into one shared count. The texts
 * that go with the verdicts are compared word for word, because the suppressed count ends up as
 * their suffix.
 */
#include "dataplane/log_limiter.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dataplane/drop_reason.hpp"

namespace tarnwick_core::dataplane {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;
namespace ip = boost::asio::ip;

// The standard library has no hash for std::pair, so the limiter is given this one. Both halves go
// in, so ("a", 1) and ("a", 2) hash one apart.
struct PairHash {
  std::size_t operator()(const std::pair<std::string, int>& k) const {
    return std::hash<std::string>()(k.first) * 31 + static_cast<std::size_t>(k.second);
  }
};
using Limiter = LogLimiter<std::pair<std::string, int>, PairHash>;

// A fixed instant well away from the clock's zero, so results don't depend on when the tests run.
// Times below are offsets from it.
const TimePoint origin = TimePoint{} + 1000h;

TEST(LogLimiter, OneLinePerMinuteThenTheSuppressedCount) {
  struct Case {
    int repeats;
    std::chrono::milliseconds next_at;
    bool logs;
    std::uint64_t count;
  };
  // First row: calls at 0 to 9 ms write one line and hold back nine, so the line at 61 s reports
  // 9. Third row: the call at 59.999 s is itself held back and counts itself, which makes 10.
  const Case cases[] = {
      {10, 61s, true, 9},
      {1000, 60s, true, 999},
      {10, 59999ms, false, 10},  // 59.999 s is 59 whole seconds: still inside the minute
      {1, 60s, true, 0},
  };
  for (const auto& c : cases) {
    Limiter limiter;
    const auto key = std::make_pair(std::string("peer-a"), 1);
    int lines = 0;
    for (int i = 0; i < c.repeats; ++i) {
      // The calls are 1 ms apart, so even 1000 of them end at 999 ms, well inside the first
      // minute.
      const auto verdict = limiter.should_log(key, origin + std::chrono::milliseconds(i));
      if (verdict.log) ++lines;
      if (!verdict.log) {
        // A held-back verdict carries the running count including itself: the call with i = 3 is
        // the third one held back.
        EXPECT_EQ(verdict.suppressed, static_cast<std::uint64_t>(i));
      }
    }
    EXPECT_EQ(lines, 1);
    // The minute runs from the line that was written, not from the last repeat: after 1000 repeats
    // the latest is at 999 ms, yet a call at exactly 60 s logs.
    const auto verdict = limiter.should_log(key, origin + c.next_at);
    EXPECT_EQ(verdict.log, c.logs) << c.repeats;
    EXPECT_EQ(verdict.suppressed, c.count) << c.repeats;
  }
}

TEST(LogLimiter, CountStartsAgainAfterAReport) {
  Limiter limiter;
  const auto key = std::make_pair(std::string("p"), 0);
  EXPECT_TRUE(limiter.should_log(key, origin).log);
  EXPECT_FALSE(limiter.should_log(key, origin + 1s).log);
  // A held-back call would give 2 here, as it counts itself, so the 1 also shows that this call
  // wrote a line.
  EXPECT_EQ(limiter.should_log(key, origin + 60s).suppressed, 1u);
  EXPECT_FALSE(limiter.should_log(key, origin + 61s).log);
  // Exactly 60 s after the second line. The count is 1, for the call at 61 s alone; a count that
  // ran on would give 2.
  const auto verdict = limiter.should_log(key, origin + 120s);
  EXPECT_TRUE(verdict.log);
  EXPECT_EQ(verdict.suppressed, 1u);
}

TEST(LogLimiter, KeysAreIndependent) {
  Limiter limiter;
  EXPECT_TRUE(limiter.should_log({"a", 1}, origin).log);
  EXPECT_TRUE(limiter.should_log({"a", 2}, origin).log);
  EXPECT_TRUE(limiter.should_log({"b", 1}, origin).log);
  // The same key at the same instant: no time has passed, so it is held back whatever the other
  // keys did in between.
  EXPECT_FALSE(limiter.should_log({"a", 1}, origin).log);
}

TEST(LogLimiter, PrunesStaleKeysOnlyWhenFullAndANewKeyArrives) {
  struct Case {
    const char* name;
    std::size_t old_keys;
    std::size_t fresh_keys;
    std::size_t size_after_new_key;
  };
  // The mark is 256 keys, and it starts a clean-up rather than capping the size: 256 fresh keys
  // stay and the new one makes 257. In the mixed row 300 keys are present, the 200 old ones go,
  // and 100 + 1 remain.
  const Case cases[] = {
      {"full of stale keys", 256, 0, 1},
      {"one below the mark", 255, 0, 256},
      {"full of fresh keys", 0, 256, 257},
      {"mixed", 200, 100, 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limiter limiter;
    for (std::size_t i = 0; i < c.old_keys; ++i)
      limiter.should_log({"old", static_cast<int>(i)}, origin);
    for (std::size_t i = 0; i < c.fresh_keys; ++i) {
      // These keys are 30 s old when the new key arrives at 60 s, too young to be dropped.
      limiter.should_log({"fresh", static_cast<int>(i)}, origin + 30s);
    }
    // A known key never prunes.
    if (c.old_keys > 0) {
      // This call is held back and does not make the key younger: in the first row it is dropped a
      // second later with the other 255.
      limiter.should_log({"old", 0}, origin + 59s);
      EXPECT_EQ(limiter.size(), c.old_keys + c.fresh_keys);
    }
    // The old keys are now exactly 60 s old, which already counts as stale.
    EXPECT_TRUE(limiter.should_log({"new", 0}, origin + 60s).log);
    EXPECT_EQ(limiter.size(), c.size_after_new_key);
  }
}

TEST(LogLimiter, ManyThreadsOnOneKeyLogOnce) {
  Limiter limiter;
  std::atomic<int> lines{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // All 4000 calls pass the same time, so no minute can run out between them however slowly
        // the threads run.
        if (limiter.should_log({"p", 0}, origin + 1s).log) ++lines;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(lines.load(), 1);
  // One minute after the single line. 4 * 1000 calls less the one that logged leaves 3999, so a
  // count lost between threads would show here.
  EXPECT_EQ(limiter.should_log({"p", 0}, origin + 61s).suppressed, 3999u);
}

TEST(LogLimiter, SuppressedSuffix) {
  // Zero gives no text at all, and the others start with a space, so the suffix can be appended to
  // a line as it is.
  EXPECT_EQ(suppressed_suffix(0), "");
  EXPECT_EQ(suppressed_suffix(1), " (1 more since the last report)");
  EXPECT_EQ(suppressed_suffix(999), " (999 more since the last report)");
}

TEST(DropReason, LogTexts) {
  namespace ip = boost::asio::ip;
  struct Case {
    DropReason reason;
    std::size_t rules;
    const char* destination;
    std::uint64_t suppressed;
    const char* text;
  };
  // The rule count appears only in the port_rules text, and with 0 rules that text names the
  // blocking setting instead. The destination is printed for own_lan and no_route; the other rows
  // carry one that must not show up.
  const Case cases[] = {
      {DropReason::resource_not_granted, 2, "10.9.0.1", 0,
       "[tarnwick] dropped inbound packet from peer AAAAAAAAAAAA... - addressed to a Resource "
       "this device routes, and no policy grant for that peer matches"},
      {DropReason::port_rules, 1, "100.64.0.2", 0,
       "[tarnwick] dropped inbound packet from peer AAAAAAAAAAAA... - denied by port_rules (1 "
       "active rule(s))"},
      {DropReason::port_rules, 0, "100.64.0.2", 999,
       "[tarnwick] dropped inbound packet from peer AAAAAAAAAAAA... - denied by port_rules (0 "
       "active rule(s), blocked by \"Block Inbound Traffic\") (999 more since the last report)"},
      {DropReason::no_access_policy, 0, "100.64.0.2", 3,
       "[tarnwick] dropped inbound packet from peer AAAAAAAAAAAA... - no access policy lets this "
       "peer start connections to this device (3 more since the last report)"},
      {DropReason::own_lan, 0, "192.168.1.20", 0,
       "[tarnwick] dropped inbound packet from peer AAAAAAAAAAAA... - dest 192.168.1.20 is on "
       "this device's own LAN, blocked by \"Block LAN Access\""},
      {DropReason::no_route, 0, "fd00::7", 1,
       "[tarnwick] dropped inbound packet from peer AAAAAAAAAAAA... - dest fd00::7 has no known "
       "route (1 more since the last report)"},
  };
  for (const auto& c : cases) {
    const DropDetails details{"AAAAAAAAAAAA", ip::make_address(c.destination), c.rules, {}};
    EXPECT_EQ(drop_log_text(c.reason, details, c.suppressed), c.text);
  }
  // Pins the number itself, so that inserting or reordering reasons ahead of this one is noticed.
  EXPECT_EQ(static_cast<int>(DropReason::no_route), 4);
}

ip::address addr(const char* text) {
  // Throws on text that is no address, the empty string included.
  return ip::make_address(text);
}

TEST(SourceLogLimiter, KeyedByTheSourceNetworkAndTheKind) {
  // A fixed hash key: the same slots every run.
  SourceLogLimiter limiter(HashKey{1, 2});
  // The steps share one limiter and one instant, so their order matters: a false means that an
  // earlier step already used up the line for that network and kind.
  const struct {
    const char* source;  // empty: relayed
    std::uint8_t kind;
    bool logs;
  } steps[] = {
      {"198.51.100.7", 0, true},
      {"198.51.100.200", 0, false},  // the same /24
      {"198.51.101.7", 0, true},
      {"198.51.100.7", 1, true},  // another kind
      {"2001:db8:1:2::1", 0, true},
      {"2001:db8:1:2:ffff::9", 0, false},  // the same /64
      {"2001:db8:1:3::1", 0, true},
      {"", 0, true},
      {"", 0, false},
  };
  for (const auto& step : steps) {
    std::optional<ip::address> source;
    // An empty source stays nullopt, which the limiter treats as a key of its own.
    if (*step.source != 0) source = addr(step.source);
    EXPECT_EQ(limiter.should_log(source, step.kind, origin).log, step.logs) << step.source;
  }
  // A third address of the same /24 collects the count left by 198.51.100.200. The line of kind 1
  // has a separate count and adds nothing.
  const auto later = limiter.should_log(addr("198.51.100.99"), 0, origin + 60s);
  EXPECT_TRUE(later.log);
  EXPECT_EQ(later.suppressed, 1u);
}

// A few sources sending datagrams of several kinds in turn, as one stranger does: each key
// writes one line a window, whatever slots their hashes name. Two keys that met in one slot
// used to push each other out at every datagram, writing a line each time until the window's
// lines ran out and every other line was held back.
TEST(SourceLogLimiter, KeysThatShareASlotDoNotPushEachOtherOut) {
  // Each hash key spreads the same sources over the slots differently, so the result can't hang on
  // one lucky layout.
  for (const HashKey hash_key : {HashKey{1, 2}, HashKey{3, 4}, HashKey{5, 6}}) {
    SourceLogLimiter limiter(hash_key);
    std::vector<std::pair<ip::address, std::uint8_t>> keys;
    // 8 sources, each in a /24 of its own, times 6 kinds make 48 keys, and all of them must get a
    // line in the first round.
    for (int source = 0; source < 8; ++source) {
      for (std::uint8_t kind = 0; kind < 6; ++kind)
        keys.emplace_back(addr(fmt::format("203.0.{}.9", source).c_str()), kind);
    }
    for (int round = 0; round < 10; ++round) {
      // Between two datagrams of one key come those of the 47 others, which gives keys in a shared
      // slot every chance to disturb each other.
      for (const auto& [source, kind] : keys) {
        EXPECT_EQ(limiter.should_log(source, kind, origin + std::chrono::milliseconds(round)).log,
                  round == 0)
            << source << " kind " << int(kind) << " round " << round;
      }
    }
    for (const auto& [source, kind] : keys) {
      const auto next = limiter.should_log(source, kind, origin + 60s);
      EXPECT_TRUE(next.log);
      // Ten rounds less the first, which logged.
      EXPECT_EQ(next.suppressed, 9u);
    }
  }
}

// 100,000 spoofed sources in a minute: a fixed table, a fixed number of lines, and one shared
// count for the rest, reported once a minute.
TEST(SourceLogLimiter, AFloodOfSourcesWritesAFewLinesAndOneSharedCount) {
  SourceLogLimiter limiter;
  constexpr std::uint32_t kSources = 100'000;
  std::uint64_t lines = 0;
  std::uint64_t counted = 0;
  for (std::uint32_t i = 0; i < kSources; ++i) {
    const ip::address source = ip::address_v4((i << 8) | 1u);
    // One microsecond apart, all the sources fit into a tenth of a second and so into one window.
    const auto verdict = limiter.should_log(source, 0, origin + std::chrono::microseconds(i));
    if (verdict.log) {
      ++lines;
      counted += verdict.suppressed;
    }
  }
  EXPECT_EQ(lines, kSourceLinesPerWindow);
  const auto shared = limiter.take_shared_report(origin + 1s);
  ASSERT_TRUE(shared);
  // Each datagram is accounted for once: as a written line, in the count a line carried, or in the
  // shared count.
  EXPECT_EQ(*shared + lines + counted, kSources);
  EXPECT_FALSE(limiter.take_shared_report(origin + 2s));  // nothing new

  // Held back again: the next shared line waits for the next minute.
  (void)limiter.should_log(addr("192.0.2.1"), 0, origin + 3s);
  // One datagram is waiting to be reported, but the last shared report was taken at 1 s, so the
  // next is due at 61 s.
  EXPECT_FALSE(limiter.take_shared_report(origin + 4s));
  EXPECT_EQ(limiter.take_shared_report(origin + 61s), std::optional<std::uint64_t>(1));
  // A new minute has room for lines again.
  EXPECT_TRUE(limiter.should_log(addr("192.0.2.1"), 1, origin + 61s).log);
  static_assert(sizeof(SourceLogLimiter) < 64 * 1024, "the table has a fixed size");
}

}  // namespace
}  // namespace tarnwick_core::dataplane
