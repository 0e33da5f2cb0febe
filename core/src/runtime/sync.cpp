// Wake-ups, the async mutex, the async read-write lock and the stop signal. Their coroutine
// code lives here so that users include only the small headers.
#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/async_mutex.hpp"
#include "runtime/async_rw_lock.hpp"
#include "runtime/stop_signal.hpp"
#include "runtime/wakeup.hpp"

namespace tarnwick_core::runtime {

namespace asio = boost::asio;

namespace detail {

asio::awaitable<bool> Wakeup::wait() {
  for (;;) {
    if (fired_.exchange(false, std::memory_order_acq_rel)) {
      // The fire's token may sit in the channel (or arrive there a moment later, which the
      // loop below then swallows as a wake-up already taken).
      channel_.try_receive([](boost::system::error_code) {});
      co_return true;
    }
    try {
      // A task already cancelled throws here instead of waiting; callers must still get a
      // plain answer so they can leave the queue they joined.
      auto [error] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (error) co_return false;
    } catch (const boost::system::system_error&) {
      co_return false;
    }
  }
}

boost::asio::execution_context::id LentWakeups::id;

LentWakeups::LentWakeups(asio::execution_context& context)
    : asio::execution_context::service(context) {}

// Wake-ups whose frames outlive the services (destroyed with a handler the scheduler frees
// last) must not reach back into this one.
LentWakeups::~LentWakeups() {
  for (LentWakeup* lent = first_; lent != nullptr; lent = lent->next_) lent->owner_ = nullptr;
}

void LentWakeups::add(LentWakeup& lent) {
  std::lock_guard lock(mutex_);
  lent.owner_ = this;
  lent.next_ = first_;
  if (first_ != nullptr) first_->prev_ = &lent;
  first_ = &lent;
}

void LentWakeups::remove(LentWakeup& lent) {
  std::lock_guard lock(mutex_);
  if (lent.prev_ != nullptr) {
    lent.prev_->next_ = lent.next_;
  } else {
    first_ = lent.next_;
  }
  if (lent.next_ != nullptr) lent.next_->prev_ = lent.prev_;
}

void LentWakeups::shutdown() {
  std::lock_guard lock(mutex_);
  for (LentWakeup* lent = first_; lent != nullptr; lent = lent->next_) lent->take_back();
}

// Lent only after it is listed: the service's shutdown cannot miss it.
LentWakeup::LentWakeup(Wakeup& wakeup, std::mutex& mutex, Wakeup*& slot)
    : mutex_(mutex), slot_(slot) {
  asio::use_service<LentWakeups>(wakeup.context()).add(*this);
  std::lock_guard lock(mutex_);
  slot_ = &wakeup;
}

LentWakeup::~LentWakeup() {
  take_back();
  if (owner_ != nullptr) owner_->remove(*this);
}

void LentWakeup::take_back() {
  std::lock_guard lock(mutex_);
  slot_ = nullptr;
}

std::shared_ptr<Wakeup> WaitList::add(const asio::any_io_executor& executor) {
  waiters_.push_back(std::make_shared<Wakeup>(executor));
  return waiters_.back();
}

void WaitList::notify_one() {
  if (waiters_.empty()) return;
  waiters_.front()->fire();
  waiters_.pop_front();
}

void WaitList::notify_all() {
  for (auto& waiter : waiters_) waiter->fire();
  waiters_.clear();
}

void WaitList::leave(const std::shared_ptr<Wakeup>& waiter) {
  auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
  if (it != waiters_.end()) {
    waiters_.erase(it);
  } else {
    notify_one();
  }
}

void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

// A task queued for a lock. `granted` is written under the lock's state mutex only: once
// set, the waiter owns the lock, whether or not it is still around to take it.
struct LockWaiter {
  explicit LockWaiter(const asio::any_io_executor& executor, bool is_exclusive)
      : wakeup(executor), exclusive(is_exclusive) {}
  Wakeup wakeup;
  bool exclusive;
  bool granted = false;
};

namespace {

void erase_waiter(std::list<std::shared_ptr<LockWaiter>>& waiters,
                  const std::shared_ptr<LockWaiter>& waiter) {
  auto it = std::find(waiters.begin(), waiters.end(), waiter);
  if (it != waiters.end()) waiters.erase(it);
}

}  // namespace
}  // namespace detail

// ---- AsyncMutex

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
}

AsyncMutex::~AsyncMutex() = default;

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::uint32_t expected = 0;
  if (!state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                      std::memory_order_relaxed))
    return std::nullopt;
  return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<detail::LockWaiter> waiter;
  {
    std::lock_guard state(state_mutex_);
    std::uint32_t seen = state_.load(std::memory_order_relaxed);
    for (;;) {
      // Free: taken. Held: marked as waited for, so that the holder's release hands it over.
      const std::uint32_t wanted = seen == 0 ? kLocked : seen | kQueued;
      if (state_.compare_exchange_weak(seen, wanted, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        break;
    }
    if (seen == 0) co_return Guard(this);
    waiter = std::make_shared<detail::LockWaiter>(executor, true);
    waiters_.push_back(waiter);
  }
  const bool woken = co_await waiter->wakeup.wait();
  if (woken) co_return Guard(this);
  bool owned = false;
  {
    std::lock_guard state(state_mutex_);
    owned = waiter->granted;
    if (!owned) {
      detail::erase_waiter(waiters_, waiter);
      if (waiters_.empty()) state_.fetch_and(~kQueued, std::memory_order_relaxed);
    }
  }
  // Handed the lock just as the abort came: pass it on rather than keep it.
  if (owned) release();
  detail::throw_cancelled();
}

void AsyncMutex::release() {
  std::uint32_t expected = kLocked;
  if (state_.compare_exchange_strong(expected, 0, std::memory_order_release,
                                     std::memory_order_relaxed))
    return;
  release_slow();
}

void AsyncMutex::release_slow() {
  std::lock_guard state(state_mutex_);
  if (waiters_.empty()) {
    // The last waiter left (aborted) after this release looked.
    state_.store(0, std::memory_order_release);
    return;
  }
  // Handed over: the lock stays taken, now by the first waiter.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  if (waiters_.empty()) state_.store(kLocked, std::memory_order_release);
  next->granted = true;
  next->wakeup.fire();
}

// ---- AsyncRwLock

AsyncRwLock::~AsyncRwLock() = default;

bool AsyncRwLock::try_acquire(bool exclusive) {
  std::uint32_t seen = state_.load(std::memory_order_relaxed);
  for (;;) {
    if ((seen & (kWriter | kQueued)) != 0) return false;
    if (exclusive && seen != 0) return false;
    if ((seen & kReaders) == kReaders) return false;  // as many readers as it counts
    if (state_.compare_exchange_weak(seen, exclusive ? kWriter : seen + 1,
                                     std::memory_order_acquire, std::memory_order_relaxed))
      return true;
  }
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  if (!try_acquire(false)) return std::nullopt;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  if (!try_acquire(true)) return std::nullopt;
  return WriteGuard(this);
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  co_await acquire(false);
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  co_await acquire(true);
  co_return WriteGuard(this);
}

asio::awaitable<void> AsyncRwLock::acquire(bool exclusive) {
  if (try_acquire(exclusive)) co_return;
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<detail::LockWaiter> waiter;
  {
    std::lock_guard state(state_mutex_);
    if (try_acquire(exclusive)) co_return;
    // Marked as waited for before joining the queue: from here on the holders' releases
    // come through the mutex and let the queue in.
    state_.fetch_or(kQueued, std::memory_order_relaxed);
    waiter = std::make_shared<detail::LockWaiter>(executor, exclusive);
    waiters_.push_back(waiter);
    // The holders may all have let go between the try and the mark.
    grant_waiting();
  }
  if (co_await waiter->wakeup.wait()) co_return;
  bool owned = false;
  {
    std::lock_guard state(state_mutex_);
    owned = waiter->granted;
    if (!owned) {
      detail::erase_waiter(waiters_, waiter);
      // A writer leaving the head of the queue may unblock the readers behind it.
      grant_waiting();
    }
  }
  if (owned) release(exclusive);
  detail::throw_cancelled();
}

void AsyncRwLock::release(bool exclusive) {
  const std::uint32_t before = exclusive ? state_.fetch_and(~kWriter, std::memory_order_release)
                                         : state_.fetch_sub(1, std::memory_order_release);
  if ((before & kQueued) == 0) return;
  std::lock_guard state(state_mutex_);
  grant_waiting();
}

void AsyncRwLock::grant_waiting() {
  std::uint32_t seen = state_.load(std::memory_order_acquire);
  while (!waiters_.empty()) {
    auto& next = waiters_.front();
    if ((seen & kWriter) != 0) return;
    if (next->exclusive && (seen & kReaders) != 0) return;
    const std::uint32_t wanted = next->exclusive ? seen | kWriter : seen + 1;
    if (!state_.compare_exchange_weak(seen, wanted, std::memory_order_acquire,
                                      std::memory_order_acquire))
      continue;  // a holder let go meanwhile: look again
    seen = wanted;
    next->granted = true;
    next->wakeup.fire();
    waiters_.pop_front();
  }
  state_.fetch_and(~kQueued, std::memory_order_relaxed);
}

// ---- StopSignal

void StopSignal::set() {
  std::vector<std::shared_ptr<detail::Wakeup>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (set_.exchange(true, std::memory_order_acq_rel)) return;
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) waiter->fire();
}

asio::awaitable<void> StopSignal::wait() {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<detail::Wakeup> waiter;
  {
    std::lock_guard lock(mutex_);
    if (is_set()) co_return;
    waiter = std::make_shared<detail::Wakeup>(executor);
    waiters_.push_back(waiter);
  }
  // However the wait ends (woken, cancelled, or its frame destroyed unrun with the runtime it
  // belongs to), the signal lets go of the waiter: one left behind would fire into, and be
  // destroyed with, the executor of a runtime that may be gone.
  struct Leave {
    StopSignal& signal;
    const std::shared_ptr<detail::Wakeup>& waiter;
    ~Leave() {
      std::lock_guard lock(signal.mutex_);
      std::erase(signal.waiters_, waiter);
    }
  } leave{*this, waiter};
  if (co_await waiter->wait()) co_return;
  detail::throw_cancelled();
}

}  // namespace tarnwick_core::runtime
