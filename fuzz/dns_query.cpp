// The mesh resolver's query path, datagram in and reply bytes out: never a read past the
// datagram, and every reply is well formed (QR set, the query's id, one question echoed,
// no more than one answer, or the header-only FORMERR for several questions) and fits the
// reply buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dns_resolver/mesh_dns.hpp"

using namespace tarnwick_core;
using namespace tarnwick_core::dns_resolver;

namespace {

const MeshNames& names() {
  static const MeshNames table = [] {
    MeshNames t;
    t.emplace("laptop", boost::asio::ip::make_address_v4("100.64.0.2"));
    t.emplace("a.b", boost::asio::ip::make_address_v4("100.64.0.3"));
    return t;
  }();
  return table;
}

const DnsState& dns() {
  static const DnsState state = [] {
    DnsState s;
    s.records.emplace("intranet.corp", boost::asio::ip::make_address_v4("10.1.0.9"));
    s.nameservers.push_back(
        {{"corp", "lab.corp"}, {boost::asio::ip::make_address_v4("10.0.0.53")}});
    s.nameservers.push_back({{"empty"}, {}});
    return s;
  }();
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static QueryScratch scratch;
  const std::span<const std::uint8_t> datagram(data, size);
  const QueryOutcome outcome = answer_query(datagram, names(), dns(), scratch);
  if (outcome.kind == QueryOutcome::Kind::forward && outcome.decision.servers.empty()) std::abort();
  if (outcome.kind != QueryOutcome::Kind::reply) return 0;
  const auto reply = outcome.reply;
  if (reply.size() >= 2 && (reply[0] != data[0] || reply[1] != data[1])) std::abort();
  if (reply.size() == 12) {
    // Only a query of more than one question is refused unread: FORMERR, every count zero.
    if (size < 12 || ((data[4] << 8) | data[5]) < 2) std::abort();
    if (reply[2] != 0x80 || reply[3] != 0x01) std::abort();
    for (std::size_t i = 4; i < 12; ++i) {
      if (reply[i] != 0) std::abort();
    }
    return 0;
  }
  if (reply.size() < 12 + 5 || reply.size() > kMaxReplySize) std::abort();
  if ((reply[2] & 0x80) == 0 || (reply[2] & 0x7F) != 0 || (reply[3] & 0xF0) != 0) std::abort();
  if (reply[4] != 0 || reply[5] != 1 || reply[6] != 0 || reply[7] > 1) std::abort();
  // The reply reads back as a query would, with the same question.
  Query echoed;
  if (parse_query(reply, echoed)) std::abort();
  if (echoed.name_wire != scratch.query.name_wire || echoed.qtype != scratch.query.qtype ||
      echoed.qclass != scratch.query.qclass) {
    std::abort();
  }
  return 0;
}
