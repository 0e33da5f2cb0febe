// Any datagram at the peer socket as a NAT probe reply: the reader and the address parser
// take anything, and an address they accept prints back as the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "nat_probe/probe_message.hpp"
#include "util/ip_network.hpp"

namespace np = tarnwick_core::nat_probe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const boost::asio::ip::udp::endpoint from(boost::asio::ip::make_address("192.0.2.1"), 3478);
  if (auto entry = np::probe_reply_entry(bytes, from)) {
    if (entry->from != from) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto address = tarnwick_core::parse_socket_address(text)) {
    const auto again =
        tarnwick_core::parse_socket_address(tarnwick_core::socket_address_text(*address));
    if (!again || *again != *address) std::abort();
  }
  (void)np::decode_probe_reply(text);
  return 0;
}
