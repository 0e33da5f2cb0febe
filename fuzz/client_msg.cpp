// Client messages built from fuzz input, texts being arbitrary bytes as the OS may hand them
// over: the written text must parse as JSON, hold "type" first and the fields in order, and
// carry every value unchanged, except that bytes which are not UTF-8 read back as U+FFFD.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "control_msg/client_msg.hpp"

namespace {

using namespace tarnwick_core;

void require(bool condition) {
  if (!condition) std::abort();
}

// The text as it must read back: well-formed UTF-8 sequences kept, every other byte replaced.
// Written from the table of well-formed sequences, independently of the writer.
std::string sanitized(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
    if (k >= s.size()) return false;
    unsigned b = static_cast<unsigned char>(s[k]);
    return b >= lo && b <= hi;
  };
  while (i < s.size()) {
    unsigned c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = in(i + 1, 0x80, 0xBF) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      len = in(i + 1, lo, hi) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      len = in(i + 1, lo, hi) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

// Compares one read-back value with the field it came from.
void same(const boost::json::value& v, const std::string& s) {
  require(v.is_string() && std::string(v.get_string()) == sanitized(s));
}
void same(const boost::json::value& v, const std::optional<std::string>& s) {
  if (s) {
    same(v, *s);
  } else {
    require(v.is_null());
  }
}
void same(const boost::json::value& v, const std::vector<std::string>& list) {
  require(v.is_array() && v.get_array().size() == list.size());
  for (std::size_t i = 0; i < list.size(); ++i) same(v.get_array()[i], list[i]);
}
void same(const boost::json::value& v, std::int64_t n) {
  require((v.is_int64() && v.get_int64() == n) ||
          (v.is_uint64() && n >= 0 && v.get_uint64() == static_cast<std::uint64_t>(n)));
}
void same(const boost::json::value& v, bool b) {
  require(v.is_bool() && v.get_bool() == b);
}

std::vector<std::string> texts(FuzzedDataProvider& in) {
  std::vector<std::string> out(in.ConsumeIntegralInRange<std::size_t>(0, 4));
  for (std::string& s : out) s = in.ConsumeRandomLengthString(64);
  return out;
}
std::optional<std::string> maybe_text(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return std::nullopt;
  return in.ConsumeRandomLengthString(64);
}

ClientMsg build(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return client::ReportEndpoint{maybe_text(in)};
    case 1: {
      std::string key = in.ConsumeRandomLengthString(64);
      return client::Signal{std::move(key), in.ConsumeRandomLengthString(256)};
    }
    case 2: {
      std::string version = in.ConsumeRandomLengthString(16);
      return client::Hello{std::move(version), texts(in)};
    }
    case 3: {
      std::string os = in.ConsumeRandomLengthString(16);
      std::optional<std::string> os_version = maybe_text(in);
      return client::PostureReport{std::move(os), std::move(os_version), texts(in)};
    }
    case 4: {
      std::int64_t id = in.ConsumeIntegral<std::int64_t>();
      return client::ResourceHealth{id, in.ConsumeBool()};
    }
    default: {
      std::int64_t id = in.ConsumeIntegral<std::int64_t>();
      return client::ResourceAddresses{id, texts(in)};
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const ClientMsg msg = build(in);
  const std::string text = serialize_client_msg(msg);

  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  require(!ec && v.is_object());
  require(boost::json::serialize(v) == text);  // compact, and escaped as a JSON writer would
  const boost::json::object& o = v.get_object();

  std::visit(
      [&](const auto& variant) {
        using V = std::remove_cvref_t<decltype(variant)>;
        const auto& fields = json::record_fields<V>;
        require(o.size() == std::tuple_size_v<std::remove_cvref_t<decltype(fields)>> + 1);
        auto it = o.begin();
        require(it->key() == "type");
        same(it->value(), std::string(V::kTag));
        std::apply(
            [&](const auto&... f) {
              ((++it, require(it->key() == f.name), same(it->value(), variant.*(f.member))), ...);
            },
            fields);
      },
      msg);
  return 0;
}
