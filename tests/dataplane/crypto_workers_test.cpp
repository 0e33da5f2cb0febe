// The crypto workers: every message of a batch done exactly once whoever calls, and a flow's
// packets through sessions whose seals and openings run on the workers arrive complete and
// in order.
#include "dataplane/crypto_workers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "crypto/random.hpp"
#include "support/wg_clock.hpp"
#include "wireguard/session.hpp"

namespace {

namespace td = tarnwick_core::dataplane;
namespace wg = tarnwick_core::wireguard;
namespace tc = tarnwick_core::crypto;
using Type = wg::SessionResult::Type;

TEST(CryptoWorkersTest, EveryMessageRunsOnceForEveryCountAndSeveralCallers) {
  for (std::size_t threads : {0u, 1u, 3u}) {
    td::CryptoWorkers workers(threads);
    EXPECT_EQ(workers.threads(), threads);
    for (std::size_t count : {0u, 1u, 3u, 4u, 64u, 1000u}) {
      std::vector<std::atomic<int>> runs(count);
      auto job = [&](std::size_t i) { runs[i].fetch_add(1, std::memory_order_relaxed); };
      workers.run(count, count * 1024, job);
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << threads << " " << i;
    }
    // Callers on several threads at once, each with its own batches.
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int c = 0; c < 3; ++c) {
      callers.emplace_back([&] {
        for (int round = 0; round < 200; ++round) {
          std::vector<int> out(37, 0);
          auto job = [&](std::size_t i) { out[i] = static_cast<int>(i) * 2; };
          workers.run(out.size(), 64 * 1024, job);
          for (std::size_t i = 0; i < out.size(); ++i)
            if (out[i] != static_cast<int>(i) * 2) ++wrong;
        }
      });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0) << threads;
  }
}

// Posted jobs run once each, beside callers' batches, and a pool that stops runs the jobs
// still queued before its workers end: their owners wait for them.
TEST(CryptoWorkersTest, PostedJobsRunOnceEvenWhenThePoolStops) {
  struct Counted : td::CryptoWorkers::Job {
    std::atomic<int> runs{0};
  };
  for (std::size_t threads : {0u, 1u, 3u}) {
    std::vector<Counted> jobs(500);
    {
      td::CryptoWorkers workers(threads);
      for (auto& job : jobs) {
        job.run = [](td::CryptoWorkers::Job& self) {
          static_cast<Counted&>(self).runs.fetch_add(1, std::memory_order_relaxed);
        };
        workers.post(job);
        std::vector<int> out(20, 0);
        auto batch = [&](std::size_t i) { out[i] = 1; };
        workers.run(out.size(), 64 * 1024, batch);
        ASSERT_EQ(std::count(out.begin(), out.end(), 1), 20);
      }
    }
    for (const auto& job : jobs) ASSERT_EQ(job.runs.load(), 1) << threads;
  }
}

// A job no worker has started goes back to its owner, which runs it instead of waiting; one a
// worker has started stays with the worker and runs there, once.
TEST(CryptoWorkersTest, AJobNoWorkerStartedIsTakenBackAndRunsOnce) {
  struct Gate : td::CryptoWorkers::Job {
    std::atomic<bool> started{false}, open{false};
    std::atomic<int> runs{0};
  };
  const auto held = [](td::CryptoWorkers::Job& self) {
    auto& gate = static_cast<Gate&>(self);
    gate.started = true;
    while (!gate.open) std::this_thread::yield();
    gate.runs.fetch_add(1);
  };
  const auto counted = [](td::CryptoWorkers::Job& self) {
    static_cast<Gate&>(self).runs.fetch_add(1);
  };
  td::CryptoWorkers workers(1);
  Gate busy, first, second, third;
  busy.run = held;
  first.run = second.run = third.run = counted;
  workers.post(busy);
  while (!busy.started) std::this_thread::yield();
  // The only worker is held: these wait in the queue, in the order posted.
  workers.post(first);
  workers.post(second);
  workers.post(third);
  EXPECT_FALSE(workers.take_back(busy));
  // From the middle, then the end, of the queue; a second try finds it gone.
  ASSERT_TRUE(workers.take_back(second));
  EXPECT_FALSE(workers.take_back(second));
  ASSERT_TRUE(workers.take_back(third));
  second.run(second);
  busy.open = true;
  while (first.runs == 0) std::this_thread::yield();
  // A job posted after the queue's last one was taken back still runs.
  workers.post(third);
  while (third.runs == 0) std::this_thread::yield();
  EXPECT_EQ(busy.runs, 1);
  EXPECT_EQ(first.runs, 1);
  EXPECT_EQ(second.runs, 1);
  EXPECT_EQ(third.runs, 1);
}

// An IPv4 UDP packet of one flow carrying its sequence number.
std::vector<std::uint8_t> flow_packet(std::uint32_t sequence) {
  std::vector<std::uint8_t> p(20 + 8 + 1200, 0x5a);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[9] = 17;
  const std::uint8_t src[] = {10, 0, 0, 1}, dst[] = {10, 0, 0, 2};
  std::memcpy(p.data() + 12, src, 4);
  std::memcpy(p.data() + 16, dst, 4);
  std::memcpy(p.data() + 28, &sequence, sizeof sequence);
  return p;
}

TEST(CryptoWorkersTest, HundredThousandPacketsOfOneFlowArriveInOrder) {
  tc::X25519Key a_priv{}, b_priv{};
  tc::random_bytes(a_priv);
  tc::random_bytes(b_priv);
  auto clock = std::make_shared<tarnwick_test::ManualWgClock>();
  auto a = wg::new_session(a_priv, tc::x25519_public_key(b_priv), 0, 1u << 8, clock);
  auto b = wg::new_session(b_priv, tc::x25519_public_key(a_priv), 0, 2u << 8, clock);
  std::vector<std::uint8_t> buf(2048), other(2048);
  const auto addr = boost::asio::ip::make_address("192.0.2.1");
  auto r = a->initiate_handshake(buf, true);
  r = b->decapsulate(addr, r.bytes, other);
  r = a->decapsulate(addr, r.bytes, buf);
  ASSERT_EQ(b->decapsulate(addr, r.bytes, other).type, Type::Done);

  // The sender's batches as the TUN reader makes them, the receiver's as the receive task
  // does: numbered in order under the session, sealed or opened on the workers, then sent or
  // taken in that order. Batches of varying size, so both sides split them differently.
  td::CryptoWorkers workers(3);
  constexpr std::uint32_t kPackets = 100'000;
  constexpr std::size_t kSlot = 2048;
  std::vector<std::uint8_t> wire(64 * kSlot);
  std::vector<wg::PendingSeal> seals(64);
  std::vector<wg::PendingOpen> opens(64);
  std::vector<std::span<std::uint8_t>> datagrams(64);
  std::vector<char> ok(64);  // not vector<bool>: threads write neighbouring elements
  std::uint32_t next_sent = 0, next_expected = 0, wrong = 0;
  while (next_sent < kPackets) {
    const std::size_t count = std::min<std::size_t>(1 + next_sent % 64, kPackets - next_sent);
    for (std::size_t i = 0; i < count; ++i) {
      const auto packet = flow_packet(next_sent++);
      r = a->encapsulate(packet, std::span(wire).subspan(i * kSlot, kSlot), seals[i]);
      ASSERT_EQ(r.type, Type::WriteToNetwork);
      datagrams[i] = r.bytes;
    }
    auto seal = [&](std::size_t i) { ok[i] = seals[i].run() ? 1 : 0; };
    workers.run(count, count * 1300, seal);
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(ok[i]);
      ASSERT_EQ(b->begin_open(datagrams[i], opens[i]).type, Type::Done);
    }
    auto open = [&](std::size_t i) { opens[i].run(); };
    workers.run(count, count * 1300, open);
    for (std::size_t i = 0; i < count; ++i) {
      r = b->finish_open(opens[i]);
      ASSERT_EQ(r.type, Type::WriteToTunnelV4) << wg::error_kind_name(r.error);
      std::uint32_t sequence = 0;
      std::memcpy(&sequence, r.bytes.data() + 28, sizeof sequence);
      if (sequence != next_expected++) ++wrong;
    }
  }
  EXPECT_EQ(next_expected, kPackets);
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(workers.batches_shared(), 0u);
}

}  // namespace
