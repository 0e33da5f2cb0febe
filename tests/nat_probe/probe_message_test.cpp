#include "nat_probe/probe_message.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <boost/asio/io_context.hpp>

#include "nat_probe/control_outbox.hpp"
#include "nat_probe/reprobe.hpp"
#include "nat_probe/resolve.hpp"
#include "support/coro.hpp"

namespace tarnwick_core::nat_probe {
namespace {

namespace ip = boost::asio::ip;

ip::udp::endpoint ep(const char* address, std::uint16_t port) {
  return ip::udp::endpoint(ip::make_address(address), port);
}

TEST(ProbeRequest, IsCompactWithTypeFirst) {
  EXPECT_EQ(encode_probe_request("12345"), R"({"type":"probe","nonce":"12345"})");
  EXPECT_EQ(encode_probe_request("18446744073709551615"),
            R"({"type":"probe","nonce":"18446744073709551615"})");
}

TEST(ProbeRequest, NonceIsDecimalWithoutSignOrLeadingZeros) {
  EXPECT_EQ(decimal_string(0), "0");
  EXPECT_EQ(decimal_string(7), "7");
  EXPECT_EQ(decimal_string(18446744073709551615u), "18446744073709551615");
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 100; ++i) seen.insert(random_u64());
  EXPECT_EQ(seen.size(), 100u);  // a repeat among 100 draws of 64 bits means no randomness
}

struct GoodReply {
  const char* text;
};

class DecodeGood : public ::testing::TestWithParam<GoodReply> {};

TEST_P(DecodeGood, ReadsNonceAndAddress) {
  Result<StunReply> reply = decode_probe_reply(std::string_view(GetParam().text));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(std::get<ProbeReply>(*reply), (ProbeReply{"42", "203.0.113.5:4500"}));
}

INSTANTIATE_TEST_SUITE_P(
    Orders, DecodeGood,
    ::testing::Values(
        GoodReply{R"({"type":"probe_reply","nonce":"42","your_addr":"203.0.113.5:4500"})"},
        GoodReply{R"({"your_addr":"203.0.113.5:4500","nonce":"42","type":"probe_reply"})"},
        GoodReply{
            R"({"nonce":"42","type":"probe_reply","extra":{"a":[1,2]},"your_addr":"203.0.113.5:4500","more":null})"},
        GoodReply{" {\"type\" : \"probe_reply\", "
                  "\"nonce\":\"42\",\n\"your_addr\":\"203.0.113.5:4500\"} "}));

struct BadReply {
  const char* name;
  const char* text;
  const char* error;  // a part of the reader's error
};

class DecodeBad : public ::testing::TestWithParam<BadReply> {};

TEST_P(DecodeBad, IsUnreadable) {
  Result<StunReply> reply = decode_probe_reply(std::string_view(GetParam().text));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find(GetParam().error), std::string::npos) << reply.error();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeBad,
    ::testing::Values(
        BadReply{"missing_nonce", R"({"type":"probe_reply","your_addr":"1.2.3.4:5"})",
                 "missing field `nonce`"},
        BadReply{"missing_addr", R"({"type":"probe_reply","nonce":"1"})",
                 "missing field `your_addr`"},
        BadReply{"repeated_nonce",
                 R"({"type":"probe_reply","nonce":"1","nonce":"2","your_addr":"1.2.3.4:5"})",
                 "duplicate field `nonce`"},
        BadReply{
            "repeated_type",
            R"({"type":"probe_reply","type":"probe_reply","nonce":"1","your_addr":"1.2.3.4:5"})",
            "type"},
        BadReply{"other_tag", R"({"type":"probe","nonce":"1","your_addr":"1.2.3.4:5"})",
                 "unknown variant `probe`"},
        BadReply{"tag_case", R"({"type":"Probe_reply","nonce":"1","your_addr":"1.2.3.4:5"})",
                 "unknown variant `Probe_reply`"},
        BadReply{"no_tag", R"({"nonce":"1","your_addr":"1.2.3.4:5"})", "type"},
        BadReply{"nonce_number", R"({"type":"probe_reply","nonce":1,"your_addr":"1.2.3.4:5"})",
                 "string"},
        BadReply{"addr_null", R"({"type":"probe_reply","nonce":"1","your_addr":null})", "string"},
        BadReply{"not_json", "probe_reply 1 1.2.3.4:5", ""},
        BadReply{"cut_short", R"({"type":"probe_reply","nonce":)", ""},
        BadReply{"trailing", R"({"type":"probe_reply","nonce":"1","your_addr":"1.2.3.4:5"}x)", ""},
        BadReply{"empty", "", ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SocketAddress, ParsesBothFamiliesStrictly) {
  EXPECT_EQ(parse_socket_address("203.0.113.5:4500"), ep("203.0.113.5", 4500));
  EXPECT_EQ(parse_socket_address("[2001:db8::1]:65535"), ep("2001:db8::1", 65535));
  EXPECT_EQ(parse_socket_address("0.0.0.0:0"), ep("0.0.0.0", 0));
  for (const char* bad :
       {"not-an-address", "203.0.113.5", "203.0.113.5:", "203.0.113.5:65536", "203.0.113.5:-1",
        "203.0.113.5:+80", "203.0.113.5:80x", "203.0.113:80", "2001:db8::1:80", "[2001:db8::1]",
        "[2001:db8::1]80", "[fe80::1%eth0]:80", "example.com:80", " 203.0.113.5:80", ""}) {
    EXPECT_FALSE(parse_socket_address(bad)) << bad;
  }
  EXPECT_EQ(socket_address_text(ep("2001:db8::1", 7)), "[2001:db8::1]:7");
  EXPECT_EQ(socket_address_list({ep("10.0.0.1", 1), ep("::1", 2)}), "[10.0.0.1:1, [::1]:2]");
  EXPECT_EQ(socket_address_list({}), "[]");
}

TEST(ProbeReplyEntry, OnlyForReadableRepliesWithAnAddress) {
  auto bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const auto from = ep("198.51.100.1", 3478);
  auto entry = probe_reply_entry(
      bytes(R"({"type":"probe_reply","nonce":"9","your_addr":"203.0.113.5:4500"})"), from);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->nonce, "9");
  EXPECT_EQ(entry->reported, ep("203.0.113.5", 4500));
  EXPECT_EQ(entry->from, from);
  EXPECT_FALSE(probe_reply_entry(
      bytes(R"({"type":"probe_reply","nonce":"9","your_addr":"nowhere"})"), from));
  EXPECT_FALSE(probe_reply_entry(
      bytes(R"( {"type":"probe_reply","nonce":"9","your_addr":"203.0.113.5:4500"})"), from));
  EXPECT_FALSE(probe_reply_entry(bytes(""), from));
}

// ---- resolving the server

Result<ip::udp::endpoint> resolve(ip::udp::socket& socket, std::string host) {
  std::optional<Result<ip::udp::endpoint>> out;
  tarnwick_test::run_to_end(static_cast<boost::asio::io_context&>(socket.get_executor().context()),
                            tarnwick_test::keep([&]() -> boost::asio::awaitable<void> {
                              out.emplace(co_await resolve_probe_server(socket, host, 3478));
                            }));
  return std::move(*out);
}

struct ResolveCase {
  bool v6_socket;
  const char* host;
  const char* error;
};

class ResolveFamily : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveFamily, RefusesAddressesOfTheOtherFamily) {
  boost::asio::io_context ioc;
  ip::udp::socket socket(ioc);
  socket.open(GetParam().v6_socket ? ip::udp::v6() : ip::udp::v4());
  auto result = resolve(socket, GetParam().host);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveFamily,
    ::testing::Values(
        ResolveCase{false, "::1",
                    "::1 resolved only to [[::1]:3478], and this socket is IPv4 - none of them "
                    "is reachable from it"},
        ResolveCase{true, "127.0.0.1",
                    "127.0.0.1 resolved only to [127.0.0.1:3478], and this socket is IPv6 - "
                    "none of them is reachable from it"}));

TEST(Resolve, TakesTheFirstAddressOfTheSocketsFamily) {
  boost::asio::io_context ioc;
  ip::udp::socket socket(ioc, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  auto result = resolve(socket, "127.0.0.1");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, ep("127.0.0.1", 3478));
}

TEST(Resolve, SocketWithoutLocalAddress) {
  boost::asio::io_context ioc;
  ip::udp::socket socket(ioc);  // never opened
  auto result = resolve(socket, "127.0.0.1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "this socket has no local address (Bad file descriptor)");
}

TEST(Resolve, NameTheResolverCannotFind) {
  // A label longer than 63 bytes cannot be put into a DNS query, so the lookup fails on this
  // host without asking any name server.
  const std::string host = std::string(70, 'a') + ".invalid";
  boost::asio::io_context ioc;
  ip::udp::socket socket(ioc, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  auto result = resolve(socket, host);
  ASSERT_FALSE(result);
  const std::string prefix = "could not resolve " + host + " (";
  EXPECT_EQ(result.error().substr(0, prefix.size()), prefix) << result.error();
  EXPECT_EQ(result.error().back(), ')');
}

// ---- the control outbox

TEST(TrySendControl, SentFullAndClosed) {
  ControlOutbox outbox(1);
  const ClientMsg first = client::ReportEndpoint{"203.0.113.5:1"};
  const ClientMsg second = client::ReportEndpoint{"203.0.113.5:2"};
  TrySendOutcome sent = try_send_control(outbox, first);
  EXPECT_TRUE(sent.sent);
  EXPECT_FALSE(sent.refused);

  TrySendOutcome full = try_send_control(outbox, second);
  EXPECT_FALSE(full.sent);
  EXPECT_EQ(full.reason, "no available capacity");
  EXPECT_EQ(full.refused, second);

  outbox.close();
  TrySendOutcome closed = try_send_control(outbox, second);
  EXPECT_FALSE(closed.sent);
  EXPECT_EQ(closed.reason, "channel closed");
  EXPECT_EQ(closed.refused, second);
  EXPECT_EQ(outbox.queue().try_pop(), first);
}

// ---- merging local candidates

TEST(MergeLocalCandidates, SkipsKnownAndStopsAtSixteen) {
  std::vector<std::string> lines;
  ProbeEnv env;
  env.log = [&](std::string_view line) { lines.emplace_back(line); };

  std::vector<LocalCandidate> list = {{ep("10.0.0.1", 5), std::nullopt}};
  const LocalCandidate reflexive{ep("203.0.113.5", 9), ep("10.0.0.1", 5)};
  auto added = merge_local_candidates(
      list, {{ep("10.0.0.1", 5), std::nullopt}, {ep("10.0.0.2", 5), std::nullopt}, reflexive}, env);
  EXPECT_EQ(added, (std::vector<LocalCandidate>{{ep("10.0.0.2", 5), std::nullopt}, reflexive}));
  EXPECT_EQ(list.size(), 3u);
  EXPECT_TRUE(lines.empty());

  // The same address with another base is another candidate.
  added = merge_local_candidates(list, {{ep("203.0.113.5", 9), std::nullopt}}, env);
  EXPECT_EQ(added.size(), 1u);

  while (list.size() < 16)
    list.push_back({ep("10.1.0.1", static_cast<std::uint16_t>(list.size())), std::nullopt});
  added = merge_local_candidates(list,
                                 {{ep("10.0.0.2", 5), std::nullopt},
                                  {ep("10.9.9.9", 5), std::nullopt},
                                  {ep("10.9.9.8", 5), std::nullopt}},
                                 env);
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(list.size(), 16u);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[tarnwick] ice: already advertising 16 local candidates - not adding "
                       "10.9.9.9:5"}));
}

}  // namespace
}  // namespace tarnwick_core::nat_probe
