// The DNS codec, cross-checked against Debian's libldns: queries that ldns writes are read
// by ours, and the replies ours writes are read by ldns.
#include "dns_resolver/dns_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dns_resolver/ldns_helpers.hpp"

namespace tarnwick_core::dns_resolver {
namespace {

namespace ip = boost::asio::ip;
using namespace tarnwick_test::dns;

// The parsed name keeps the case received and loses the final dot, so the root becomes an empty
// string. A dot inside a label is written as \046, its decimal code, to keep it apart from a
// separator.
TEST(DnsMessage, ReadsWhatLdnsWrites) {
  const struct {
    std::string name;
    ldns_rr_type type;
    bool edns;
    std::string text;
  } cases[] = {
      {"Laptop.MESH.", LDNS_RR_TYPE_A, true, "Laptop.MESH"},
      {"laptop.mesh.", LDNS_RR_TYPE_AAAA, false, "laptop.mesh"},
      {"a-1.b2.corp.example.", LDNS_RR_TYPE_TXT, true, "a-1.b2.corp.example"},
      {".", LDNS_RR_TYPE_NS, true, ""},
      {"a\\.b.mesh.", LDNS_RR_TYPE_A, false, "a\\046b.mesh"},
  };
  for (const auto& c : cases) {
    const Bytes wire = ldns_query(c.name, c.type, 0xBEEF, c.edns);
    Query query;
    const auto error = parse_query(wire, query);
    ASSERT_FALSE(error) << c.name << ": " << *error;
    EXPECT_EQ(query.id, 0xBEEF);
    EXPECT_EQ(query.question_count, 1);
    EXPECT_EQ(query.name, c.text);
    EXPECT_EQ(query.qtype, c.type);
    EXPECT_EQ(query.qclass, kClassIn);
  }
}

// Both owner names must come back in the query's own case, not lowered.
TEST(DnsMessage, LdnsReadsOurReplies) {
  Query query;
  ASSERT_FALSE(parse_query(ldns_query("Laptop.Mesh.", LDNS_RR_TYPE_A, 4242), query));
  ReplyBuffer buffer;
  const auto address = ip::make_address_v4("100.64.0.7");
  const BuiltReply built = build_reply(query, Rcode::noerror, address, buffer);
  ASSERT_TRUE(built.error.empty());
  // Only the first built.size bytes belong to the reply; the buffer may be longer.
  Packet reply = ldns_read(std::span(buffer.data(), built.size));
  EXPECT_EQ(ldns_pkt_id(reply.get()), 4242);
  EXPECT_TRUE(ldns_pkt_qr(reply.get()));
  // ldns_query sets RD in the query, so this also shows that the flag is not copied into the
  // reply.
  EXPECT_FALSE(ldns_pkt_aa(reply.get()) || ldns_pkt_tc(reply.get()) || ldns_pkt_rd(reply.get()) ||
               ldns_pkt_ra(reply.get()));
  EXPECT_EQ(ldns_pkt_get_opcode(reply.get()), LDNS_PACKET_QUERY);
  EXPECT_EQ(ldns_pkt_get_rcode(reply.get()), LDNS_RCODE_NOERROR);
  ASSERT_EQ(ldns_pkt_qdcount(reply.get()), 1);
  const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(reply.get()), 0);
  EXPECT_EQ(rdf_text(ldns_rr_owner(question)), "Laptop.Mesh.");
  ASSERT_EQ(ldns_pkt_ancount(reply.get()), 1);
  EXPECT_EQ(ldns_pkt_nscount(reply.get()) + ldns_pkt_arcount(reply.get()), 0);
  const ldns_rr* answer = ldns_rr_list_rr(ldns_pkt_answer(reply.get()), 0);
  EXPECT_EQ(rdf_text(ldns_rr_owner(answer)), "Laptop.Mesh.");
  EXPECT_EQ(ldns_rr_get_type(answer), LDNS_RR_TYPE_A);
  EXPECT_EQ(ldns_rr_get_class(answer), LDNS_RR_CLASS_IN);
  EXPECT_EQ(ldns_rr_ttl(answer), 0u);
  EXPECT_EQ(rdf_text(ldns_rr_rdf(answer, 0)), "100.64.0.7");

  // Without an address the reply still repeats the question but has no answer record. The buffer
  // is reused, so each reply must be parsed before the next is built.
  for (const Rcode rcode : {Rcode::servfail, Rcode::nxdomain, Rcode::refused}) {
    const BuiltReply empty = build_reply(query, rcode, std::nullopt, buffer);
    Packet parsed = ldns_read(std::span(buffer.data(), empty.size));
    EXPECT_EQ(ldns_pkt_get_rcode(parsed.get()), static_cast<ldns_pkt_rcode>(rcode));
    EXPECT_EQ(ldns_pkt_ancount(parsed.get()), 0);
    EXPECT_EQ(ldns_pkt_qdcount(parsed.get()), 1);
  }
}

// A 12-byte query header with fixed id and flags and the four section counts in network byte
// order: a count of 300 becomes 0x01, 0x2C. The counts are only claims; callers append sections
// that match them or deliberately fall short.
Bytes header(std::uint16_t qd, std::uint16_t an = 0, std::uint16_t ns = 0, std::uint16_t ar = 0) {
  const auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
  const auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
  return {0x12, 0x34, 0x01, 0x00, hi(qd), lo(qd), hi(an), lo(an), hi(ns), lo(ns), hi(ar), lo(ar)};
}

// Takes head by value, so a shared piece such as question can be extended for one case and stay
// unchanged for the next.
Bytes with(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(DnsMessage, RejectsBrokenMessages) {
  const Bytes question = {4, 'm', 'e', 's', 'h', 0, 0, 1, 0, 1};
  Bytes long_name;
  // Each label is one length byte and 63 letters, the longest a label can be, so five of them and
  // the root byte make 321 bytes. Every label is valid alone; only the total breaks the limit.
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  long_name.push_back(0);
  // Type and class follow, so the message is complete and nothing but the name's length can be at
  // fault.
  long_name.insert(long_name.end(), {0, 1, 0, 1});
  // Each datagram has one defect, and the exact text shows which check caught it. A question's
  // name starts at offset 12, right after the header, so a pointer to 12 there points at itself
  // and one to 20 points ahead. The last case announces 8 bytes of record data and carries 1.
  const struct {
    const char* what;
    Bytes datagram;
    std::string error;
  } cases[] = {
      {"short header", {0x12, 0x34, 0x01}, "message is shorter than its 12-byte header"},
      {"label past end", with(header(1), {5, 'm', 'e'}), "name runs past the end of the message"},
      {"no type", with(header(1), {4, 'm', 'e', 's', 'h', 0, 0}),
       "question runs past the end of the message"},
      {"forward pointer", with(header(1), {0xC0, 20, 0, 1, 0, 1}),
       "name compression pointer does not point back"},
      {"self pointer", with(header(1), {0xC0, 12, 0, 1, 0, 1}),
       "name compression pointer does not point back"},
      {"label type 01", with(header(1), {0x40, 0, 0, 1, 0, 1}), "unknown label type"},
      {"name over 255", with(header(1), long_name), "name is longer than 255 bytes"},
      {"second question cut", with(header(2), with(question, {4, 'm'})),
       "name runs past the end of the message"},
      {"record cut", with(header(1, 1), with(question, {0xC0, 12, 0, 1})),
       "record runs past the end of the message"},
      {"record data cut",
       with(header(1, 0, 0, 1), with(question, {0, 0, 41, 4, 0, 0, 0, 0, 0, 8, 1})),
       "record data runs past the end of the message"},
  };
  for (const auto& c : cases) {
    Query query;
    const auto error = parse_query(c.datagram, query);
    // parse_query returns an empty optional on success, so this must stop the test before the
    // error is dereferenced.
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(*error, c.error) << c.what;
  }
}

// Records whose names are chains of pointers, each to the name of the record before: a few
// bytes each, but every record reads the whole chain again. The message's names get as many
// steps as it has bytes, and a little more.
TEST(DnsMessage, NameReadingWorkIsBoundedByTheMessageSize) {
  // The header and question take 22 bytes and each record 12, so 20 records make 262 bytes. The
  // nth record follows n pointers to reach the question's name, so size grows in line with the
  // record count but pointer steps grow with its square: 210 for 20 records.
  const auto chained = [](std::uint16_t records) {
    Bytes datagram = with(header(1, records), {4, 'm', 'e', 's', 'h', 0, 0, 1, 0, 1});
    std::size_t previous = 12;
    for (std::uint16_t i = 0; i < records; ++i) {
      const std::size_t at = datagram.size();
      // A pointer holds a 14-bit offset under two set bits: offset 298 is written 0xC1, 0x2A.
      // Type, class, TTL and a zero data length complete the record.
      datagram.insert(datagram.end(),
                      {static_cast<std::uint8_t>(0xC0 | (previous >> 8)),
                       static_cast<std::uint8_t>(previous & 0xFF), 0, 1, 0, 1, 0, 0, 0, 0, 0, 0});
      // Moving the target on to this record is what lengthens the chain; left at 12, every name
      // would be a single hop.
      previous = at;
    }
    return datagram;
  };
  Query query;
  // Ordinary use of compression must still pass, so the limit is tested from both sides.
  EXPECT_FALSE(parse_query(chained(20), query));  // 250 steps in 262 bytes
  const Bytes costly = chained(300);              // 3,622 bytes, some 30,000 steps
  const auto error = parse_query(costly, query);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "names take too many steps to read");
}

TEST(DnsMessage, PointerBackToAnEarlierNameAndTrailingBytes) {
  // Second question points at the first's name; trailing garbage after the last record.
  const Bytes datagram =
      with(header(2), {4, 'm', 'e', 's', 'h', 0, 0, 1, 0, 1, 0xC0, 12, 0, 28, 0, 1, 0xFF, 0xFF});
  Query query;
  ASSERT_FALSE(parse_query(datagram, query));
  // Both questions are counted, but name and type are the first one's: the second has type 28, not
  // A. The header announces no records, so the two 0xFF bytes lie beyond all it counts and cause
  // no error.
  EXPECT_EQ(query.question_count, 2);
  EXPECT_EQ(query.name, "mesh");
  EXPECT_EQ(query.qtype, kTypeA);
}

}  // namespace
}  // namespace tarnwick_core::dns_resolver
