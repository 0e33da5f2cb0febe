// A parsed JSON text held as a flat tape of nodes, in text order. Unlike a map-based tree it
// keeps every member of an object, repeated keys included, so that the record reader can
// refuse a repeated field and still skip unknown ones. One allocation pattern for the whole
// text (two growing vectors) keeps a large peer list cheap to parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tarnwick_core::json {

enum class Kind : std::uint8_t { kNull, kBool, kInt64, kUint64, kDouble, kString, kArray, kObject };

struct Node {
  Kind kind = Kind::kNull;
  // Strings: byte length. Arrays: element count. Objects: member count.
  std::uint32_t count = 0;
  // Containers: index one past the last node of the subtree. Scalars: own index + 1.
  std::uint32_t end = 0;
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
    bool b;
    std::uint32_t string_offset;
  };
  Node() : u(0) {}
};

// Deepest nesting of arrays and objects accepted; the outermost value is level one.
inline constexpr std::size_t kMaxDepth = 127;

class Document {
 public:
  const Node& node(std::uint32_t index) const { return nodes_[index]; }
  std::uint32_t root() const { return 0; }
  std::string_view string(const Node& n) const {
    return std::string_view(strings_).substr(n.string_offset, n.count);
  }
  std::string_view string(std::uint32_t index) const { return string(nodes_[index]); }

 private:
  friend class DocumentBuilder;
  std::vector<Node> nodes_;
  std::string strings_;
};

// Checks made while parsing, where the position of the failure is still known. A tagged
// envelope names the key of its tag: the outermost value must then be an object or an array,
// the object must hold the tag exactly once and as a string, and an array must start with it.
struct ParseOptions {
  std::optional<std::string_view> envelope_tag;
};

// The tag text of a document parsed with an envelope tag: the parser has made sure there is
// exactly one and that it is a string.
std::string_view envelope_tag(const Document& doc, std::string_view tag_key);

// Parses one complete JSON value. Only whitespace may follow it. Errors found here carry
// "at line {} column {}".
Result<Document> parse(std::string_view text, const ParseOptions& options = {});

}  // namespace tarnwick_core::json
