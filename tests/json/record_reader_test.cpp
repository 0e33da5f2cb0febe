#include "json/record_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick_core::json {

struct Inner {
  std::string name;
  std::optional<std::uint64_t> count;
};
struct Outer {
  std::string id;
  std::uint16_t port = 7;
  std::int64_t delta = 0;
  std::uint8_t prefix = 0;
  bool flag = false;
  std::optional<std::string> note;
  std::vector<Inner> items;
  std::optional<Inner> extra;
};

template <>
inline constexpr auto record_fields<Inner> =
    std::tuple{required("name", &Inner::name), field("count", &Inner::count)};
template <>
inline constexpr auto record_fields<Outer> = std::tuple{
    required("id", &Outer::id),      field("port", &Outer::port),   field("delta", &Outer::delta),
    field("prefix", &Outer::prefix), field("flag", &Outer::flag),   field("note", &Outer::note),
    field("items", &Outer::items),   field("extra", &Outer::extra),
};

namespace {

struct Case {
  const char* json;
  const char* error;  // nullptr when the text must read
};

TEST(RecordReader, AcceptsAndRefusesByTheRecordRules) {
  const Case cases[] = {
      // Defaults and exact keys.
      {R"({"id":"a"})", nullptr},
      {R"({"ID":"a"})", "missing field `id`"},
      {R"({})", "missing field `id`"},
      // Unknown keys are skipped, at any depth, whatever their value...
      {R"({"id":"a","zzz":{"deep":[1,2,{"x":null}]},"items":[{"name":"n","other":[]}]})", nullptr},
      // ...and a repeated unknown key is skipped each time.
      {R"({"id":"a","zzz":1,"zzz":2})", nullptr},
      // ...but their text must still be valid JSON.
      {R"({"id":"a","zzz":[1,}]})", "at line 1 column"},
      // A repeated known key fails, also nested.
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"id":"a","items":[{"name":"x","count":1,"count":2}]})", "duplicate field `count`"},
      // Kinds.
      {R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","port":"443"})", "invalid type: string \"443\", expected u16"},
      {R"({"id":"a","flag":1})", "expected a boolean"},
      {R"({"id":"a","items":{}})", "expected a sequence"},
      {R"({"id":"a","items":["x"]})", "expected a record"},
      // Integers at and past their width; fractions and exponents are not integers.
      {R"({"id":"a","port":65535,"prefix":255})", nullptr},
      {R"({"id":"a","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"id":"a","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"id":"a","prefix":256})", "expected u8"},
      {R"({"id":"a","port":1.0})", "invalid type: floating point `1`, expected u16"},
      {R"({"id":"a","port":1e2})", "expected u16"},
      {R"({"id":"a","delta":-9223372036854775808})", nullptr},
      {R"({"id":"a","delta":9223372036854775807})", nullptr},
      {R"({"id":"a","delta":9223372036854775808})", "expected i64"},
      {R"({"id":"a","items":[{"name":"x","count":18446744073709551615}]})", nullptr},
      {R"({"id":"a","items":[{"name":"x","count":18446744073709551616}]})", "expected u64"},
      {R"({"id":"a","items":[{"name":"x","count":-1}]})", "expected u64"},
      // Null only where the field is optional; a list does not take null.
      {R"({"id":"a","note":null,"extra":null})", nullptr},
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"id":"a","items":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"a","port":null})", "expected u16"},
      // The positional array form, shorter arrays leave defaults, longer ones fail.
      {R"(["a",80])", nullptr},
      {R"([])", "missing field `id`"},
      {R"(["a",1,2,3,true,null,[],null])", nullptr},
      {R"(["a",1,2,3,true,null,[],null,9])", "invalid length"},
      {R"({"id":"a","items":[["n",3]]})", nullptr},
      {R"({"id":"a","items":[[]]})", "missing field `name`"},
      // The whole text is one value.
      {R"({"id":"a"} {"id":"b"})", "trailing characters at line 1 column 12"},
      {"{\"id\":\"a\"}  \n\t ", nullptr},
      {"", "at line 1 column 1"},
      {"\"just a string\"", "expected a record"},
      {"{\"id\":\"a\xff\"}", "at line 1 column"},
  };
  for (const Case& c : cases) {
    Result<Outer> r = read_json<Outer>(c.json);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.json << " -> " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_NE(r.error().find(c.error), std::string::npos)
          << c.json << " -> " << r.error() << " (wanted: " << c.error << ")";
    }
  }
}

TEST(RecordReader, ReadsValuesIntoTheirFields) {
  auto r = read_json<Outer>(
      R"({"items":[{"name":"a\u00e9\n","count":3},["b"]],"id":"x","delta":-5,"note":"n","extra":{"name":"e"}})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->id, "x");
  EXPECT_EQ(r->port, 7);  // the struct's default
  EXPECT_EQ(r->delta, -5);
  EXPECT_EQ(r->note, "n");
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0].name, "a\xc3\xa9\n");
  EXPECT_EQ(r->items[0].count, 3u);
  EXPECT_EQ(r->items[1].name, "b");
  EXPECT_FALSE(r->items[1].count);
  ASSERT_TRUE(r->extra);
  EXPECT_EQ(r->extra->name, "e");
}

std::string nested(std::size_t depth) {
  std::string s = R"({"id":"a","zzz":)";
  for (std::size_t i = 1; i < depth; ++i) s += '[';
  for (std::size_t i = 1; i < depth; ++i) s += ']';
  return s + "}";
}

TEST(RecordReader, NestingLimitCountsTheOutermostValue) {
  EXPECT_TRUE(read_json<Outer>(nested(127)).ok());
  auto deep = read_json<Outer>(nested(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().find("recursion limit exceeded at line 1 column"), std::string::npos)
      << deep.error();
}

TEST(RecordReader, LongStringValuesAreCutInErrors) {
  std::string text = R"({"id":"a","port":")" + std::string(1000, 'x') + "\"}";
  auto r = read_json<Outer>(text);
  ASSERT_FALSE(r.ok());
  EXPECT_LT(r.error().size(), 200u);
}

TEST(Document, EnvelopeChecksCarryPositions) {
  ParseOptions envelope{"type"};
  const Case cases[] = {
      {R"({"type":"x","a":1})", nullptr},
      {R"({"a":1,"type":"x"})", nullptr},
      {R"(["x",1])", nullptr},
      {R"({"a":{"type":1}, "type":"x"})", nullptr},  // only the outermost tag is checked
      {R"({"type":"x","type":"x"})", "duplicate field `type` at line 1 column"},
      {R"({"a":1})", "missing field `type` at line 1 column 7"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"({"type":5})", "invalid type: an integer, expected a string at line 1 column"},
      {R"([5])", "expected a string at line 1"},
      {R"("x")", "expected an object or an array at line 1"},
      {"{\n\"a\":1}", "missing field `type` at line 2 column 6"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.json, envelope);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.json << " -> " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.json << " -> " << r.error();
    }
  }
}

}  // namespace
}  // namespace tarnwick_core::json
