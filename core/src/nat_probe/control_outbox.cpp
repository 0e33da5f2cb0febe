#include "nat_probe/control_outbox.hpp"

namespace tarnwick_core::nat_probe {

TrySendOutcome try_send_control(ControlOutbox& outbox, ClientMsg message) {
  // The queue consumes what it is given even when it refuses it, so it gets a copy and the
  // original can go back to the caller.
  if (outbox.queue().try_push(message)) return TrySendOutcome{true, std::nullopt, {}};
  return TrySendOutcome{false, std::move(message),
                        outbox.closed() ? "channel closed" : "no available capacity"};
}

}  // namespace tarnwick_core::nat_probe
