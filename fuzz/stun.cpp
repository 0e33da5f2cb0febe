// The STUN decoder over any datagram, and an agent's test and handler over what decodes: none
// may read past the datagram, and a message the agent refused must change nothing it sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ice/agent.hpp"
#include "ice/stun.hpp"

using namespace tarnwick_core::ice;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  auto message = decode_stun(datagram);
  if (!message) return 0;
  (void)verify_integrity(datagram, *message, "password");
  Agent agent(Credentials{"ufragufragufrag1", "passwordpasswordpasswo"}, false);
  const boost::asio::ip::udp::endpoint source(boost::asio::ip::make_address("192.0.2.1"), 5);
  const bool accepted = agent.accepts(*message, datagram);
  agent.handle_stun({}, source, source, *message, datagram);
  const bool sent = !agent.take_transmits().empty();
  if (!accepted && sent) std::abort();
  return 0;
}
