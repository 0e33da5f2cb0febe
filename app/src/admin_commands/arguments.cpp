/*
 * Parses a command's arguments once, finds members by key and writes nodes back as compact JSON.
 * The constructor sets is_object_ only after parsing an object, and every lookup goes through
 * find, which checks it first. Lookup and writer both rely on the flat node layout, where a node's
 * end is the index just past all its contents.
 */
#include "admin_commands/arguments.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "json/writer.hpp"

namespace tarnwick_app::admin {

namespace json = tarnwick_core::json;

Arguments::Arguments(std::string_view command, std::string_view json_text) : command_(command) {
  // Empty text counts as {}, so a command without arguments needs none sent.
  Result<json::Document> doc = json::parse(json_text.empty() ? "{}" : json_text);
  if (doc && doc->node(doc->root()).kind == json::Kind::kObject) {
    doc_ = std::move(*doc);
    is_object_ = true;
  }
}

std::optional<std::uint32_t> Arguments::find(std::string_view key) const {
  if (!is_object_) return std::nullopt;
  const json::Node& root = doc_.node(doc_.root());
  // The first key follows the root, and each value follows its key. In {"a":[1,2],"b":3} key a is
  // node 1 and its array node 2, which ends at 5, the index of key b. Of duplicate keys the first
  // is found.
  std::uint32_t child = doc_.root() + 1;
  for (std::uint32_t m = 0; m < root.count; ++m) {
    const std::uint32_t value = child + 1;
    if (doc_.string(child) == key) return value;
    child = doc_.node(value).end;
  }
  return std::nullopt;
}

Error Arguments::invalid(std::string_view key, std::string_view reason) const {
  return fail("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

Error Arguments::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

Result<std::string> Arguments::json_value(std::string_view key) const {
  std::optional<std::uint32_t> node = find(key);
  if (!node) return missing(key);
  return write_node(doc_, *node);
}

namespace {

void write_into(std::string& out, const json::Document& doc, std::uint32_t index, bool sorted) {
  const json::Node& n = doc.node(index);
  switch (n.kind) {
    case json::Kind::kNull:
      out += "null";
      return;
    case json::Kind::kBool:
      out += n.b ? "true" : "false";
      return;
    case json::Kind::kInt64:
      out += fmt::format("{}", n.i);
      return;
    case json::Kind::kUint64:
      out += fmt::format("{}", n.u);
      return;
    case json::Kind::kDouble:
      // Shortest text that reads back as the same number; always with a fraction or exponent.
      {
        std::string d = fmt::format("{}", n.d);
        // A whole number printed as 5 becomes 5.0, so it still reads as a double.
        if (d.find_first_of(".eEn") == std::string::npos) d += ".0";
        out += d;
      }
      return;
    case json::Kind::kString:
      json::append_escaped(out, doc.string(n));
      return;
    case json::Kind::kArray: {
      out += '[';
      std::uint32_t child = index + 1;
      for (std::uint32_t e = 0; e < n.count; ++e) {
        if (e) out += ',';
        write_into(out, doc, child, sorted);
        child = doc.node(child).end;
      }
      out += ']';
      return;
    }
    case json::Kind::kObject: {
      std::vector<std::uint32_t> keys;
      keys.reserve(n.count);
      std::uint32_t child = index + 1;
      for (std::uint32_t m = 0; m < n.count; ++m) {
        keys.push_back(child);
        child = doc.node(child + 1).end;
      }
      if (sorted) {
        // Sorts key indexes, not nodes; being stable, it keeps duplicate keys in their original
        // order.
        std::stable_sort(keys.begin(), keys.end(), [&](std::uint32_t a, std::uint32_t b) {
          return doc.string(a) < doc.string(b);
        });
      }
      out += '{';
      for (std::size_t m = 0; m < keys.size(); ++m) {
        if (m) out += ',';
        json::append_escaped(out, doc.string(keys[m]));
        out += ':';
        write_into(out, doc, keys[m] + 1, sorted);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string write_node(const json::Document& doc, std::uint32_t index, bool sorted_keys) {
  std::string out;
  write_into(out, doc, index, sorted_keys);
  return out;
}

}  // namespace tarnwick_app::admin
