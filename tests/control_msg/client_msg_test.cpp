/*
 * Pins the exact JSON text that serialize_client_msg writes for client control messages, and the
 * process-wide version that hello_message puts into one of them. The text tests build a message,
 * serialize it and compare whole strings, so a change in key order, spacing or escaping fails
 * them. Malformed UTF-8 must come out as replacement characters in text that still parses. The
 * version test depends on its order: it reads the fallback, stores while other threads poll, then
 * reads the value that was kept.
 */
#include "control_msg/client_msg.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick_core {
namespace {

struct Golden {
  ClientMsg msg;
  std::string text;
};

TEST(ClientMsg, WritesEveryVariantByteForByte) {
  // An absent optional is written as null and an empty list as [], so no key is ever dropped. The
  // lowest 64-bit id is spelled as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal before the minus is applied.
  const Golden cases[] = {
      {client::ReportEndpoint{}, R"({"type":"report_endpoint","public_endpoint":null})"},
      {client::ReportEndpoint{"[2001:db8::1]:41641"},
       R"({"type":"report_endpoint","public_endpoint":"[2001:db8::1]:41641"})"},
      {client::Signal{"AAAA+/8=", "c2VhbGVk"},
       R"({"type":"signal","to_public_key_b64":"AAAA+/8=","payload":"c2VhbGVk"})"},
      {client::Hello{"0.18.0", {"replies_only_inbound", "ipv6_overlay"}},
       R"({"type":"hello","client_version":"0.18.0","capabilities":["replies_only_inbound","ipv6_overlay"]})"},
      {client::Hello{"", {}}, R"({"type":"hello","client_version":"","capabilities":[]})"},
      {client::PostureReport{"macos", std::nullopt, {}},
       R"({"type":"posture_report","os":"macos","os_version":null,"running":[]})"},
      {client::PostureReport{
           "macos", "14.2.1", {"/Applications/A.app/Contents/MacOS/A", "/usr/bin/b"}},
       R"({"type":"posture_report","os":"macos","os_version":"14.2.1","running":["/Applications/A.app/Contents/MacOS/A","/usr/bin/b"]})"},
      {client::ResourceHealth{7, true},
       R"({"type":"resource_health","resource_id":7,"reachable":true})"},
      {client::ResourceHealth{-3, false},
       R"({"type":"resource_health","resource_id":-3,"reachable":false})"},
      {client::ResourceAddresses{12, {}},
       R"({"type":"resource_addresses","resource_id":12,"addresses":[]})"},
      {client::ResourceAddresses{-9223372036854775807 - 1, {"10.0.0.1", "10.0.0.2"}},
       R"({"type":"resource_addresses","resource_id":-9223372036854775808,"addresses":["10.0.0.1","10.0.0.2"]})"},
      {client::ResourceAddresses{9223372036854775807, {"10.0.0.1"}},
       R"({"type":"resource_addresses","resource_id":9223372036854775807,"addresses":["10.0.0.1"]})"},
  };
  for (const Golden& c : cases) EXPECT_EQ(serialize_client_msg(c.msg), c.text);
}

TEST(ClientMsg, EscapesTextsByTheWriterRules) {
  // Quote, backslash, the five short escapes, other controls as \u00xx, DEL and the slash and
  // non-ASCII letters as they are.
  const std::string payload =
      "a\"b\\c\nd\re\tf\bg\fh\x01i\x1fj\x7f/k\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91";
  // A hex escape in a C++ literal swallows following hex digits, so the letters after \x01 and
  // \x1f are i and j, which cannot extend it.
  EXPECT_EQ(serialize_client_msg(client::Signal{"k", payload}),
            "{\"type\":\"signal\",\"to_public_key_b64\":\"k\",\"payload\":\"a\\\"b\\\\c\\nd\\re\\tf"
            "\\bg\\fh\\u0001i\\u001fj\x7f/k\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91\"}");
  // The explicit length keeps the NUL: built from the bare pointer, the string would end before
  // its first character.
  EXPECT_EQ(serialize_client_msg(client::Signal{std::string("\0x", 2), "p"}),
            R"({"type":"signal","to_public_key_b64":"\u0000x","payload":"p"})");
}

TEST(ClientMsg, InvalidUtf8FromTheSystemBecomesReplacementCharacters) {
  // Process paths come from the OS and need not be UTF-8: a lone continuation byte, a lead
  // byte without its tail, an overlong slash, an encoded surrogate and a byte past U+10FFFF.
  const std::vector<std::string> running = {
      "/opt/\x80x",     "/opt/\xc3", "/opt/\xc0\xaf", "/opt/\xed\xa0\x80", "/opt/\xf5\x80\x80\x80",
      "/opt/ok\xc3\xa9"};
  std::string text;
  ASSERT_NO_THROW(text = serialize_client_msg(client::PostureReport{"macos", "\xff", running}));
  // U+FFFD in UTF-8, three bytes for each replacement.
  const std::string r = "\xef\xbf\xbd";
  // One replacement stands for each bad byte, not for each bad sequence: the overlong slash gives
  // two, the surrogate three and the byte past the range four. The valid last path passes
  // unchanged.
  EXPECT_EQ(text, "{\"type\":\"posture_report\",\"os\":\"macos\",\"os_version\":\"" + r +
                      "\",\"running\":[\"/opt/" + r + "x\",\"/opt/" + r + "\",\"/opt/" + r + r +
                      "\",\"/opt/" + r + r + r + "\",\"/opt/" + r + r + r + r +
                      "\",\"/opt/ok\xc3\xa9\"]}");
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(v.at("running").as_array().size(), running.size());
}

// The slot is process-wide and takes one store, so the whole story is one test.
TEST(ClientVersion, FallsBackThenKeepsTheFirstStore) {
  EXPECT_EQ(current_client_version(), "0.17.1");
  EXPECT_EQ(
      serialize_client_msg(hello_message()),
      R"({"type":"hello","client_version":"0.17.1","capabilities":["replies_only_inbound","ipv6_overlay"]})");

  std::vector<std::thread> readers;
  // Sized before the threads start, so each reader writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> seen(4);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    readers.emplace_back([&seen, i] {
      std::string_view v = current_client_version();
      while (v == "0.17.1") v = current_client_version();
      seen[i] = std::string(v);
    });
  }
  // The readers leave their loops once they see a value other than the fallback. The second store
  // must change nothing, so "9.9.9" may not show up in any of them.
  store_client_version("0.18.0");
  store_client_version("9.9.9");
  // Joining comes before reading seen, as it makes the readers' writes visible here.
  for (std::thread& t : readers) t.join();
  for (const std::string& s : seen) EXPECT_EQ(s, "0.18.0");

  EXPECT_EQ(current_client_version(), "0.18.0");
  EXPECT_EQ(
      serialize_client_msg(hello_message()),
      R"({"type":"hello","client_version":"0.18.0","capabilities":["replies_only_inbound","ipv6_overlay"]})");
}

}  // namespace
}  // namespace tarnwick_core
