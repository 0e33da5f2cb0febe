#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace tarnwick_core::json {
namespace {

TEST(JsonWriter, EscapesByTheFixedRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain / slash", R"("plain / slash")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x99\x82", "\"caf\xc3\xa9 \xf0\x9f\x99\x82\""},
      // Invalid UTF-8 (a lone continuation byte, a truncated sequence, an overlong form, a
      // surrogate) becomes U+FFFD so the text stays valid JSON.
      {"a\x80z", "\"a\xef\xbf\xbdz\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    append_escaped(out, in);
    EXPECT_EQ(out, want);
    EXPECT_NO_THROW((void)boost::json::parse(out)) << out;
  }
}

TEST(JsonWriter, CompactAndPrettyForms) {
  auto build = [](Writer& w) {
    w.begin_object();
    w.key("a").value(1);
    w.key("b").begin_array().value("x").value(true).end_array();
    w.key("c").begin_array().end_array();
    w.key("d").begin_object().end_object();
    w.key("e").null();
    w.key("f").value(std::int64_t{-3});
    w.end_object();
  };
  Writer compact;
  build(compact);
  EXPECT_EQ(compact.text(), R"({"a":1,"b":["x",true],"c":[],"d":{},"e":null,"f":-3})");
  Writer pretty(Writer::Style::kPretty);
  build(pretty);
  EXPECT_EQ(pretty.text(),
            "{\n  \"a\": 1,\n  \"b\": [\n    \"x\",\n    true\n  ],\n  \"c\": [],\n  \"d\": {},\n"
            "  \"e\": null,\n  \"f\": -3\n}");
}

}  // namespace
}  // namespace tarnwick_core::json
