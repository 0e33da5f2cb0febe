// The strict record reader on any text, for the records of the configuration files and for a
// nested record with every field kind: no crash, and what reads is written and read back to
// the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_settings.hpp"
#include "config/tunnel_config.hpp"
#include "json/record_reader.hpp"
#include "json/record_writer.hpp"

namespace {

using namespace tarnwick_core;

struct Leaf {
  std::string name;
  std::optional<std::uint64_t> count;
  bool operator==(const Leaf&) const = default;
};
struct Branch {
  std::int64_t id = 0;
  std::uint8_t small = 0;
  std::int16_t signed_small = 0;
  std::optional<std::string> note;
  std::vector<Leaf> leaves;
  std::optional<std::vector<Leaf>> more;
  std::optional<Leaf> single;
  bool flag = false;
  bool operator==(const Branch&) const = default;
};

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

template <>
inline constexpr auto tarnwick_core::json::record_fields<Leaf> =
    std::tuple{json::required("name", &Leaf::name), json::field("count", &Leaf::count)};
template <>
inline constexpr auto tarnwick_core::json::record_fields<Branch> = std::tuple{
    json::required("id", &Branch::id),
    json::field("small", &Branch::small),
    json::field("signed_small", &Branch::signed_small),
    json::field("note", &Branch::note),
    json::field("leaves", &Branch::leaves),
    json::field("more", &Branch::more),
    json::field("single", &Branch::single),
    json::field("flag", &Branch::flag),
};

namespace tarnwick_core::json {
// Writes a nested record the way the reader takes it back, for the round trip.
inline Writer& write(Writer& w, const Leaf& l) {
  w.begin_object();
  write_fields(w, l, record_fields<Leaf>);
  return w.end_object();
}
}  // namespace tarnwick_core::json

namespace {

std::string write_branch(const Branch& b) {
  json::Writer w;
  w.begin_object().key("id").value(b.id).key("small").value(b.small);
  w.key("signed_small").value(static_cast<std::int64_t>(b.signed_small));
  w.key("note").value(b.note).key("leaves").begin_array();
  for (const Leaf& l : b.leaves) json::write(w, l);
  w.end_array().key("more");
  if (b.more) {
    w.begin_array();
    for (const Leaf& l : *b.more) json::write(w, l);
    w.end_array();
  } else {
    w.null();
  }
  w.key("single");
  if (b.single) {
    json::write(w, *b.single);
  } else {
    w.null();
  }
  w.key("flag").value(b.flag).end_object();
  return std::move(w).text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto settings = read_app_settings(text)) {
    auto again = read_app_settings(write_app_settings(*settings));
    require(again.ok() && *again == *settings);
  }
  // The device configuration through its field table; its file functions need the log sink
  // and keystore, which this target does not link.
  if (auto config = json::read_json<TunnelConfig>(text)) {
    auto again = json::read_json<TunnelConfig>(json::write_record(
        *config, json::record_fields<TunnelConfig>, json::Writer::Style::kCompact));
    require(again.ok() && *again == *config);
  }
  if (auto branch = json::read_json<Branch>(text)) {
    auto again = json::read_json<Branch>(write_branch(*branch));
    require(again.ok() && *again == *branch);
  }
  (void)json::parse(text, json::ParseOptions{.envelope_tag = "type"});
  return 0;
}
