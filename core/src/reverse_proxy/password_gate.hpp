// The turns of one HTTP listener's password verifications. An Argon2 verification costs a
// large part of a second and as much memory as its hash asks for, and every distinct wrong
// password costs a new one: at most `at_once` run at a time, the others wait in a bounded
// queue, and the queue serves the waiting sources in turn, one verification each, so a source
// that sends many wrong passwords waits behind its own, not in front of everybody else's.
// A source is first the TCP peer, which nobody can make up, and under it the visitor address
// the peer forwards (X-Forwarded-For), which the peer writes as it likes: the deployment's
// gateway is the one peer of all its visitors, and tells them apart only by that address.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "runtime/wakeup.hpp"

namespace tarnwick_core::reverse_proxy {

struct PasswordCheckLimits {
  std::size_t at_once = 1;
  std::size_t waiting = 64;            // in the whole queue
  std::size_t waiting_per_source = 8;  // of one visitor address of one peer
  std::size_t waiting_per_peer = 32;   // of one TCP peer, whatever it forwards
};

// Who asks for a verification: the TCP peer, and the visitor address it forwarded (the peer's
// own when it forwarded none).
struct PasswordSource {
  boost::asio::ip::address peer;
  boost::asio::ip::address forwarded;
};

class PasswordGate : public std::enable_shared_from_this<PasswordGate> {
 public:
  explicit PasswordGate(PasswordCheckLimits limits) : limits_(limits) {}

  // A turn to verify; the next waiter's turn begins when it is destroyed.
  class Turn {
   public:
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      if (gate_) gate_->leave();
    }

   private:
    friend class PasswordGate;
    explicit Turn(std::shared_ptr<PasswordGate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<PasswordGate> gate_;
  };

  // Waits for a turn of `source`. None at once when the queue, or the share of it of the
  // source or of its peer, is full. Throws operation_aborted when the task is aborted while
  // it waits.
  boost::asio::awaitable<std::optional<Turn>> enter(const PasswordSource& source);

  std::size_t running() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::shared_ptr<runtime::detail::Wakeup> wakeup;
    bool granted = false;  // under the mutex
  };

  // The waiters of one peer, by the address it forwarded.
  struct PeerQueue {
    std::map<boost::asio::ip::address, std::deque<std::shared_ptr<Waiter>>> queues;
    std::deque<boost::asio::ip::address> order;  // with waiters, whose turn is next first
    std::size_t waiting = 0;
  };

  void leave();
  // Hands a free turn to the next waiter, in turn by peer and under it by forwarded address.
  // With the mutex held.
  void grant_next();
  void forget_waiter(const PasswordSource& source, const std::shared_ptr<Waiter>& waiter);

  const PasswordCheckLimits limits_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
  std::map<boost::asio::ip::address, PeerQueue> peers_;
  std::deque<boost::asio::ip::address> order_;  // peers with waiters, whose turn is next first
};

}  // namespace tarnwick_core::reverse_proxy
