/*
 * Turns JSON text into the flat node tape of a Document by handling the events of Boost.JSON's
 * basic_parser. parse checks the size, reserves storage and runs the parser, whose handler appends
 * a node for each key and value and patches containers when they close. With an envelope tag set,
 * the handler also checks the outermost level as events arrive, so a failure stops at the
 * offending place. at_position then turns the byte offset into a line and column. envelope_tag
 * later finds the tag again by walking the finished tape.
 */
#include "json/document.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <fmt/format.h>

namespace tarnwick_core::json {

namespace bj = boost::json;

// Stands outside the unnamed namespace because Document names this class as its friend. For
// {"a":[1,2]} the tape is object, key, array, 1, 2; the object and the array both get end 5, and
// the key gets end 2.
class DocumentBuilder {
 public:
  // basic_parser requires these four limits from its handler; they match the 32-bit count in Node.
  static constexpr std::size_t max_object_size = UINT32_MAX;
  static constexpr std::size_t max_array_size = UINT32_MAX;
  static constexpr std::size_t max_key_size = UINT32_MAX;
  static constexpr std::size_t max_string_size = UINT32_MAX;

  DocumentBuilder(Document& doc, const ParseOptions& options) : doc_(doc), options_(options) {}

  static void reserve(Document& doc, std::size_t text_size) {
    // Texts of the protocol spend roughly a node per 12 bytes.
    doc.nodes_.reserve(text_size / 12 + 4);
    doc.strings_.reserve(text_size / 2);
  }

  // The reason the handler stopped the parser, when it was the handler and not the syntax.
  const std::string& failure() const { return failure_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code& ec) {
    if (!before_value(ec, Kind::kObject)) return false;
    open(Kind::kObject);
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code& ec) {
    // Runs before close, while the outermost object is still the one open container; afterwards
    // envelope_level would be false.
    if (envelope_level() && !tag_seen_) return stop(ec, missing_tag());
    close(n);
    return true;
  }
  bool on_array_begin(bj::error_code& ec) {
    if (!before_value(ec, Kind::kArray)) return false;
    open(Kind::kArray);
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code& ec) {
    if (envelope_level() && n == 0) return stop(ec, missing_tag());
    close(n);
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    append_part(s);
    return true;
  }
  // Receives the last piece of the key, or all of it when no part came before. The key becomes a
  // string node directly in front of its value, an order that tape readers rely on.
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    append_part(s);
    Node& key = push(Kind::kString);
    finish_string(key);
    expecting_tag_ = false;
    // Compared after finish_string, so escapes are already decoded and a key split into parts is
    // whole.
    if (envelope_level() && doc_.string(key) == *options_.envelope_tag) {
      if (tag_seen_) return stop(ec, fmt::format("duplicate field `{}`", *options_.envelope_tag));
      tag_seen_ = true;
      expecting_tag_ = true;
    }
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code& ec) {
    // The check runs on the first piece only; an open part means that this string has already
    // passed it.
    if (!part_open_ && !before_value(ec, Kind::kString)) return false;
    append_part(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (!part_open_ && !before_value(ec, Kind::kString)) return false;
    append_part(s);
    finish_string(push(Kind::kString));
    return true;
  }

  // Ignored, because the number events below deliver the converted value.
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t v, bj::string_view, bj::error_code& ec) {
    if (!before_value(ec, Kind::kInt64)) return false;
    push(Kind::kInt64).i = v;
    return true;
  }
  // Boost.JSON uses this event only for integers above the int64 range, such as
  // 9223372036854775808; smaller ones arrive through on_int64.
  bool on_uint64(std::uint64_t v, bj::string_view, bj::error_code& ec) {
    if (!before_value(ec, Kind::kUint64)) return false;
    push(Kind::kUint64).u = v;
    return true;
  }
  bool on_double(double v, bj::string_view, bj::error_code& ec) {
    if (!before_value(ec, Kind::kDouble)) return false;
    push(Kind::kDouble).d = v;
    return true;
  }
  bool on_bool(bool v, bj::error_code& ec) {
    if (!before_value(ec, Kind::kBool)) return false;
    push(Kind::kBool).b = v;
    return true;
  }
  bool on_null(bj::error_code& ec) {
    if (!before_value(ec, Kind::kNull)) return false;
    push(Kind::kNull);
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  static const char* kind_name(Kind k) {
    switch (k) {
      case Kind::kNull:
        return "null";
      case Kind::kBool:
        return "a boolean";
      case Kind::kInt64:
      case Kind::kUint64:
        return "an integer";
      case Kind::kDouble:
        return "a floating point number";
      case Kind::kString:
        return "a string";
      case Kind::kArray:
        return "a sequence";
      case Kind::kObject:
        return "a map";
    }
    return "a value";
  }

  bool envelope_level() const { return options_.envelope_tag && open_.size() == 1; }
  std::string missing_tag() const {
    return fmt::format("missing field `{}`", *options_.envelope_tag);
  }

  // The envelope checks that depend on where a value stands: the outermost value, the value
  // of the tag member, and the first element of the array form.
  bool before_value(bj::error_code& ec, Kind kind) {
    if (!options_.envelope_tag) return true;
    if (open_.empty() && kind != Kind::kObject && kind != Kind::kArray) {
      return stop(ec,
                  fmt::format("invalid type: {}, expected an object or an array", kind_name(kind)));
    }
    bool tag_position = false;
    if (open_.size() == 1) {
      const Node& parent = doc_.nodes_[open_.back()];
      if (parent.kind == Kind::kObject) {
        tag_position = expecting_tag_;
      } else if (parent.kind == Kind::kArray && doc_.nodes_.size() == 1) {
        tag_position = true;
        tag_seen_ = true;
      }
    }
    // Cleared for whatever value follows the tag key, so that values nested deeper or in later
    // members are not taken for the tag.
    expecting_tag_ = false;
    if (tag_position && kind != Kind::kString) {
      return stop(ec, fmt::format("invalid type: {}, expected a string", kind_name(kind)));
    }
    return true;
  }

  // The error code only makes the parser halt; parse reports the stored message in its place.
  bool stop(bj::error_code& ec, std::string message) {
    failure_ = std::move(message);
    ec = bj::error::syntax;
    return false;
  }

  // The returned reference is good only until the next push, which may reallocate the tape. The
  // end set here is final for scalars, while close overwrites it for containers.
  Node& push(Kind kind) {
    Node& n = doc_.nodes_.emplace_back();
    n.kind = kind;
    n.end = static_cast<std::uint32_t>(doc_.nodes_.size());
    return n;
  }
  void open(Kind kind) {
    // The index is kept rather than a pointer, because the tape may move while the children are
    // added.
    push(kind);
    open_.push_back(static_cast<std::uint32_t>(doc_.nodes_.size() - 1));
  }
  void close(std::size_t n) {
    Node& c = doc_.nodes_[open_.back()];
    c.count = static_cast<std::uint32_t>(n);
    c.end = static_cast<std::uint32_t>(doc_.nodes_.size());
    open_.pop_back();
  }
  void append_part(bj::string_view s) {
    // An empty piece opens a part too, so an empty string still gets a valid offset and a count of
    // 0.
    if (!part_open_) {
      part_start_ = doc_.strings_.size();
      part_open_ = true;
    }
    doc_.strings_.append(s.data(), s.size());
  }
  void finish_string(Node& n) {
    n.string_offset = static_cast<std::uint32_t>(part_start_);
    n.count = static_cast<std::uint32_t>(doc_.strings_.size() - part_start_);
    part_open_ = false;
  }

  Document& doc_;
  const ParseOptions& options_;
  // Tape indices of the containers not yet closed, outermost first.
  std::vector<std::uint32_t> open_;
  std::size_t part_start_ = 0;
  bool part_open_ = false;
  bool tag_seen_ = false;
  bool expecting_tag_ = false;
  std::string failure_;
};

namespace {

std::string at_position(std::string_view text, std::size_t offset, std::string_view message) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace

// The document must have been parsed with this same key as its envelope tag: there is no result
// for a missing tag, and the lookup after the loop relies on a match.
std::string_view envelope_tag(const Document& doc, std::string_view tag_key) {
  const Node& root = doc.node(doc.root());
  std::uint32_t child = doc.root() + 1;
  if (root.kind == Kind::kArray) return doc.string(child);
  for (std::uint32_t m = 0; m < root.count; ++m) {
    if (doc.string(child) == tag_key) break;
    // The value stands at child + 1 and its end is the next key, so a nested value is skipped in
    // one step. In {"v":[1,2],"t":"x"} the walk goes from node 1 to node 5 and returns node 6.
    child = doc.node(child + 1).end;
  }
  return doc.string(child + 1);
}

Result<Document> parse(std::string_view text, const ParseOptions& options) {
  // Keeps node indices and string offsets within 32 bits: each node takes at least one byte of
  // text, and decoded strings are no longer than their source.
  if (text.size() >= UINT32_MAX) return fail("JSON text too large");
  Document doc;
  DocumentBuilder::reserve(doc, text.size());

  bj::parse_options popts;
  popts.max_depth = kMaxDepth;
  bj::basic_parser<DocumentBuilder> parser(popts, doc, options);
  bj::error_code ec;
  // Passing false says that no more text follows, so a value cut short is reported as incomplete.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    const std::string& handler_failure = parser.handler().failure();
    std::string message;
    // Looked at first, because a stop by the handler also sets a plain syntax error that would
    // hide the real reason.
    if (!handler_failure.empty()) {
      message = handler_failure;
    } else if (ec == bj::error::too_deep) {
      message = "recursion limit exceeded";
    } else if (ec == bj::error::incomplete) {
      message = "EOF while parsing a value";
    } else {
      message = ec.message();
    }
    return Error{at_position(text, used, message)};
  }
  // The parser succeeds once one value is complete, so leftover text shows only in the consumed
  // length.
  if (used != text.size()) return Error{at_position(text, used, "trailing characters")};
  return doc;
}

}  // namespace tarnwick_core::json
