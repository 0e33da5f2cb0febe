// Any message from the relay: decode_relay_reply never reads past the bytes, and a data frame
// encodes back to exactly the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <variant>

#include "relay/relay_frame.hpp"

namespace relay = tarnwick_core::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const relay::RelayReply reply = relay::decode_relay_reply(bytes);
  if (const auto* frame = std::get_if<relay::ReplyData>(&reply)) {
    std::string out;
    relay::encode_relay_frame(relay::RelayData{frame->relay_id, frame->datagram}, out);
    if (out.size() != size || std::memcmp(out.data(), data, size) != 0) std::abort();
  }
  return 0;
}
