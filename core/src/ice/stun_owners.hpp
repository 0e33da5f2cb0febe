// Which agent of a tunnel run a received STUN message is for, found without asking every
// agent in turn. A connectivity check (a binding request) names the agent it is for by the
// username fragment before the colon of its USERNAME; a response carries the transaction id
// of the check it answers. So the index holds each agent's local fragment, entered when the
// agent is made and taken out when its entry goes (the agent replaced by an ICE restart, or
// its peer's state dropped), and the transaction ids of the agent's checks in flight, which
// the agent's owner hands over after each step that may open new checks.
//
// The index only narrows the search: the agent it names still decides whether the message is
// its own (Agent::accepts). A transaction id of a check that has since ended costs one refusal,
// never a wrong owner, and a message nobody entered costs one lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crypto/x25519.hpp"
#include "ice/stun.hpp"
#include "util/keyed_hash.hpp"

namespace tarnwick_core::ice {

class StunOwners : public std::enable_shared_from_this<StunOwners> {
 public:
  // The peer an agent belongs to (its public key).
  using Owner = crypto::X25519Key;

  // One agent's place in the index; it leaves the index when destroyed or assigned over.
  // Only its holder touches it (the peer's ICE record, under the peer's `ice` lock).
  class Entry {
   public:
    Entry() = default;  // in no index
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&& other) noexcept;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

    bool entered() const { return owners_ != nullptr; }
    // The transaction ids of the agent's checks in flight now; those given before leave.
    void set_transactions(std::span<const TransactionId> ids);

   private:
    friend class StunOwners;
    void leave();

    std::shared_ptr<StunOwners> owners_;
    std::uint64_t id_ = 0;
    Owner owner_{};
    std::string ufrag_;
    std::vector<TransactionId> transactions_;
  };

  // Keys its hashes with `key`: fragments and ids are ours, but what is looked up is not.
  explicit StunOwners(HashKey key = random_hash_key());

  // Enters the agent of peer `owner` whose local username fragment is `ufrag` (letters and
  // digits: a fragment never holds a colon). Fragments are random (16 of 62 characters), so
  // two agents never share one; should they, the one entered last is found.
  Entry enter(std::string_view ufrag, const Owner& owner);

  // The peer whose agent the message names: for a binding request, the one whose fragment
  // stands before the first colon of USERNAME; for a binding success or error response, the
  // one with a check of that transaction id in flight. None for any other message.
  std::optional<Owner> find(const StunMessage& message) const;

  std::size_t agent_count() const;
  std::size_t transaction_count() const;

 private:
  struct Slot {
    std::uint64_t id = 0;
    Owner owner{};
  };
  struct TextHash {
    using is_transparent = void;
    HashKey key;
    std::size_t operator()(std::string_view text) const;
  };
  struct IdHash {
    HashKey key;
    std::size_t operator()(const TransactionId& id) const;
  };

  // With the mutex held.
  void erase_ufrag(const Entry& entry);
  void erase_transactions(const Entry& entry);

  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::string, Slot, TextHash, std::equal_to<>> by_ufrag_;
  std::unordered_map<TransactionId, Slot, IdHash> by_transaction_;
};

}  // namespace tarnwick_core::ice
