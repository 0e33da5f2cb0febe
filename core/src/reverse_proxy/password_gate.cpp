#include "reverse_proxy/password_gate.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

namespace tarnwick_core::reverse_proxy {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

asio::awaitable<std::optional<PasswordGate::Turn>> PasswordGate::enter(const ip::address& source) {
  const auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    if (running_ < limits_.at_once && waiting_ == 0) {
      ++running_;
      co_return Turn(shared_from_this());
    }
    if (waiting_ >= limits_.waiting) co_return std::nullopt;
    auto& queue = queues_[source];
    if (queue.size() >= limits_.waiting_per_source) co_return std::nullopt;
    if (queue.empty()) order_.push_back(source);
    waiter->wakeup = std::make_shared<runtime::detail::Wakeup>(executor);
    queue.push_back(waiter);
    ++waiting_;
  }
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
  co_return Turn(shared_from_this());
}

void PasswordGate::forget_waiter(const ip::address& source, const std::shared_ptr<Waiter>& waiter) {
  const auto found = queues_.find(source);
  if (found == queues_.end()) return;
  auto& queue = found->second;
  const auto at = std::find(queue.begin(), queue.end(), waiter);
  if (at == queue.end()) return;
  queue.erase(at);
  --waiting_;
  if (queue.empty()) {
    queues_.erase(found);
    order_.erase(std::find(order_.begin(), order_.end(), source));
  }
}

void PasswordGate::leave() {
  std::lock_guard lock(mutex_);
  --running_;
  grant_next();
}

void PasswordGate::grant_next() {
  if (running_ >= limits_.at_once || order_.empty()) return;
  const ip::address source = order_.front();
  order_.pop_front();
  auto found = queues_.find(source);
  auto& queue = found->second;
  const std::shared_ptr<Waiter> next = queue.front();
  queue.pop_front();
  --waiting_;
  if (queue.empty()) {
    queues_.erase(found);
  } else {
    order_.push_back(source);  // its next one waits for a turn of every other source
  }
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
