// The data plane's crypto workers: threads that seal and open transport messages for the TUN
// reader and the receive task, so that a tunnel's encryption and decryption use more than the
// one core those tasks run on.
//
// The order of a peer's packets never depends on the workers. A task numbers its messages
// under the peer's session lock first (the counter on the way out, the replay check on the
// way in), hands the batch over, and the messages are sent or delivered afterwards in the
// order it numbered them; the session's replay window accepts each message in that order.
// The workers only fill in the bytes, each message in its own buffer, in place.
//
// A task takes part in its own batch (run): it claims messages like a worker does, and the
// call returns once every message is done, so a batch never outlives the buffers it points
// into. A pipeline instead posts a job and goes on with its next batch (post): the job says
// itself when it is done, and its owner keeps it alive until then and takes the finished
// jobs in the order it posted them.
//
// A machine with no core to spare shows as workers that hold up a batch or leave a job
// waiting; the tasks then seal and open alone for a while, as they would without workers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick_core::dataplane {

// The most workers a node starts, whatever its core count. A batch is about one segment the
// host passed in one piece (some 45 packets), which keeps the caller and four workers busy;
// more would mostly spin, and take cores from the tasks that read and write the packets.
inline constexpr std::size_t kMaxCryptoThreads = 4;

// A batch smaller than this (a run of acknowledgements, a ping) is sealed or opened by the
// task that has it, at once: handing it over would cost more than the work, and adds a
// worker's wake-up to the packets' latency (which a TCP flow pays in throughput).
inline constexpr std::size_t kSmallBatchBytes = 8 * 1024;

// Half the cores, less one, at most kMaxCryptoThreads: the other half is left to the host's
// applications and the TCP they run on the packets, and the one to the tasks that read and
// write the packets (they take part in their batches). None below four cores, where a
// hand-over mostly adds a wake-up. Measured through two nodes sharing 8 cores, two or three
// workers per node gave one stream a quarter to a third more and four streams four fifths
// more than none (four each, more than the shared cores hold, gave less); with every core
// busy elsewhere, about what none gave, as the tasks then run the batches no worker has
// started themselves.
std::size_t default_crypto_threads();

class CryptoWorkers {
 public:
  // `threads` workers besides the callers; with 0 every batch runs on the caller's thread.
  explicit CryptoWorkers(std::size_t threads);
  CryptoWorkers(const CryptoWorkers&) = delete;
  CryptoWorkers& operator=(const CryptoWorkers&) = delete;
  // Stops and joins the workers once the posted jobs have run; no batch may be running.
  ~CryptoWorkers();

  std::size_t threads() const { return threads_.size(); }
  // Batches handed over to the workers so far (the rest ran on their callers alone).
  std::uint64_t batches_shared() const { return published_.load(std::memory_order_relaxed); }

  // Calls job(i) for every i below `count`, on the workers and the calling thread, and returns
  // once all have returned. job(i) must be safe to run at the same time as job(j) for i != j.
  // `bytes`, the batch's size, decides whether handing it over is worth a worker's time: a
  // small one (a run of acknowledgements) runs on the caller alone. Blocks the calling thread
  // for the batch's duration: a few microseconds per message.
  template <class F>
  void run(std::size_t count, std::size_t bytes, F& job) {
    run_erased(
        count, bytes, [](void* context, std::size_t i) { (*static_cast<F*>(context))(i); }, &job);
  }

  // Work handed over without waiting for it. Linked into the queue where it lies (nothing is
  // allocated); whoever posts it keeps it alive and unchanged until `run` has been called,
  // and a worker touches it no more once `run` returns. Its owner bounds how many it posts.
  struct Job {
    void (*run)(Job&) = nullptr;
    Job* next = nullptr;
    std::int64_t posted = 0;  // steady clock ticks; 0 when it had to wait for other work
  };
  // Queues `job` for the next free worker, in the order posted; with no workers it runs now
  // on the caller.
  void post(Job& job);
  // Takes `job` off the queue when no worker has started it yet, so that its owner, which
  // would otherwise wait for it, runs it itself: a worker that has lost its core holds up
  // nobody then. False when a worker has it or is done with it.
  bool take_back(Job& job);
  // While the workers lose their cores (a batch or a job waited too long for them): the
  // callers then seal and open alone for a while, as they would without workers.
  bool working_alone() const;

 private:
  struct Batch;
  // The list lock: held for a few loads and stores, so a waiter spins (then yields) instead
  // of sleeping in the kernel; a batch's hand-over makes every spinning worker reach for it
  // at once.
  class SpinLock {
   public:
    void lock();
    void unlock() { locked_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> locked_{false};
  };

  void run_erased(std::size_t count, std::size_t bytes, void (*call)(void*, std::size_t),
                  void* context);
  // After the caller's share of `batch`: until the workers' part is done too.
  void wait_for(Batch& batch);
  // Work that started `waited` after it could have: waits above `limit` on average start or
  // lengthen a time of working alone, shorter ones end the doubling.
  void note_wait(std::chrono::steady_clock::duration waited,
                 std::chrono::steady_clock::time_point now,
                 std::chrono::steady_clock::duration limit);
  void work();
  // A batch with messages left to claim, attached to; none when there is none. Under mutex_.
  Batch* attach_locked();
  // Claims and runs messages of `batch` until none is left, then detaches.
  void drain(Batch& batch);
  // The oldest posted job, taken off the queue; none when there is none. Under mutex_.
  Job* take_job_locked();

  SpinLock mutex_;
  std::condition_variable_any work_ready_;  // workers without work sleep here
  std::mutex done_mutex_;
  std::condition_variable batch_done_;  // callers whose batch is still running sleep here
  std::vector<Batch*> open_;            // under mutex_; capacity reserved once
  Job* jobs_first_ = nullptr;           // posted jobs, oldest first; under mutex_
  Job* jobs_last_ = nullptr;
  std::atomic<std::uint64_t> published_{0};  // batches handed over so far, for spinning workers
  std::size_t sleeping_ = 0;                 // workers waiting on work_ready_; under mutex_
  std::atomic<std::size_t> busy_{0};         // workers running a batch or a job
  // Idle workers still looking for work before they sleep: work handed over while one is
  // needs no wake-up. Sequentially consistent: a worker lowers it before its next look under
  // mutex_, and whoever hands work over reads it under mutex_ after putting the work there.
  std::atomic<std::size_t> spinning_{0};
  bool stopping_ = false;  // under mutex_
  // While a worker that lost its core held up a batch: batches run on their callers until
  // this time (steady clock ticks), and for how long that was (hints shared by the callers,
  // relaxed: a lost update only moves the next try).
  std::atomic<std::int64_t> alone_until_{0};
  std::atomic<std::int64_t> alone_for_{0};
  std::atomic<std::int64_t> wait_average_{0};  // of the recent waits, steady clock ticks
  std::vector<std::thread> threads_;
};

// The process's workers with the default count, started on first use and shared by every
// tunnel run.
std::shared_ptr<CryptoWorkers> shared_crypto_workers();

}  // namespace tarnwick_core::dataplane
