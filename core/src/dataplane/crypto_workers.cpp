#include "dataplane/crypto_workers.hpp"

#include <algorithm>
#include <chrono>

#include "crypto/aead.hpp"

namespace tarnwick_core::dataplane {

// Memory ordering. A batch lives on its caller's stack; everything else is the pool's.
//
// - `next` hands out message numbers (fetch_add, relaxed): it only has to give each number
//   to one thread. The message's inputs were written by the caller before the batch was put
//   in `open_` under `mutex_` (a spin lock: acquire on lock, release on unlock), and a worker
//   attaches under `mutex_`, so the lock orders those writes before the worker's reads.
// - `unfinished` counts the messages not yet done plus the threads attached (the caller
//   counts as one from the start). Every decrement is a release (acq_rel) RMW, so the
//   caller's acquire load that reads 0 synchronises with all of them: the bytes every
//   thread wrote for its messages are visible to the caller when run() returns.
// - A worker attaches (increment) only under `mutex_` while the batch is in `open_`; the
//   caller takes it out of `open_` under `mutex_` before it drops its own count. So the count
//   cannot reach 0 while a worker may still attach, and once it is 0 no worker holds the
//   batch. The decrement is a worker's last touch of the batch: the wake-up after it goes
//   through the pool's own `done_mutex_` and `batch_done_`, never through the batch, which
//   the caller may already have left.
// - A caller that sleeps checks `unfinished` under `done_mutex_`, and a worker that brings
//   it to 0 takes `done_mutex_` before notifying, so the wake-up cannot fall between the
//   check and the sleep.
struct CryptoWorkers::Batch {
  void (*call)(void*, std::size_t) = nullptr;
  void* context = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> unfinished{0};
};

namespace {

// Batches smaller than this run on the caller: handing them over costs more than it saves
// (sealing 8 KiB takes a few microseconds).
constexpr std::size_t kMinShared = 2;
// Messages left of a batch, per worker: a worker that finds more than twice this wakes the
// next sleeping one.
constexpr std::size_t kPerWorker = 8;
// When the workers take longer than this, on average, to finish a batch's last messages, the
// callers work alone for a while, from kFirstAlone doubling up to kLongestAlone while it
// keeps happening.
constexpr auto kStraggler = std::chrono::microseconds(200);
// The same for the start of a posted job that found a worker idle. Longer: a worker's
// wake-up alone takes up to a few hundred microseconds on a busy machine, and a pipeline
// still gains from workers that start late, as long as they are not starved of a core
// (which shows as waits of scheduler slices, milliseconds).
constexpr auto kStarved = std::chrono::milliseconds(1);
constexpr auto kFirstAlone = std::chrono::milliseconds(20);
constexpr auto kLongestAlone = std::chrono::seconds(1);
// How long an idle worker keeps looking for the next batch before it sleeps.
constexpr auto kIdleSpin = std::chrono::microseconds(200);
// How long a caller waits for the last messages of its batch before it sleeps.
constexpr int kCallerSpins = 2000;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void CryptoWorkers::SpinLock::lock() {
  int spins = 0;
  while (locked_.exchange(true, std::memory_order_acquire)) {
    while (locked_.load(std::memory_order_relaxed)) {
      // A holder that lost its core holds the lock for a scheduler slice: give way then.
      if (++spins < 1000) {
        cpu_relax();
      } else {
        std::this_thread::yield();
      }
    }
  }
}

std::size_t default_crypto_threads() {
  const std::size_t half = std::thread::hardware_concurrency() / 2;
  return half > 1 ? std::min(half - 1, kMaxCryptoThreads) : 0;
}

CryptoWorkers::CryptoWorkers(std::size_t threads) {
  // Before the threads: a process-wide pool is destroyed at exit, and its threads must be
  // joined before the cipher they use is torn down.
  if (threads > 0) crypto::load_aead();
  open_.reserve(64);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

CryptoWorkers::~CryptoWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

CryptoWorkers::Batch* CryptoWorkers::attach_locked() {
  for (Batch* batch : open_) {
    if (batch->next.load(std::memory_order_relaxed) < batch->count) {
      batch->unfinished.fetch_add(1, std::memory_order_relaxed);
      return batch;
    }
  }
  return nullptr;
}

CryptoWorkers::Job* CryptoWorkers::take_job_locked() {
  Job* job = jobs_first_;
  if (job == nullptr) return nullptr;
  jobs_first_ = job->next;
  if (jobs_first_ == nullptr) jobs_last_ = nullptr;
  job->next = nullptr;
  return job;
}

void CryptoWorkers::post(Job& job) {
  if (threads_.empty()) {
    job.run(job);
    return;
  }
  job.next = nullptr;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // Only a job that finds the queue empty and a worker idle says how quickly the workers
    // get a core: one behind others, or with every worker busy, waits for work being done.
    const bool idle_worker = busy_.load(std::memory_order_relaxed) < threads_.size();
    job.posted = jobs_last_ == nullptr && idle_worker ? now : 0;
    if (jobs_last_ != nullptr) {
      jobs_last_->next = &job;
    } else {
      jobs_first_ = &job;
    }
    jobs_last_ = &job;
    wake = sleeping_ > 0 && spinning_.load() == 0;
  }
  published_.fetch_add(1, std::memory_order_release);
  if (wake) work_ready_.notify_one();
}

bool CryptoWorkers::take_back(Job& job) {
  std::lock_guard lock(mutex_);
  Job* before = nullptr;
  for (Job* queued = jobs_first_; queued != nullptr; before = queued, queued = queued->next) {
    if (queued != &job) continue;
    (before != nullptr ? before->next : jobs_first_) = job.next;
    if (jobs_last_ == &job) jobs_last_ = before;
    job.next = nullptr;
    return true;
  }
  return false;
}

void CryptoWorkers::drain(Batch& batch) {
  for (;;) {
    const std::size_t i = batch.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= batch.count) break;
    batch.call(batch.context, i);
    batch.unfinished.fetch_sub(1, std::memory_order_acq_rel);
  }
  // The detach: the last touch of the batch by a worker (see above).
  if (batch.unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::lock_guard lock(done_mutex_);
    batch_done_.notify_all();
  }
}

void CryptoWorkers::run_erased(std::size_t count, std::size_t bytes,
                               void (*call)(void*, std::size_t), void* context) {
  const auto now = std::chrono::steady_clock::now();
  if (threads_.empty() || count < kMinShared || bytes < kSmallBatchBytes ||
      now.time_since_epoch().count() < alone_until_.load(std::memory_order_relaxed)) {
    for (std::size_t i = 0; i < count; ++i) call(context, i);
    return;
  }
  Batch batch;
  batch.call = call;
  batch.context = context;
  batch.count = count;
  batch.unfinished.store(count + 1, std::memory_order_relaxed);  // the caller is attached
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    open_.push_back(&batch);
    // Workers still spinning see the batch by themselves, and one that attaches wakes a
    // sleeping one while enough is left (see work()). Only when none spins does the caller
    // wake one: a wake-up is a system call, better spent on a worker's time than on the
    // caller's.
    wake = sleeping_ > 0 && spinning_.load() == 0;
  }
  published_.fetch_add(1, std::memory_order_release);
  if (wake) work_ready_.notify_one();

  for (;;) {
    const std::size_t i = batch.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= count) break;
    call(context, i);
    batch.unfinished.fetch_sub(1, std::memory_order_acq_rel);
  }
  {
    std::lock_guard lock(mutex_);
    open_.erase(std::find(open_.begin(), open_.end(), &batch));
  }
  if (batch.unfinished.fetch_sub(1, std::memory_order_acq_rel) != 1) wait_for(batch);
}

void CryptoWorkers::wait_for(Batch& batch) {
  // What is left runs on workers right now: wait a little, then sleep.
  const auto started = std::chrono::steady_clock::now();
  bool done = false;
  for (int spin = 0; spin < kCallerSpins && !done; ++spin) {
    done = batch.unfinished.load(std::memory_order_acquire) == 0;
    cpu_relax();
  }
  if (!done) {
    std::unique_lock lock(done_mutex_);
    batch_done_.wait(lock, [&] { return batch.unfinished.load(std::memory_order_acquire) == 0; });
  }
  // A message a worker took should be done within microseconds of the caller's last one. A
  // longer wait means the worker lost its core.
  const auto now = std::chrono::steady_clock::now();
  note_wait(now - started, now, kStraggler);
}

void CryptoWorkers::note_wait(std::chrono::steady_clock::duration waited,
                              std::chrono::steady_clock::time_point now,
                              std::chrono::steady_clock::duration limit) {
  // Waits that stay long on average mean the machine has no core to spare, and handing
  // work over only adds to them (one long wait now and then is a worker's wake-up). The
  // callers then work alone for a while, longer each time it happens again, until work
  // comes back quickly.
  const std::int64_t average = wait_average_.load(std::memory_order_relaxed);
  const std::int64_t updated = average + (waited.count() - average) / 8;
  wait_average_.store(updated, std::memory_order_relaxed);
  if (std::chrono::steady_clock::duration(updated) < limit) {
    alone_for_.store(0, std::memory_order_relaxed);
    return;
  }
  const auto previous =
      std::chrono::steady_clock::duration(alone_for_.load(std::memory_order_relaxed));
  const auto next = std::clamp(previous * 2, std::chrono::steady_clock::duration(kFirstAlone),
                               std::chrono::steady_clock::duration(kLongestAlone));
  alone_for_.store(next.count(), std::memory_order_relaxed);
  alone_until_.store((now + next).time_since_epoch().count(), std::memory_order_relaxed);
  // The next period starts from a clean slate.
  wait_average_.store(0, std::memory_order_relaxed);
}

bool CryptoWorkers::working_alone() const {
  return std::chrono::steady_clock::now().time_since_epoch().count() <
         alone_until_.load(std::memory_order_relaxed);
}

void CryptoWorkers::work() {
  auto idle_since = std::chrono::steady_clock::now();
  for (;;) {
    Batch* batch = nullptr;
    Job* job = nullptr;
    std::uint64_t seen = 0;
    bool wake = false;  // another sleeping worker, for what is left of the batch or queue
    {
      std::unique_lock lock(mutex_);
      // Read before looking: a batch handed over after the look bumps it after this read.
      seen = published_.load(std::memory_order_acquire);
      // A caller waits for its batch; a posted job's owner does not.
      const auto look = [&] {
        batch = attach_locked();
        if (batch == nullptr) job = take_job_locked();
        return batch != nullptr || job != nullptr;
      };
      const bool found = look();
      if (!found && stopping_) return;
      if (!found && std::chrono::steady_clock::now() - idle_since >= kIdleSpin) {
        // Keys the sessions wipe must not live on in an idle thread's cipher contexts.
        lock.unlock();
        crypto::forget_thread_keys();
        lock.lock();
        ++sleeping_;
        work_ready_.wait(lock, [&] { return look() || stopping_; });
        --sleeping_;
        if (batch == nullptr && job == nullptr) return;
      }
      if (batch != nullptr && sleeping_ > 0) {
        const std::size_t claimed =
            std::min(batch->count, batch->next.load(std::memory_order_relaxed));
        wake = batch->count - claimed > 2 * kPerWorker;
      }
      if (job != nullptr && sleeping_ > 0) wake = jobs_first_ != nullptr;
      if (batch != nullptr || job != nullptr) {
        busy_.fetch_add(1, std::memory_order_relaxed);
      } else {
        spinning_.fetch_add(1);
      }
    }
    if (wake) work_ready_.notify_one();
    if (batch != nullptr) {
      drain(*batch);
      busy_.fetch_sub(1, std::memory_order_relaxed);
      idle_since = std::chrono::steady_clock::now();
      continue;
    }
    if (job != nullptr) {
      if (job->posted != 0) {
        const auto now = std::chrono::steady_clock::now();
        note_wait(now - std::chrono::steady_clock::time_point(
                            std::chrono::steady_clock::duration(job->posted)),
                  now, kStarved);
      }
      job->run(*job);  // the job's last touch by this thread
      busy_.fetch_sub(1, std::memory_order_relaxed);
      idle_since = std::chrono::steady_clock::now();
      continue;
    }
    // Under load the next batch comes within the idle spin; waking from a sleep would cost
    // tens of microseconds each time.
    while (published_.load(std::memory_order_acquire) == seen &&
           std::chrono::steady_clock::now() - idle_since < kIdleSpin) {
      for (int i = 0; i < 64; ++i) cpu_relax();
    }
    // Before the next look under the lock: work handed over while this worker counted as
    // spinning, without a wake-up, is found by that look.
    spinning_.fetch_sub(1);
  }
}

std::shared_ptr<CryptoWorkers> shared_crypto_workers() {
  static const std::shared_ptr<CryptoWorkers> workers =
      std::make_shared<CryptoWorkers>(default_crypto_threads());
  return workers;
}

}  // namespace tarnwick_core::dataplane
