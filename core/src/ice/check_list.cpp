/*
 * Holds the candidate pairs and answers which one to check next, which valid one is best and
 * whether a better one is still worth waiting for. Pairs stay in the order they were added and the
 * queries scan the list, so a changed priority needs no sorting. Callers name a pair by its index,
 * which add keeps valid and remove_remote may shift.
 */
#include "ice/check_list.hpp"

#include <algorithm>

namespace tarnwick_core::ice {

std::uint64_t pair_priority(std::uint32_t g, std::uint32_t d) {
  const std::uint64_t lo = std::min(g, d);
  const std::uint64_t hi = std::max(g, d);
  // Both agents get the same value because g is the controlling side for each. With g = 5 and d =
  // 3 it is 3 * 2^32 + 10 + 1; swapped, the last 1 goes.
  return (lo << 32) + 2 * hi + (g > d ? 1 : 0);
}

namespace {
std::uint64_t priority_of(const Candidate& local, const Candidate& remote, bool controlling) {
  return controlling ? pair_priority(local.priority, remote.priority)
                     : pair_priority(remote.priority, local.priority);
}
}  // namespace

std::size_t CheckList::add(const Candidate& local, const Candidate& remote, bool controlling) {
  // Matching on local.base() makes a host candidate and a reflexive one sent from the same
  // endpoint share one pair.
  if (auto at = find(local.base(), remote.address)) {
    // A higher-priority sighting of the same remote replaces the old one's priority.
    CandidatePair& pair = pairs_[*at];
    // State, failures and any check in flight are left as they are.
    if (remote.priority > pair.remote.priority) {
      pair.remote = remote;
      pair.priority = priority_of(pair.local, remote, controlling);
    }
    return *at;
  }
  CandidatePair pair;
  pair.local = local;
  pair.remote = remote;
  pair.priority = priority_of(local, remote, controlling);
  pairs_.push_back(std::move(pair));
  return pairs_.size() - 1;
}

std::optional<std::size_t> CheckList::find(const boost::asio::ip::udp::endpoint& local,
                                           const boost::asio::ip::udp::endpoint& remote) const {
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].local.base() == local && pairs_[i].remote.address == remote) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> CheckList::find_transaction(const TransactionId& id) const {
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].check && pairs_[i].check->id == id) return i;
  }
  return std::nullopt;
}

void CheckList::reprioritise(bool controlling) {
  for (CandidatePair& pair : pairs_)
    pair.priority = priority_of(pair.local, pair.remote, controlling);
}

void CheckList::remove_remote(const boost::asio::ip::udp::endpoint& remote) {
  // Later pairs move down, so an index or reference held outside must be looked up again.
  std::erase_if(pairs_, [&](const CandidatePair& p) { return p.remote.address == remote; });
}

std::optional<std::size_t> CheckList::next_waiting() const {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].state != PairState::waiting) continue;
    // The strict comparison leaves ties to the pair added first.
    if (!best || pairs_[i].priority > pairs_[*best].priority) best = i;
  }
  return best;
}

std::optional<std::size_t> CheckList::best_valid() const {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].state != PairState::succeeded) continue;
    if (!best || pairs_[i].priority > pairs_[*best].priority) best = i;
  }
  return best;
}

bool CheckList::higher_pending(std::uint64_t priority) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const CandidatePair& p) {
    if (p.priority <= priority) return false;
    if (p.state == PairState::waiting) return true;
    // A check sent again went unanswered for a whole time-out: such a pair, typically a
    // private address behind the peer's NAT, is not waited for.
    return p.state == PairState::in_progress && (!p.check || p.check->sends < 2);
  });
}

bool CheckList::any_pending() const {
  // Failed pairs are not counted, even when a retry time is set.
  return std::any_of(pairs_.begin(), pairs_.end(), [](const CandidatePair& p) {
    return p.state == PairState::waiting || p.state == PairState::in_progress;
  });
}

}  // namespace tarnwick_core::ice
