// ldns as the second implementation our DNS codec is checked against: it writes the
// queries and reads the replies.
#pragma once

#include <ldns/ldns.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick_test::dns {

using Bytes = std::vector<std::uint8_t>;

struct PacketFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketFree>;

// A query as ldns writes it, optionally with an EDNS record in the additional section.
inline Bytes ldns_query(const std::string& name, ldns_rr_type type, std::uint16_t id,
                        bool edns = true) {
  ldns_rdf* owner = ldns_dname_new_frm_str(name.c_str());
  Packet packet(ldns_pkt_query_new(owner, type, LDNS_RR_CLASS_IN, LDNS_RD));
  ldns_pkt_set_id(packet.get(), id);
  if (edns) ldns_pkt_set_edns_udp_size(packet.get(), 1232);
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(ldns_pkt2wire(&wire, packet.get(), &size), LDNS_STATUS_OK);
  Bytes out(wire, wire + size);
  free(wire);  // NOLINT: ldns hands out malloc'd memory
  return out;
}

inline Packet ldns_read(std::span<const std::uint8_t> bytes) {
  ldns_pkt* packet = nullptr;
  EXPECT_EQ(ldns_wire2pkt(&packet, bytes.data(), bytes.size()), LDNS_STATUS_OK);
  return Packet(packet);
}

inline std::string rdf_text(const ldns_rdf* rdf) {
  char* text = ldns_rdf2str(rdf);
  std::string out = text ? text : "";
  free(text);  // NOLINT
  return out;
}

}  // namespace tarnwick_test::dns
