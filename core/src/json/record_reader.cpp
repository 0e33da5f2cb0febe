#include "json/record_reader.hpp"

#include <fmt/format.h>

namespace tarnwick_core::json {
namespace {

// The found value as error texts name it: kind and, for scalars, the value itself.
std::string describe(const Document& doc, const Node& n) {
  switch (n.kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return fmt::format("boolean `{}`", n.b);
    case Kind::kInt64:
      return fmt::format("integer `{}`", n.i);
    case Kind::kUint64:
      return fmt::format("integer `{}`", n.u);
    case Kind::kDouble:
      return fmt::format("floating point `{}`", n.d);
    case Kind::kString: {
      std::string_view s = doc.string(n);
      // Long texts are cut so that an error line stays a line.
      if (s.size() > 64) {
        std::size_t cut = 64;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        return fmt::format("string \"{}...\"", s.substr(0, cut));
      }
      return fmt::format("string \"{}\"", s);
    }
    case Kind::kArray:
      return "sequence";
    case Kind::kObject:
      return "map";
  }
  return "value";
}

}  // namespace

bool ReadContext::type_error(std::uint32_t index, std::string_view expected) {
  error = fmt::format("invalid type: {}, expected {}", describe(doc, doc.node(index)), expected);
  return false;
}

bool ReadContext::range_error(std::uint32_t index, std::string_view expected) {
  error = fmt::format("invalid value: {}, expected {}", describe(doc, doc.node(index)), expected);
  return false;
}

}  // namespace tarnwick_core::json
