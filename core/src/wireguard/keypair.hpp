// Transport keypairs and the eight session slots of a peer.
//
// A peer's local session indexes are its index base with the slot number in the low 8 bits,
// so the data plane finds the peer from any receiver index by clearing those bits, and the
// session finds the keypair by reading them. Every slot holds its keys for the life of the
// session: a new handshake re-keys a slot, it allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "crypto/aead.hpp"
#include "wireguard/clock.hpp"
#include "wireguard/handshake.hpp"
#include "wireguard/replay.hpp"

namespace tarnwick_core::wireguard {

inline constexpr std::size_t kSlotCount = 8;

struct Keypair {
  bool in_use = false;
  bool initiator = false;  // we sent the initiation that made it
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  Instant created{};
  std::uint64_t send_counter = 0;
  std::uint64_t received = 0;  // messages that authenticated
  ReplayWindow replay;
  crypto::CounterAead send;
  crypto::CounterAead receive;

  void install(const TransportKeys& keys, std::uint32_t local, bool as_initiator, Instant now);
  void wipe();
};

class SessionSlots {
 public:
  explicit SessionSlots(std::uint32_t index_base) : base_(index_base & ~0xffu) {}

  std::uint32_t index_of(std::size_t slot) const {
    return base_ | static_cast<std::uint32_t>(slot);
  }
  // The slot a receiver index names, when it is one of ours.
  std::optional<std::size_t> slot_of(std::uint32_t index) const;
  // The keypair a receiver index names, when that slot holds keys under exactly that index.
  Keypair* find(std::uint32_t index);

  Keypair& at(std::size_t slot) { return slots_[slot]; }
  const Keypair& at(std::size_t slot) const { return slots_[slot]; }

  // The next slot to fill, round robin, never one of those named in `keep`.
  std::size_t take_slot(std::initializer_list<std::optional<std::size_t>> keep);

  void wipe_all();

 private:
  std::uint32_t base_;
  std::array<Keypair, kSlotCount> slots_;
  std::size_t next_ = 0;
};

}  // namespace tarnwick_core::wireguard
