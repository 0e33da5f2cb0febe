/*
 * Holds one command's parsed arguments and answers lookups by key from them, and also turns parsed
 * nodes back into JSON text. The document is a flat run of nodes: a key is followed directly by
 * its value, and a node's `end` is the index just past its whole subtree, so each walk here steps
 * from member to member without descending. The typed readers and json_value look a key up, refuse
 * it when it is given twice, and only then use its node. Errors about a single key get their
 * wording from invalid().
 */
#include "bridge/command_args.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "json/writer.hpp"

namespace tarnwick_app {

namespace json = tarnwick_core::json;

namespace {

// Writes the subtree at `index` as compact JSON text; with `sorted` the members of every object
// in ascending byte order of their keys.
void write_node(const json::Document& doc, std::uint32_t index, std::string& out, bool sorted) {
  const json::Node& n = doc.node(index);
  switch (n.kind) {
    case json::Kind::kNull:
      out += "null";
      return;
    case json::Kind::kBool:
      out += n.b ? "true" : "false";
      return;
    case json::Kind::kInt64:
      out += std::to_string(n.i);
      return;
    case json::Kind::kUint64:
      out += std::to_string(n.u);
      return;
    case json::Kind::kDouble:
      // The default format gives the shortest decimal text that reads back as the same double.
      out += fmt::format("{}", n.d);
      return;
    case json::Kind::kString:
      json::append_escaped(out, doc.string(n));
      return;
    case json::Kind::kArray:
    case json::Kind::kObject: {
      const bool object = n.kind == json::Kind::kObject;
      // The first node of each element: an object member's key, an array's value.
      std::vector<std::uint32_t> elements;
      elements.reserve(n.count);
      // Collects where each element starts before writing, so that sorting moves indexes and not
      // text. With {"a":[1,2],"b":3} at index 0, key a is 1, its array 2, the numbers 3 and 4, key
      // b 5; the array's end is 5, so elements becomes {1, 5}.
      std::uint32_t child = index + 1;
      for (std::uint32_t i = 0; i < n.count; ++i) {
        elements.push_back(child);
        child = doc.node(object ? child + 1 : child).end;
      }
      if (object && sorted) {
        // The stable sort keeps members with equal keys in their given order, so the same input
        // always yields the same text.
        std::stable_sort(elements.begin(), elements.end(), [&](std::uint32_t a, std::uint32_t b) {
          return doc.string(a) < doc.string(b);
        });
      }
      out += object ? '{' : '[';
      for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out += ',';
        std::uint32_t value = elements[i];
        if (object) {
          json::append_escaped(out, doc.string(value));
          out += ':';
          ++value;
        }
        write_node(doc, value, out, sorted);
      }
      out += object ? '}' : ']';
      return;
    }
  }
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out;
  json::append_escaped(out, text);
  return out;
}

Result<CommandArgs> CommandArgs::parse(std::string_view command, std::string_view args_json) {
  auto doc = json::parse(args_json.empty() ? std::string_view("{}") : args_json);
  if (!doc) return tarnwick_core::fail("invalid args for command `{}`: {}", command, doc.error());
  // The walks below step over key and value pairs from the root, which holds only for an object;
  // an array or a bare value is refused here.
  if (doc->node(doc->root()).kind != json::Kind::kObject)
    return tarnwick_core::fail("invalid args for command `{}`: expected an object", command);
  return CommandArgs(command, std::move(doc).value());
}

// On a repeated key the last value wins, so callers also check repeated() before they use the
// node.
std::optional<std::uint32_t> CommandArgs::find(std::string_view key) const {
  const json::Node& root = doc_.node(doc_.root());
  std::optional<std::uint32_t> found;
  std::uint32_t child = doc_.root() + 1;
  for (std::uint32_t m = 0; m < root.count; ++m) {
    const std::uint32_t value = child + 1;
    if (doc_.string(child) == key) found = value;
    child = doc_.node(value).end;
  }
  return found;
}

bool CommandArgs::repeated(std::string_view key) const {
  const json::Node& root = doc_.node(doc_.root());
  int seen = 0;
  std::uint32_t child = doc_.root() + 1;
  for (std::uint32_t m = 0; m < root.count; ++m) {
    if (doc_.string(child) == key) ++seen;
    // Jumping to the end of the value skips keys inside nested objects: {"a":{"a":1}} counts a
    // once.
    child = doc_.node(child + 1).end;
  }
  return seen > 1;
}

tarnwick_core::Error CommandArgs::duplicate(std::string_view key) const {
  return invalid(key, fmt::format("duplicate field `{}`", key));
}

tarnwick_core::Error CommandArgs::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

Result<std::string> CommandArgs::json_value(std::string_view key, bool sorted_keys) const {
  const std::optional<std::uint32_t> node = find(key);
  if (!node) return missing(key);
  if (repeated(key)) return duplicate(key);
  std::string out;
  write_node(doc_, *node, out, sorted_keys);
  return out;
}

tarnwick_core::Error CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  return tarnwick_core::fail("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

}  // namespace tarnwick_app
