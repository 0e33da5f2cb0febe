/*
 * Grants a turn at once while there is room and nobody waits, and otherwise parks the caller on a
 * wakeup. A Turn's destructor calls leave, which passes the freed turn to the waiter grant_next
 * picks. The counts, the queues and each waiter's `granted` flag change only under the mutex, and
 * a peer or forwarded address has one place in its order exactly while it has waiters.
 */
#include "reverse_proxy/password_gate.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

namespace tarnwick_core::reverse_proxy {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

asio::awaitable<std::optional<PasswordGate::Turn>> PasswordGate::enter(
    const PasswordSource& source) {
  const auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    if (running_ < limits_.at_once && waiting_ == 0) {
      ++running_;
      co_return Turn(shared_from_this());
    }
    // The limits are checked before peers_ is changed, so a refused caller leaves no empty queue
    // behind for grant_next to pick.
    if (waiting_ >= limits_.waiting) co_return std::nullopt;
    const auto known = peers_.find(source.peer);
    if (known != peers_.end()) {
      if (known->second.waiting >= limits_.waiting_per_peer) co_return std::nullopt;
      const auto queue = known->second.queues.find(source.forwarded);
      if (queue != known->second.queues.end() &&
          queue->second.size() >= limits_.waiting_per_source) {
        co_return std::nullopt;
      }
    }
    PeerQueue& peer = peers_[source.peer];
    if (peer.waiting == 0) order_.push_back(source.peer);
    auto& queue = peer.queues[source.forwarded];
    if (queue.empty()) peer.order.push_back(source.forwarded);
    waiter->wakeup = std::make_shared<runtime::detail::Wakeup>(executor);
    queue.push_back(waiter);
    ++peer.waiting;
    ++waiting_;
  }
  // An aborted wait must learn under the mutex whether a turn was granted meanwhile; if not, the
  // waiter is still queued and has to be taken out. `source` is read again here, so the caller
  // must keep it alive until enter ends.
  if (!co_await waiter->wakeup->wait()) {
    bool granted = false;
    {
      std::lock_guard lock(mutex_);
      granted = waiter->granted;
      if (!granted) forget_waiter(source, waiter);
    }
    // A turn handed over just as the wait was aborted passes on to the next waiter.
    if (granted) leave();
    runtime::detail::throw_cancelled();
  }
  // grant_next already counted this turn in running_, so it is not counted again.
  co_return Turn(shared_from_this());
}

void PasswordGate::forget_waiter(const PasswordSource& source,
                                 const std::shared_ptr<Waiter>& waiter) {
  const auto peer = peers_.find(source.peer);
  if (peer == peers_.end()) return;
  const auto found = peer->second.queues.find(source.forwarded);
  if (found == peer->second.queues.end()) return;
  auto& queue = found->second;
  const auto at = std::find(queue.begin(), queue.end(), waiter);
  if (at == queue.end()) return;
  queue.erase(at);
  --waiting_;
  --peer->second.waiting;
  if (queue.empty()) {
    auto& order = peer->second.order;
    order.erase(std::find(order.begin(), order.end(), source.forwarded));
    peer->second.queues.erase(found);
  }
  if (peer->second.waiting == 0) {
    order_.erase(std::find(order_.begin(), order_.end(), source.peer));
    peers_.erase(peer);
  }
}

void PasswordGate::leave() {
  std::lock_guard lock(mutex_);
  --running_;
  grant_next();
}

// With a1 and a2 waiting from peer A and b1 from peer B, order_ is A, B: a1 goes first and A moves
// to the back, then b1 goes and B is dropped, then a2.
void PasswordGate::grant_next() {
  if (running_ >= limits_.at_once || order_.empty()) return;
  const ip::address peer_address = order_.front();
  order_.pop_front();
  const auto peer = peers_.find(peer_address);
  PeerQueue& waiting = peer->second;
  const ip::address forwarded = waiting.order.front();
  waiting.order.pop_front();
  const auto found = waiting.queues.find(forwarded);
  auto& queue = found->second;
  const std::shared_ptr<Waiter> next = queue.front();
  queue.pop_front();
  --waiting_;
  --waiting.waiting;
  // The next one of the same address waits for a turn of every other address of its peer,
  // and the peer's next one for a turn of every other peer.
  if (queue.empty()) {
    waiting.queues.erase(found);
  } else {
    waiting.order.push_back(forwarded);
  }
  if (waiting.waiting == 0) {
    peers_.erase(peer);
  } else {
    order_.push_back(peer_address);
  }
  // The turn is counted here, not when the waiter resumes, so a newcomer cannot take it in
  // between.
  next->granted = true;
  ++running_;
  next->wakeup->fire();
}

std::size_t PasswordGate::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t PasswordGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace tarnwick_core::reverse_proxy
