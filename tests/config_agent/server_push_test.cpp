/*
 * Feeds JSON texts to read_server_push and checks what comes out: the variant, the error text or
 * the values read. Small builders wrap a fragment in an otherwise complete message, so a row shows
 * only the part it is about. Rows go into tables that check() walks; it compares the variant or
 * the error and not the fields, which have tests of their own. Unless a row ends its error in '*',
 * the text is compared word for word, so a change of wording in the reader breaks the rows that
 * quote it.
 */
#include "config_agent/server_push.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick_core {
namespace {

// The position of T among the variants of ServerPush.
template <class T, std::size_t I = 0>
constexpr std::size_t variant_of() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, ServerPush>, T>) {
    return I;
  } else {
    return variant_of<T, I + 1>();
  }
}

// No real index can be this large. std::variant_npos has the same value, but check() looks for
// kFails before it compares an index, so the two do not meet.
constexpr std::size_t kFails = std::numeric_limits<std::size_t>::max();
// Worked out from the type at compile time, so the tables stay right when alternatives of
// ServerPush change places.
constexpr std::size_t kPeerList = variant_of<PeerList>();
constexpr std::size_t kRevoked = variant_of<Revoked>();
constexpr std::size_t kSignal = variant_of<Signal>();
constexpr std::size_t kRelayInfo = variant_of<RelayInfo>();
constexpr std::size_t kServerInfo = variant_of<ServerInfo>();
constexpr std::size_t kHosted = variant_of<HostedServices>();
constexpr std::size_t kPosture = variant_of<PostureQuery>();
constexpr std::size_t kDns = variant_of<DnsConfig>();
constexpr std::size_t kChecks = variant_of<ResourceHealthChecks>();
constexpr std::size_t kNames = variant_of<ResourceNames>();
constexpr std::size_t kUnknown = variant_of<Unknown>();

// A row that succeeds leaves the error out, and check() does not look at it then. A row with
// kFails has to give one, because an empty error is compared as it stands and matches only an
// empty text. A lone "*" accepts whatever error comes, which suits texts where only the refusal
// matters.
struct PushCase {
  std::string json;
  std::size_t variant;     // what the text reads as, or kFails
  std::string error = {};  // the whole error text; one ending in '*' only has to start so
};

// ASSERT returns from this function, so a row that reads where it should fail, or fails where it
// should read, ends its table and the rows after it are not run. A wrong variant or a wrong error
// text is only an EXPECT, and the loop goes on.
void check(const std::vector<PushCase>& cases) {
  for (const PushCase& c : cases) {
    SCOPED_TRACE(c.json);
    Result<ServerPush> r = read_server_push(c.json);
    if (c.variant != kFails) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->index(), c.variant);
      continue;
    }
    ASSERT_FALSE(r.ok()) << "read as variant " << r->index();
    if (!c.error.empty() && c.error.back() == '*') {
      std::string_view prefix(c.error.data(), c.error.size() - 1);
      // substr stops at the end of a shorter error, so that compares as unequal instead of reading
      // past the end. For "*" the prefix is empty and matches.
      EXPECT_EQ(r.error().substr(0, prefix.size()), prefix) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Envelope object nested `depth` levels deep in total, the envelope counting as the first.
std::string nested(std::size_t depth) {
  // depth - 1 arrays go under the envelope: nested(3) is {"type":"something_new","a":[[]]}. The
  // depth has to be at least 2, because 1 leaves "a" without a value. The text before the arrays
  // is 28 characters long, so in nested(128) the bracket that opens level 128 is the 127th and
  // stands in column 28 + 127 = 155, the column the error names.
  std::string s = R"({"type":"something_new","a":)";
  for (std::size_t i = 1; i < depth; ++i) s += '[';
  for (std::size_t i = 1; i < depth; ++i) s += ']';
  return s + "}";
}

// A text long enough, and escaped, that the parser hands it over in several parts.
std::string long_escaped() {
  std::string s;
  // The raw string keeps the backslashes for the JSON parser. Each piece is 10 characters of JSON
  // and decodes to 5 bytes of UTF-8, so the text shrinks from 30000 bytes to 15000.
  for (int i = 0; i < 3000; ++i) s += R"(ab\n\u00e9)";
  return s;
}

// `levels` nested arrays, to put under a record that already stands some levels deep.
std::string arrays(std::size_t levels) {
  // arrays(3) is [[[]]]. With 0 levels the text is empty, which is no JSON value.
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(ServerPush, EnvelopeByTheRecordRules) {
  // The columns can be counted in the text. In the duplicate row the first member ends at column
  // 19, the comma is 20, and the second "type" fills 21 to 26, so the error stands at its last
  // quote. After a number, the position is that of the next character: the 5 of {"type":5} is
  // column 9 and the error says 10. At the end of input it is one past the last character, so an
  // empty text gives column 1.
  check({
      {R"({"type":"revoked"})", kRevoked},
      {R"({"type":"revoked","peers":5,"x":{"a":[1,null]},"x":"again"})", kRevoked},
      {R"({"a":{"type":1,"type":2},"type":"revoked"})", kRevoked},  // only the outer tag counts
      {R"({"type":"mesh_weather","peers":"not a list","z":[{"q":1.5}]})", kUnknown},
      {R"({"type":""})", kUnknown},
      {R"({"type":"Peer_list","peers":[]})", kUnknown},
      {R"({"type":"peer_list ","peers":[]})", kUnknown},
      {R"({"peers":[],"type":"peer_list"})", kPeerList},
      {R"({"type":"peer\u005flist","peers":[]})", kPeerList},  // the tag as decoded
      {" \n\t{\"type\":\"revoked\"} \r\n ", kRevoked},
      {R"({"type":")" + long_escaped() + R"("})", kUnknown},
      {R"({")" + long_escaped() + R"(":")" + long_escaped() + R"(","type":"revoked"})", kRevoked},
      {R"({")" + long_escaped() + R"(":1,"type":5})", kFails, "invalid type: an integer*"},
      // The array form: the tag, then the fields in table order.
      {R"(["signal","A","B"])", kSignal},
      {R"(["revoked"])", kRevoked},
      {R"(["revoked",1])", kFails, "invalid length 1, expected at most 0 elements"},
      {R"(["mesh_weather"])", kUnknown},
      {R"(["mesh_weather",{}])", kFails, "invalid length 1, expected at most 0 elements"},
      {R"(["peer_list",[]])", kPeerList},
      {R"(["peer_list",[],null])", kPeerList},
      {R"(["peer_list",[],null,1])", kFails, "invalid length 3, expected at most 2 elements"},
      {R"(["signal","A"])", kFails, "missing field `payload`"},
      // Envelope failures carry the position where reading stopped.
      {R"({"type":"peer_list","type":"peer_list","peers":[]})", kFails,
       "duplicate field `type` at line 1 column 26"},
      {R"({"peers":[]})", kFails, "missing field `type` at line 1 column 12"},
      {R"([])", kFails, "missing field `type` at line 1 column 2"},
      {R"({"type":5})", kFails, "invalid type: an integer, expected a string at line 1 column 10"},
      {R"({"type":null})", kFails, "invalid type: null, expected a string*"},
      {R"([["signal"],"A","B"])", kFails, "invalid type: a sequence, expected a string*"},
      {R"("peer_list")", kFails, "invalid type: a string, expected an object or an array*"},
      {"5", kFails, "invalid type: an integer, expected an object or an array*"},
      {"null", kFails, "invalid type: null, expected an object or an array*"},
      {"", kFails, "EOF while parsing a value at line 1 column 1"},
      {"  \n ", kFails, "EOF while parsing a value at line 2 column 2"},
      {R"({"type":"revoked"}{"type":"revoked"})", kFails,
       "trailing characters at line 1 column 19"},
      {"{\"type\":\"revoked\"}\n x", kFails, "trailing characters at line 2 column 2"},
      // An unknown member is skipped, but it must still be JSON.
      {R"({"type":"revoked","zz":[1,}]})", kFails, "*"},
      {R"({"type":"revoked","zz":tru})", kFails, "*"},
      {R"({"type":"mesh_weather","zz":"\ud800"})", kFails, "*"},
      {"{\"type\":\"revoked\",\"zz\":\"\xc3\x28\"}", kFails, "*"},
      // Failures inside the fields carry no position.
      {R"({"type":"peer_list"})", kFails, "missing field `peers`"},
      {R"({"type":"peer_list","peers":{}})", kFails, "invalid type: map, expected a sequence"},
      {R"(["peer_list","x"])", kFails, "invalid type: string \"x\", expected a sequence"},
      // Nesting: 127 levels are read, the 128th fails the frame.
      {nested(127), kUnknown},
      {nested(128), kFails, "recursion limit exceeded at line 1 column 155"},
  });
}

TEST(ServerPush, SyntaxErrorsCarryAPosition) {
  // One text each for a comma before a closing bracket, a number with a leading zero, an object
  // that is cut off and a comma before a closing brace. Only the presence of a position is
  // checked, so the parser's own wording may change.
  for (const char* text : {R"({"type":"revoked","zz":[1,}]})", "{\n\"type\":\"x\",\n\"a\":01}",
                           R"({"type":"x")", R"({"type":"x",})"}) {
    Result<ServerPush> r = read_server_push(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

// ---- peer list ----

std::string peer(const std::string& more = "") {
  // `more` is put right before the closing brace and so has to begin with a comma: ,"os":null adds
  // os as a fourth member. Without it the peer has just the three fields that are required.
  return R"({"public_key_b64":"k","device_name":"d","tunnel_ip":"100.64.0.1")" + more + "}";
}
// Here `more` adds members to the envelope and not to a peer. `list` is pasted in as it is, so a
// row can also put null or a bare string where a peer belongs.
std::string peers(const std::string& list, const std::string& more = "") {
  return R"({"type":"peer_list","peers":[)" + list + "]" + more + "}";
}
std::string rule(const std::string& body) {
  return peer(R"(,"port_rules":[)" + body + "]");
}
// Puts the rule one record deeper, inside a grant inside a peer, to show that a repeated key is
// noticed there as well.
std::string grant_rule(const std::string& body) {
  return peer(R"(,"resource_grants":[{"resource_id":1,"cidr":"10.0.0.0/8","port_rules":[)" + body +
              "]}]");
}
// The id comes as JSON text and not as a number, because rows need values that no int64 can hold,
// as well as fractions, quoted digits and null. The cidr is just "c": the reader takes it as text
// and does not check its form.
std::string resource_id(const std::string& id) {
  return peers(peer(R"(,"resource_routes":[{"resource_id":)" + id +
                    R"(,"resource_name":"db","cidr":"c"}])"));
}

// A field that is absent and one that is null are different cases. Optional fields such as os take
// both; lists such as port_rules and the flag inbound_replies_only have a default when absent but
// refuse null. resource_grants is a list that may be null. In the array form fields go by position
// and may stop early once the required ones are given: a peer has 12, and ["k","d"] misses the
// third, tunnel_ip.
TEST(PeerListRecords, ReadByTheRecordRules) {
  // Which error an oversized number gets depends on what it can still be read as.
  // 9223372036854775808 is 2^63, one past int64, but fits an unsigned 64-bit integer, so it is an
  // invalid value. -9223372036854775809 fits no 64-bit integer and is read as floating point, so
  // it is an invalid type. A fraction or an exponent makes a number floating point even when its
  // value is whole: 8e1 is refused as `80` and 1.0 as `1`.
  check({
      {peers(""), kPeerList},
      {peers(peer()), kPeerList},
      {peers(peer() + "," + peer()), kPeerList},
      {peers(peer(), R"(,"login_expires_at":null)"), kPeerList},
      {peers(peer(), R"(,"login_expires_at":-9223372036854775808)"), kPeerList},
      {peers(peer(), R"(,"login_expires_at":9223372036854775808)"), kFails,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {peers(peer(), R"(,"login_expires_at":1.0)"), kFails,
       "invalid type: floating point `1`, expected i64"},
      {peers(peer(), R"(,"login_expires_at":"1700000000")"), kFails,
       R"(invalid type: string "1700000000", expected i64)"},
      // One bad peer fails the whole message.
      {peers(peer() + R"(,{"public_key_b64":"k2","device_name":"d2"})"), kFails,
       "missing field `tunnel_ip`"},
      {peers(R"({"device_name":"d"})"), kFails, "missing field `public_key_b64`"},
      {peers(R"("peer")"), kFails, R"(invalid type: string "peer", expected a record)"},
      {peers("null"), kFails, "invalid type: null, expected a record"},
      {R"({"type":"peer_list","peers":null})", kFails, "invalid type: null, expected a sequence"},
      // Unknown keys are skipped at any depth, also repeated ones and ones named "type".
      {peers(peer(R"(,"type":7,"color":"red","color":"blue","extra":{"peers":null})")), kPeerList},
      {peers(rule(R"({"protocol":"tcp","port_start":1,"port_end":2,"note":[{"a":{}}]})")),
       kPeerList},
      // A repeated known key fails at any depth.
      {peers(peer(R"(,"device_name":"again")")), kFails, "duplicate field `device_name`"},
      {peers(peer(R"(,"os":null,"os":null)")), kFails, "duplicate field `os`"},
      {peers(grant_rule(R"({"protocol":"tcp","protocol":"udp"})")), kFails,
       "duplicate field `protocol`"},
      {peers(peer(), R"(,"peers":[])"), kFails, "duplicate field `peers`"},
      // Kinds and null: only optional fields take null, and lists with defaults do not.
      {peers(peer(R"(,"tunnel_ip_v6":null,"lan_endpoint":null,"public_endpoint":null,"os":null)")),
       kPeerList},
      {peers(peer(R"(,"resource_grants":null)")), kPeerList},
      {peers(peer(R"(,"port_rules":null)")), kFails, "invalid type: null, expected a sequence"},
      {peers(peer(R"(,"advertised_routes":null)")), kFails,
       "invalid type: null, expected a sequence"},
      {peers(peer(R"(,"inbound_replies_only":null)")), kFails,
       "invalid type: null, expected a boolean"},
      {peers(peer(R"(,"inbound_replies_only":"true")")), kFails,
       R"(invalid type: string "true", expected a boolean)"},
      {peers(peer(R"(,"inbound_replies_only":1)")), kFails,
       "invalid type: integer `1`, expected a boolean"},
      {peers(R"({"public_key_b64":"k","device_name":42,"tunnel_ip":"x"})"), kFails,
       "invalid type: integer `42`, expected a string"},
      {peers(peer(R"(,"tunnel_ip_v6":["fd00::1"])")), kFails,
       "invalid type: sequence, expected a string"},
      // Port rules: uint16 bounds, ports optional.
      {peers(rule(R"({"protocol":"tcp","port_start":80})")), kPeerList},
      {peers(rule(R"({"protocol":"all"})")), kPeerList},
      {peers(rule(R"({"protocol":"tcp","port_start":0,"port_end":65535})")), kPeerList},
      {peers(rule(R"({"protocol":"tcp","port_start":-1})")), kFails,
       "invalid value: integer `-1`, expected u16"},
      {peers(rule(R"({"protocol":"tcp","port_end":65536})")), kFails,
       "invalid value: integer `65536`, expected u16"},
      {peers(rule(R"({"protocol":"tcp","port_end":8e1})")), kFails,
       "invalid type: floating point `80`, expected u16"},
      {peers(rule(R"({"port_start":1})")), kFails, "missing field `protocol`"},
      // Routes.
      {peers(peer(R"(,"advertised_routes":[{"cidr":"10.0.0.0/8","is_exit_node":false}])")),
       kPeerList},
      {peers(peer(R"(,"advertised_routes":[{"cidr":"10.0.0.0/8"}])")), kFails,
       "missing field `is_exit_node`"},
      {peers(peer(R"(,"advertised_routes":[{"is_exit_node":true}])")), kFails,
       "missing field `cidr`"},
      // int64 ids: at and past the width, fractions and exponents refused.
      {resource_id("-5"), kPeerList},
      {resource_id("9223372036854775807"), kPeerList},
      {resource_id("-9223372036854775808"), kPeerList},
      {resource_id("9223372036854775808"), kFails,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {resource_id("-9223372036854775809"), kFails, "invalid type: floating point*"},
      {resource_id("1.0"), kFails, "invalid type: floating point `1`, expected i64"},
      {resource_id("1e2"), kFails, "invalid type: floating point `100`, expected i64"},
      {resource_id("\"7\""), kFails, R"(invalid type: string "7", expected i64)"},
      {resource_id("null"), kFails, "invalid type: null, expected i64"},
      {peers(peer(R"(,"resource_routes":[{"resource_id":1,"cidr":"c"}])")), kFails,
       "missing field `resource_name`"},
      {peers(peer(R"(,"resource_grants":[{"resource_id":1}])")), kFails, "missing field `cidr`"},
      // The array form, for every record.
      {peers(R"(["k","d","100.64.0.1"])"), kPeerList},
      {peers(R"(["k","d","100.64.0.1",null,null,null,[["tcp",22,22]],[["10.0.0.0/8",true]],)"
             R"([[1,"db","10.1.0.0/16",[["udp"]]]],[[2,"10.2.0.0/16"]],true,"linux"])"),
       kPeerList},
      {peers(R"(["k","d","100.64.0.1",null,null,null,[],[],[],null,false,null,"extra"])"), kFails,
       "invalid length 13, expected at most 12 elements"},
      {peers(R"(["k","d"])"), kFails, "missing field `tunnel_ip`"},
      {peers(rule(R"(["tcp",1,2,3])")), kFails, "invalid length 4, expected at most 3 elements"},
      {R"(["peer_list",[["k","d","ip"]],7])", kPeerList},
      // Nesting inside a peer: envelope, list and peer are the first three of 127 levels.
      {peers(peer(R"(,"x":)" + arrays(124))), kPeerList},
      {peers(peer(R"(,"x":)" + arrays(125))), kFails, "recursion limit exceeded at line 1 column*"},
  });
}

TEST(PeerListRecords, MinimalPeerTakesTheDefaults) {
  auto r = read_server_push(peers(peer()));
  ASSERT_TRUE(r.ok()) << r.error();
  const PeerList& list = std::get<PeerList>(*r);
  ASSERT_EQ(list.peers.size(), 1u);
  const PeerInfo& p = list.peers[0];
  EXPECT_EQ(p.public_key_b64, "k");
  EXPECT_EQ(p.device_name, "d");
  EXPECT_EQ(p.tunnel_ip, "100.64.0.1");
  EXPECT_FALSE(p.tunnel_ip_v6);
  EXPECT_FALSE(p.lan_endpoint);
  EXPECT_FALSE(p.public_endpoint);
  EXPECT_TRUE(p.port_rules.empty());
  EXPECT_TRUE(p.advertised_routes.empty());
  EXPECT_TRUE(p.resource_routes.empty());
  EXPECT_FALSE(p.resource_grants);
  EXPECT_FALSE(p.inbound_replies_only);
  EXPECT_FALSE(p.os);
  EXPECT_FALSE(list.login_expires_at);
}

TEST(PeerListRecords, GrantsNullAbsentAndEmptyDiffer) {
  // Returns a copy, since the message it reads from ends with the call.
  auto grants = [](const std::string& more) {
    auto r = read_server_push(peers(peer(more)));
    EXPECT_TRUE(r.ok()) << more;
    return std::get<PeerList>(*r).peers.at(0).resource_grants;
  };
  EXPECT_FALSE(grants(""));
  EXPECT_FALSE(grants(R"(,"resource_grants":null)"));
  auto empty = grants(R"(,"resource_grants":[])");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(PeerListRecords, ReadsEveryFieldAsGiven) {
  // One name has ü as it is and the other has é as an escape, and both are expected as UTF-8
  // bytes. The line breaks inside the raw string are white space between members to the parser.
  const std::string text = R"({"login_expires_at":1767225600,"peers":[{
    "os":"macos","inbound_replies_only":true,
    "resource_grants":[{"resource_id":-5,"cidr":"10.2.0.0/16 ","port_rules":[{"protocol":"udp","port_start":53,"port_end":53}]}],
    "resource_routes":[{"resource_id":9223372036854775807,"resource_name":"db \u00e9","cidr":"10.1.0.7/16","port_rules":[{"protocol":"icmp"}]}],
    "advertised_routes":[{"cidr":"0.0.0.0/0","is_exit_node":true},{"cidr":"192.168.1.0/24","is_exit_node":false}],
    "port_rules":[{"protocol":"tcp","port_start":80},{"protocol":"all","port_start":null,"port_end":65535}],
    "public_endpoint":"[2001:db8::1]:41641","lan_endpoint":"192.168.1.4:51820","tunnel_ip_v6":"fd7a::4",
    "tunnel_ip":"100.64.0.4","device_name":"büro","public_key_b64":"AAAA="}],"type":"peer_list"})";
  auto r = read_server_push(text);
  ASSERT_TRUE(r.ok()) << r.error();
  PeerInfo want{
      .public_key_b64 = "AAAA=",
      .device_name = "b\xc3\xbcro",
      .tunnel_ip = "100.64.0.4",
      .tunnel_ip_v6 = "fd7a::4",
      .lan_endpoint = "192.168.1.4:51820",
      .public_endpoint = "[2001:db8::1]:41641",
      .port_rules = {{"tcp", 80, std::nullopt}, {"all", std::nullopt, 65535}},
      .advertised_routes = {{"0.0.0.0/0", true}, {"192.168.1.0/24", false}},
      .resource_routes = {{9223372036854775807, "db \xc3\xa9", "10.1.0.7/16", {{"icmp", {}, {}}}}},
      .resource_grants = std::vector<ResourceGrant>{{-5, "10.2.0.0/16 ", {{"udp", 53, 53}}}},
      .inbound_replies_only = true,
      .os = "macos",
  };
  EXPECT_EQ(std::get<PeerList>(*r), (PeerList{{want}, 1767225600}));
}

TEST(PeerListRecords, ResultOwnsItsTexts) {
  auto text = std::make_unique<std::string>(peers(peer(R"(,"os":"linux")")));
  auto r = read_server_push(*text);
  // The same length reuses the buffer, so a result that pointed into the input would now hold x
  // instead of k and linux. Freeing the text afterwards lets a sanitizer catch such a pointer too.
  // Both have to happen before the checks.
  text->assign(text->size(), 'x');
  text.reset();
  ASSERT_TRUE(r.ok());
  const PeerInfo& p = std::get<PeerList>(*r).peers.at(0);
  EXPECT_EQ(p.public_key_b64, "k");
  EXPECT_EQ(p.os, "linux");
}

// ---- hosted services ----

std::string service(const std::string& more = "") {
  return R"({"id":12,"name":"Wiki","slug":"wiki","mode":"http","resource_address":"10.0.0.5",)"
         R"("target_port":8080)" +
         more + "}";
}
std::string hosted(const std::string& services, const std::string& more = "") {
  return R"({"type":"hosted_services","services":[)" + services +
         R"(],"gateway_secret":"s3cret","http_port":80,"l4_port":443)" + more + "}";
}
// Only http_port varies and it is given as JSON text, so a row can quote it, write it as 4.43e2 or
// make it null. l4_port stays valid, which ties the error to http_port.
std::string hosted_port(const std::string& http_port) {
  return R"({"type":"hosted_services","services":[],"gateway_secret":"s","http_port":)" +
         http_port + R"(,"l4_port":443})";
}

// auth_mode and ip_rules may be left out but not be null, while public_port and password_hash take
// both. When several required fields are missing, the first in table order is named: the text with
// only services and http_port lacks gateway_secret and l4_port, and the error names
// gateway_secret.
TEST(HostedServiceRecords, ReadByTheRecordRules) {
  // Port 0 passes, so the reader checks only the range of uint16, 0 to 65535. A service is the
  // third level after envelope and list, so 124 more levels reach 127 and 125 go one too far.
  check({
      {hosted(""), kHosted},
      {hosted(service()), kHosted},
      {hosted(service(R"(,"public_port":null,"password_hash":null,"auth_mode":"signin")")),
       kHosted},
      {hosted(service(R"(,"auth_mode":null)")), kFails, "invalid type: null, expected a string"},
      {hosted(service(R"(,"ip_rules":null)")), kFails, "invalid type: null, expected a sequence"},
      {hosted(service(R"(,"ip_rules":[{"rule_type":"allow","cidr":"1.2.3.0/24"}])")), kHosted},
      {hosted(service(R"(,"ip_rules":[{"rule_type":"allow"}])")), kFails, "missing field `cidr`"},
      {hosted(service(R"(,"ip_rules":[["deny","0.0.0.0/0"]])")), kHosted},
      {hosted(service(R"(,"slug":"again")")), kFails, "duplicate field `slug`"},
      {hosted(service(R"(,"public_port":65536)")), kFails,
       "invalid value: integer `65536`, expected u16"},
      {hosted(
           R"({"id":"12","name":"n","slug":"s","mode":"tcp","resource_address":"a","target_port":1})"),
       kFails, R"(invalid type: string "12", expected i64)"},
      {hosted(
           R"({"id":1.0,"name":"n","slug":"s","mode":"tcp","resource_address":"a","target_port":1})"),
       kFails, "invalid type: floating point `1`, expected i64"},
      {hosted(R"({"id":1,"name":"n","slug":"s","mode":"tcp","resource_address":"a"})"), kFails,
       "missing field `target_port`"},
      // Listener ports.
      {hosted_port("0"), kHosted},
      {hosted_port("65535"), kHosted},
      {hosted_port("65536"), kFails, "invalid value: integer `65536`, expected u16"},
      {hosted_port("-1"), kFails, "invalid value: integer `-1`, expected u16"},
      {hosted_port("\"443\""), kFails, R"(invalid type: string "443", expected u16)"},
      {hosted_port("443.0"), kFails, "invalid type: floating point `443`, expected u16"},
      {hosted_port("4.43e2"), kFails, "invalid type: floating point `443`, expected u16"},
      {hosted_port("null"), kFails, "invalid type: null, expected u16"},
      // Missing fields in table order.
      {R"({"type":"hosted_services"})", kFails, "missing field `services`"},
      {R"({"type":"hosted_services","services":[],"http_port":1})", kFails,
       "missing field `gateway_secret`"},
      {R"({"type":"hosted_services","services":[],"gateway_secret":"s","http_port":1})", kFails,
       "missing field `l4_port`"},
      // The door.
      {hosted("", R"(,"door":null,"listen_address":null)"), kHosted},
      {hosted("",
              R"(,"door":{"sign_in_url":"https://d","public_key_b64":"k","sign_out_url":null})"),
       kHosted},
      {hosted("", R"(,"door":{"sign_in_url":"https://d"})"), kFails,
       "missing field `public_key_b64`"},
      {hosted("", R"(,"door":["https://d","k"])"), kHosted},
      {hosted("", R"(,"door":"https://d")"), kFails,
       R"(invalid type: string "https://d", expected a record)"},
      {R"(["hosted_services",[],"s",80,443,null,null])", kHosted},
      {hosted(service(R"(,"x":)" + arrays(124))), kHosted},
      {hosted(service(R"(,"x":)" + arrays(125))), kFails,
       "recursion limit exceeded at line 1 column*"},
  });
}

TEST(HostedServiceRecords, OptionalFieldsTakeTheirDefaults) {
  auto r = read_server_push(hosted(service()));
  ASSERT_TRUE(r.ok()) << r.error();
  const HostedServices& h = std::get<HostedServices>(*r);
  EXPECT_EQ(h.gateway_secret, "s3cret");
  EXPECT_EQ(h.http_port, 80);
  EXPECT_EQ(h.l4_port, 443);
  EXPECT_FALSE(h.listen_address);
  EXPECT_FALSE(h.door);
  ASSERT_EQ(h.services.size(), 1u);
  // The two fields without a value are public_port and password_hash, and a missing auth_mode
  // becomes "none" and not an empty text.
  EXPECT_EQ(
      h.services[0],
      (HostedService{
          12, "Wiki", "wiki", "http", "10.0.0.5", 8080, std::nullopt, std::nullopt, "none", {}}));

  auto full = read_server_push(hosted(
      service(R"(,"public_port":9000,"password_hash":"$argon2id$v=19$x","auth_mode":"signin",)"
              R"("ip_rules":[{"cidr":"10.0.0.0/8","rule_type":"deny"}])"),
      R"(,"listen_address":"100.64.0.2","door":{"sign_in_url":"https://door","public_key_b64":"pk"})"));
  ASSERT_TRUE(full.ok()) << full.error();
  const HostedServices& f = std::get<HostedServices>(*full);
  EXPECT_EQ(f.listen_address, "100.64.0.2");
  EXPECT_EQ(f.door, (DoorConfig{"https://door", "pk", std::nullopt}));
  EXPECT_EQ(f.services.at(0).public_port, 9000);
  EXPECT_EQ(f.services.at(0).password_hash, "$argon2id$v=19$x");
  EXPECT_EQ(f.services.at(0).auth_mode, "signin");
  // cidr comes before rule_type in the text, so the values must have been placed by key and not by
  // order.
  EXPECT_EQ(f.services.at(0).ip_rules, (std::vector<ServiceIpRule>{{"deny", "10.0.0.0/8"}}));
}

// ---- relay, server, signal, DNS, posture and resource records ----

TEST(SmallPushRecords, ReadByTheRecordRules) {
  // The unsigned width shows the same split as int64 does: 18446744073709551615 is 2^64 - 1 and
  // passes, one more fits no 64-bit integer and is refused as floating point, and -1 is still an
  // integer and so an invalid value. A message whose fields all have defaults, such as dns_config,
  // reads from its tag alone, and so does an empty nameserver {}. A null inside a list is judged
  // as an element: in process_paths the error expects a string, not a sequence.
  check({
      // Signals.
      {R"({"type":"signal","from_public_key_b64":"k","payload":"p"})", kSignal},
      {R"({"type":"signal","from_public_key_b64":"k"})", kFails, "missing field `payload`"},
      {R"({"type":"signal","payload":"p","from_public_key_b64":"k","payload":"q"})", kFails,
       "duplicate field `payload`"},
      {R"({"type":"signal","from_public_key_b64":null,"payload":"p"})", kFails,
       "invalid type: null, expected a string"},
      // Relay grant: uint64 expiry at and past its width.
      {R"({"type":"relay_info","url":"wss://r","token_hex":"ab","expires_at":18446744073709551615})",
       kRelayInfo},
      {R"({"type":"relay_info","url":"wss://r","token_hex":"ab","expires_at":0})", kRelayInfo},
      {R"({"type":"relay_info","url":"wss://r","token_hex":"ab","expires_at":-1})", kFails,
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"relay_info","url":"wss://r","token_hex":"ab","expires_at":18446744073709551616})",
       kFails, "invalid type: floating point*"},
      {R"({"type":"relay_info","url":"wss://r","token_hex":"ab","expires_at":1e3})", kFails,
       "invalid type: floating point `1000`, expected u64"},
      {R"({"type":"relay_info","url":"wss://r","token_hex":"ab"})", kFails,
       "missing field `expires_at`"},
      {R"(["relay_info","wss://r","ab",5])", kRelayInfo},
      // Server info.
      {R"({"type":"server_info","server_version":"1.4.0"})", kServerInfo},
      {R"({"type":"server_info","server_version":"1.4.0","attestation_key_b64":null})",
       kServerInfo},
      {R"({"type":"server_info","attestation_key_b64":"k"})", kFails,
       "missing field `server_version`"},
      {R"({"type":"server_info","server_version":1.4})", kFails,
       "invalid type: floating point `1.4`, expected a string"},
      // Posture query.
      {R"({"type":"posture_query"})", kPosture},
      {R"({"type":"posture_query","process_paths":["/usr/bin/a","/opt/b c"]})", kPosture},
      {R"({"type":"posture_query","process_paths":null})", kFails,
       "invalid type: null, expected a sequence"},
      {R"({"type":"posture_query","process_paths":["/a",null]})", kFails,
       "invalid type: null, expected a string"},
      {R"({"type":"posture_query","process_paths":"/a"})", kFails,
       R"(invalid type: string "/a", expected a sequence)"},
      // DNS configuration.
      {R"({"type":"dns_config"})", kDns},
      {R"({"type":"dns_config","records":[{"name":"a.mesh","address":"100.64.0.1"}],)"
       R"("nameservers":[{},{"servers":["1.1.1.1"],"domains":["corp"]}]})",
       kDns},
      {R"({"type":"dns_config","records":[{"name":"a.mesh"}]})", kFails, "missing field `address`"},
      {R"({"type":"dns_config","nameservers":[{"servers":null}]})", kFails,
       "invalid type: null, expected a sequence"},
      {R"({"type":"dns_config","nameservers":[{"domains":[],"domains":[]}]})", kFails,
       "duplicate field `domains`"},
      // Health checks.
      {R"({"type":"resource_health_checks"})", kChecks},
      {R"({"type":"resource_health_checks","checks":[{"resource_id":1,"address":"10.0.0.1"}]})",
       kChecks},
      {R"({"type":"resource_health_checks","checks":[{"resource_id":1,"address":"a","port":null}]})",
       kChecks},
      {R"({"type":"resource_health_checks","checks":[{"resource_id":1,"address":"a","port":70000}]})",
       kFails, "invalid value: integer `70000`, expected u16"},
      {R"({"type":"resource_health_checks","checks":[{"address":"a","port":1}]})", kFails,
       "missing field `resource_id`"},
      {R"({"type":"resource_health_checks","checks":[[1,"a",443]]})", kChecks},
      // Resource names.
      {R"({"type":"resource_names"})", kNames},
      {R"({"type":"resource_names","names":[{"resource_id":-1,"name":"db.corp"}]})", kNames},
      {R"({"type":"resource_names","names":[["7","db.corp"]]})", kFails,
       R"(invalid type: string "7", expected i64)"},
      {R"({"type":"resource_names","names":[{"resource_id":1}]})", kFails, "missing field `name`"},
      {R"({"type":"dns_config","nameservers":[{"x":)" + arrays(124) + "}]}", kDns},
      {R"({"type":"dns_config","nameservers":[{"x":)" + arrays(125) + "}]}", kFails,
       "recursion limit exceeded at line 1 column*"},
  });
}

TEST(SmallPushRecords, ReadValues) {
  // A text that is refused is reported with its error and gives Unknown, so the std::get of the
  // caller throws and the test fails there, without the failed result being dereferenced.
  auto read = [](const std::string& text) {
    auto r = read_server_push(text);
    EXPECT_TRUE(r.ok()) << text << " -> " << (r ? "" : r.error());
    return r ? std::move(*r) : ServerPush{Unknown{}};
  };
  EXPECT_EQ(std::get<Signal>(read(R"(["signal","A","B"])")), (Signal{"A", "B"}));
  // 63 hex digits are no whole number of bytes, so the token can only come back equal if the
  // reader keeps it as text and does not decode it.
  std::string token(63, 'a');
  EXPECT_EQ(std::get<RelayInfo>(read(R"({"type":"relay_info","url":"wss://r","token_hex":")" +
                                     token + R"(","expires_at":18446744073709551615})")),
            (RelayInfo{"wss://r", token, 18446744073709551615u}));
  EXPECT_EQ(std::get<ServerInfo>(read(R"({"type":"server_info","server_version":"1.4.0"})")),
            (ServerInfo{"1.4.0", std::nullopt}));
  EXPECT_EQ(std::get<PostureQuery>(read(R"({"type":"posture_query"})")), PostureQuery{});
  EXPECT_EQ(std::get<DnsConfig>(read(R"({"type":"dns_config","nameservers":[{"domains":["c"]}]})")),
            (DnsConfig{{}, {{{}, {"c"}}}}));
  // The entries keep their order, and the check without a port has no value there, not port 0.
  EXPECT_EQ(std::get<ResourceHealthChecks>(read(
                R"({"type":"resource_health_checks","checks":[{"resource_id":3,"address":"a"},)"
                R"({"resource_id":4,"address":"b","port":443}]})")),
            (ResourceHealthChecks{{{3, "a", std::nullopt}, {4, "b", 443}}}));
  EXPECT_EQ(std::get<ResourceNames>(read(R"({"type":"resource_names"})")), ResourceNames{});
}

}  // namespace
}  // namespace tarnwick_core
