/*
 * Checks that the replay window lets each message counter through once, in any order, and refuses
 * those too old or at the reject limit. next_expected is one past the highest accepted counter,
 * even when some below it are missing.
 */
#include "wireguard/replay.hpp"

#include <gtest/gtest.h>

namespace {

using tarnwick_core::wireguard::ReplayWindow;

TEST(ReplayWindow, AcceptsEachCounterOnceInAnyOrderWithinTheWindow) {
  ReplayWindow w;
  EXPECT_EQ(w.next_expected(), 0u);
  for (std::uint64_t c : {0u, 2u, 1u, 5u, 3u}) EXPECT_TRUE(w.accept(c)) << c;
  for (std::uint64_t c : {0u, 1u, 2u, 3u, 5u}) EXPECT_FALSE(w.accept(c)) << c;
  EXPECT_TRUE(w.check(4));
  EXPECT_EQ(w.next_expected(), 6u);
}

TEST(ReplayWindow, RefusesCountersThatFellOutOfTheWindow) {
  ReplayWindow w;
  const std::uint64_t head = 100000;
  ASSERT_TRUE(w.accept(head));
  // The window holds kWindowSize counters with the head included, so the oldest one still open is
  // head - kWindowSize + 1.
  EXPECT_TRUE(w.check(head - ReplayWindow::kWindowSize + 1));
  EXPECT_FALSE(w.check(head - ReplayWindow::kWindowSize));
  EXPECT_FALSE(w.accept(0));
}

TEST(ReplayWindow, BitsOfOldBlocksDoNotLeakIntoNewCounters) {
  // After a jump of whole blocks, counters that share a bit position with seen ones must
  // still be accepted once.
  ReplayWindow w;
  for (std::uint64_t c = 0; c < 64; ++c) ASSERT_TRUE(w.accept(c));
  // 2111 leaves 63 when divided by 64, and 2048 to 2110 leave 0 to 62, so they match counters
  // already seen.
  ASSERT_TRUE(w.accept(2048 + 63));
  for (std::uint64_t c = 2048; c < 2048 + 63; ++c) EXPECT_TRUE(w.accept(c)) << c;
  ASSERT_TRUE(w.accept(1000000));
  EXPECT_TRUE(w.accept(1000000 - 1));
  EXPECT_FALSE(w.accept(1000000));
}

TEST(ReplayWindow, RefusesCountersAtTheRejectLimitAndResets) {
  ReplayWindow w;
  EXPECT_FALSE(w.accept(ReplayWindow::kRejectAfterMessages));
  EXPECT_TRUE(w.accept(ReplayWindow::kRejectAfterMessages - 1));
  w.reset();
  EXPECT_EQ(w.next_expected(), 0u);
  EXPECT_TRUE(w.accept(0));
}

}  // namespace
