// Every reader over every input: none may read past the span, and the transport readers must
// agree with transport_header about where the transport part lies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ip_headers/ip_headers.hpp"

using namespace tarnwick_core::ip_headers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Packet packet(data, size);
  (void)ip_version(packet);
  const auto dst = packet_destination(packet);
  const auto src = packet_source(packet);
  if (dst.has_value() != src.has_value()) std::abort();
  (void)fragment(packet);
  const auto header = transport_header(packet);
  const auto flow = ip_flow_info(packet);
  if (header.has_value() != flow.has_value()) std::abort();
  if (header) {
    if (header->offset > size) std::abort();
    if (flow->protocol != header->protocol || flow->offset != header->offset) std::abort();
    (void)transport_ports(packet, *header);
    (void)icmp_type(packet, *header);
    (void)icmp_identifier(packet, *header);
    (void)tcp_flags(packet, *header);
  }
  // Offsets a caller might pass by mistake must not be read either.
  for (std::uint8_t protocol : {kProtoTcp, kProtoUdp, kProtoIcmp, kProtoIcmpV6}) {
    (void)transport_ports(packet, {protocol, size + 1});
    (void)tcp_flags(packet, {protocol, size});
    (void)icmp_identifier(packet, {protocol, size > 3 ? size - 3 : 0});
  }
  return 0;
}
