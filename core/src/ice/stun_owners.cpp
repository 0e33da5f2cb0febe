/*
 * Maps username fragments and transaction ids to the peer whose agent they belong to, in two hash
 * tables under one mutex. Entering an agent returns an entry that shares ownership of the index
 * and removes its own rows when it goes. Every row carries the number of the entry that wrote it,
 * so an older entry cannot remove a row that a newer one has taken over.
 */
#include "ice/stun_owners.hpp"

#include <algorithm>
#include <utility>

#include "util/hash_table.hpp"

namespace tarnwick_core::ice {

std::size_t StunOwners::TextHash::operator()(std::string_view text) const {
  return keyed_hash(key,
                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::size_t StunOwners::IdHash::operator()(const TransactionId& id) const {
  return keyed_hash(key, id);
}

// The bucket count of 0 is given just to reach the constructor parameter that takes the keyed
// hash.
StunOwners::StunOwners(HashKey key)
    : by_ufrag_(0, TextHash{key}), by_transaction_(0, IdHash{key}) {}

StunOwners::Entry StunOwners::enter(std::string_view ufrag, const Owner& owner) {
  Entry entry;
  // The index must already be held by a shared_ptr, otherwise this throws std::bad_weak_ptr.
  entry.owners_ = shared_from_this();
  entry.owner_ = owner;
  entry.ufrag_ = std::string(ufrag);
  std::lock_guard lock(mutex_);
  // Numbers start at 1, so the 0 left in a moved-from entry matches no row.
  entry.id_ = next_id_++;
  by_ufrag_.insert_or_assign(entry.ufrag_, Slot{entry.id_, owner});
  return entry;
}

std::optional<StunOwners::Owner> StunOwners::find(const StunMessage& message) const {
  if (message.method != kBindingMethod) return std::nullopt;
  if (message.message_class == StunClass::request) {
    if (!message.username) return std::nullopt;
    const std::string_view name = *message.username;
    // For "abcd:wxyz" the lookup is for "abcd". The name is parsed before the mutex is taken.
    const auto colon = name.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto it = by_ufrag_.find(name.substr(0, colon));
    if (it == by_ufrag_.end()) return std::nullopt;
    // The owner is copied out while the mutex is held, so the result stays valid if the row goes.
    return it->second.owner;
  }
  if (message.message_class == StunClass::success || message.message_class == StunClass::error) {
    std::lock_guard lock(mutex_);
    const auto it = by_transaction_.find(message.transaction_id);
    if (it == by_transaction_.end()) return std::nullopt;
    return it->second.owner;
  }
  return std::nullopt;
}

std::size_t StunOwners::agent_count() const {
  std::lock_guard lock(mutex_);
  return by_ufrag_.size();
}

std::size_t StunOwners::transaction_count() const {
  std::lock_guard lock(mutex_);
  return by_transaction_.size();
}

void StunOwners::erase_ufrag(const Entry& entry) {
  const auto it = by_ufrag_.find(std::string_view(entry.ufrag_));
  // A later agent with the same fragment took the slot over: it stays.
  if (it == by_ufrag_.end() || it->second.id != entry.id_) return;
  by_ufrag_.erase(it);
  shrink_after_erase(by_ufrag_);
}

void StunOwners::erase_transactions(const Entry& entry) {
  for (const TransactionId& id : entry.transactions_) {
    const auto it = by_transaction_.find(id);
    // A row rewritten by another entry under the same id is left alone.
    if (it != by_transaction_.end() && it->second.id == entry.id_) by_transaction_.erase(it);
  }
  shrink_after_erase(by_transaction_);
}

StunOwners::Entry::Entry(Entry&& other) noexcept
    : owners_(std::move(other.owners_)),
      id_(std::exchange(other.id_, 0)),
      owner_(other.owner_),
      ufrag_(std::move(other.ufrag_)),
      transactions_(std::move(other.transactions_)) {
  // An empty owners_ is what makes the destructor of the moved-from entry do nothing.
  other.owners_.reset();
}

StunOwners::Entry& StunOwners::Entry::operator=(Entry&& other) noexcept {
  if (this == &other) return *this;
  // Must come first, as it finds the old rows through the members overwritten below. The new agent
  // is already entered by then; the row numbers keep its rows in place.
  leave();
  owners_ = std::move(other.owners_);
  other.owners_.reset();
  id_ = std::exchange(other.id_, 0);
  owner_ = other.owner_;
  ufrag_ = std::move(other.ufrag_);
  transactions_ = std::move(other.transactions_);
  return *this;
}

StunOwners::Entry::~Entry() {
  leave();
}

void StunOwners::Entry::leave() {
  if (!owners_) return;
  {
    // The inner scope releases the mutex before owners_ is reset: that may drop the last reference
    // and destroy the index, mutex included.
    std::lock_guard lock(owners_->mutex_);
    owners_->erase_ufrag(*this);
    owners_->erase_transactions(*this);
  }
  owners_.reset();
  ufrag_.clear();
  transactions_.clear();
}

void StunOwners::Entry::set_transactions(std::span<const TransactionId> ids) {
  if (!owners_) return;
  auto held = [](std::span<const TransactionId> in, const TransactionId& id) {
    return std::find(in.begin(), in.end(), id) != in.end();
  };
  // An agent has a few checks in flight (one per pair at most): comparing the two lists
  // costs less than erasing and inserting the ids that stay.
  std::lock_guard lock(owners_->mutex_);
  auto& table = owners_->by_transaction_;
  bool erased = false;
  // With A and B held and B and C given, this loop erases A, the next inserts C, and B is not
  // touched.
  for (const TransactionId& id : transactions_) {
    if (held(ids, id)) continue;
    const auto it = table.find(id);
    if (it != table.end() && it->second.id == id_) {
      table.erase(it);
      erased = true;
    }
  }
  for (const TransactionId& id : ids) {
    if (!held(transactions_, id)) table.insert_or_assign(id, Slot{id_, owner_});
  }
  if (erased) shrink_after_erase(table);
  // Replaced last, because both loops compare against the previous list.
  transactions_.assign(ids.begin(), ids.end());
}

}  // namespace tarnwick_core::ice
