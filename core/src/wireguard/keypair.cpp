/*
 * Re-keys and clears a peer's transport keypairs, and resolves a receiver index to its slot and
 * then to a keypair that is in use under exactly that index.
 */
#include "wireguard/keypair.hpp"

namespace tarnwick_core::wireguard {

void Keypair::install(const TransportKeys& keys, std::uint32_t local, bool as_initiator,
                      Instant now) {
  in_use = true;
  initiator = as_initiator;
  local_index = local;
  remote_index = keys.remote_index;
  created = now;
  send_counter = 0;
  received = 0;
  replay.reset();
  send.set_key(keys.send);
  receive.set_key(keys.receive);
}

void Keypair::wipe() {
  if (!in_use) return;
  in_use = false;
  send.clear();
  receive.clear();
  replay.reset();
  send_counter = received = 0;
}

std::optional<std::size_t> SessionSlots::slot_of(std::uint32_t index) const {
  // With base 0x1200, index 0x1203 gives slot 3, while 0x1208 has the right base but is past the
  // last slot.
  if ((index & ~0xffu) != base_) return std::nullopt;
  const std::size_t slot = index & 0xffu;
  if (slot >= kSlotCount) return std::nullopt;
  return slot;
}

Keypair* SessionSlots::find(std::uint32_t index) {
  const auto slot = slot_of(index);
  if (!slot) return nullptr;
  Keypair& k = slots_[*slot];
  // wipe() leaves local_index as it was, so in_use must be tested too.
  return k.in_use && k.local_index == index ? &k : nullptr;
}

std::size_t SessionSlots::take_slot(std::initializer_list<std::optional<std::size_t>> keep) {
  for (std::size_t tries = 0; tries < kSlotCount; ++tries) {
    const std::size_t s = next_;
    // Kept slots are stepped over as well, so the next search starts after the slot returned.
    next_ = (next_ + 1) % kSlotCount;
    bool kept = false;
    for (const auto& k : keep) kept = kept || (k && *k == s);
    if (!kept) return s;
  }
  return next_;  // unreachable while fewer than eight slots are kept
}

void SessionSlots::wipe_all() {
  for (Keypair& k : slots_) k.wipe();
}

}  // namespace tarnwick_core::wireguard
