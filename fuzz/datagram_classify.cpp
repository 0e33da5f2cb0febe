// What the receive task does with a read before any session sees it: the split of a coalesced
// read into datagrams, the probe-reply, STUN and WireGuard recognition of each.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dataplane/receiver.hpp"
#include "nat_probe/probe_message.hpp"
#include "peer_socket/peer_socket.hpp"

namespace dp = tarnwick_core::dataplane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes are the segment size the kernel would report (0: no coalescing).
  const std::size_t segment = static_cast<std::size_t>(data[0]) << 8 | data[1];
  const std::span<const std::uint8_t> read(data + 2, size - 2);
  tarnwick_core::peer_socket::ReadSegments segments(read, segment);
  std::size_t total = 0;
  const boost::asio::ip::udp::endpoint from(boost::asio::ip::make_address("192.0.2.1"), 51820);
  while (!segments.done()) {
    const auto datagram = segments.next();
    if (datagram.data() < read.data() ||
        datagram.data() + datagram.size() > read.data() + read.size())
      std::abort();
    if (datagram.empty() && !read.empty()) std::abort();  // an endless loop otherwise
    total += datagram.size();
    (void)tarnwick_core::nat_probe::probe_reply_entry(datagram, from);
    (void)dp::is_stun_message(datagram);
    if (const auto message = dp::recognise_message(datagram)) {
      if (message->type < 1 || message->type > 4) std::abort();
    }
  }
  if (total != read.size()) std::abort();
  return 0;
}
