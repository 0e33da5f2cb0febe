#include "bridge/command_args.hpp"

#include <fmt/format.h>

#include "json/writer.hpp"

namespace tarnwick_app {
namespace json = tarnwick_core::json;

namespace {

// Writes the subtree at `index` as compact JSON text.
void write_node(const json::Document& doc, std::uint32_t index, std::string& out) {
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
      out += fmt::format("{}", n.d);
      return;
    case json::Kind::kString:
      json::append_escaped(out, doc.string(n));
      return;
    case json::Kind::kArray:
    case json::Kind::kObject: {
      const bool object = n.kind == json::Kind::kObject;
      out += object ? '{' : '[';
      std::uint32_t child = index + 1;
      for (std::uint32_t i = 0; i < n.count; ++i) {
        if (i > 0) out += ',';
        if (object) {
          json::append_escaped(out, doc.string(child));
          out += ':';
          ++child;
        }
        write_node(doc, child, out);
        child = doc.node(child).end;
      }
      out += object ? '}' : ']';
      return;
    }
  }
}

}  // namespace

CommandArgs::CommandArgs(std::string_view command, std::string_view text) : command_(command) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) text = "{}";
  Result<json::Document> parsed = json::parse(text);
  if (!parsed) {
    parse_error_ = parsed.error();
  } else if (parsed->node(parsed->root()).kind != json::Kind::kObject &&
             parsed->node(parsed->root()).kind != json::Kind::kNull) {
    parse_error_ = "invalid type: the arguments are not an object";
  } else {
    doc_ = std::move(*parsed);
  }
}

Error CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  return tarnwick_core::fail("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

Error CommandArgs::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

Result<std::optional<std::uint32_t>> CommandArgs::find(std::string_view key) const {
  if (!doc_) return invalid(key, parse_error_);
  const json::Node& root = doc_->node(doc_->root());
  if (root.kind != json::Kind::kObject) return std::optional<std::uint32_t>{};
  std::optional<std::uint32_t> found;
  std::uint32_t child = doc_->root() + 1;
  for (std::uint32_t m = 0; m < root.count; ++m) {
    const std::uint32_t value = child + 1;
    if (doc_->string(child) == key) {
      if (found) return invalid(key, fmt::format("duplicate field `{}`", key));
      found = value;
    }
    child = doc_->node(value).end;
  }
  // A null value is found here: the optional readers take it as none, the required ones
  // refuse it with the reader's type text.
  return found;
}

Result<std::string> CommandArgs::json_value(std::string_view key) const {
  Result<std::optional<std::uint32_t>> found = find(key);
  if (!found) return std::move(found).take_error();
  if (!*found) return missing(key);
  std::string out;
  write_node(*doc_, **found, out);
  return out;
}

}  // namespace tarnwick_app
