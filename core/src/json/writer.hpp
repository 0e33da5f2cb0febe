// A small JSON writer with the exact output the protocol and the configuration files need:
// compact (no whitespace between tokens) or pretty (two-space indentation, "key": value),
// members in the order they are written, and fixed escaping rules:
//  - quote and backslash with a backslash; \b \f \n \r \t; other characters below 0x20 as
//    \u00XX with lower-case hex; everything else, non-ASCII included, as UTF-8 unchanged;
//  - bytes that are not valid UTF-8 (an OS path, say) become U+FFFD, so the output is always
//    valid JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_core::json {

// Appends `text` as a JSON string literal, quotes included.
void append_escaped(std::string& out, std::string_view text);

class Writer {
 public:
  enum class Style { kCompact, kPretty };
  explicit Writer(Style style = Style::kCompact) : style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The key of the next member; the value follows with one of the calls below.
  Writer& key(std::string_view name);

  Writer& value(std::string_view text);
  Writer& value(const char* text) { return value(std::string_view(text)); }
  Writer& value(const std::string& text) { return value(std::string_view(text)); }
  Writer& value(bool b);
  Writer& value(std::int64_t n);
  Writer& value(std::uint64_t n);
  Writer& value(int n) { return value(static_cast<std::int64_t>(n)); }
  Writer& value(unsigned n) { return value(static_cast<std::uint64_t>(n)); }
  Writer& value(std::uint16_t n) { return value(static_cast<std::uint64_t>(n)); }
  Writer& value(std::uint8_t n) { return value(static_cast<std::uint64_t>(n)); }
  Writer& null();
  // The shortest text that reads back as the same float; null when it is not finite.
  Writer& number(float f);
  template <class T>
  Writer& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }
  template <class T>
  Writer& value(const std::vector<T>& list) {
    begin_array();
    for (const T& item : list) value(item);
    return end_array();
  }

  const std::string& text() const& { return out_; }
  std::string text() && { return std::move(out_); }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent();

  Style style_;
  std::string out_;
  // One entry per open container: whether it has members yet.
  std::vector<bool> has_members_;
  bool after_key_ = false;
};

}  // namespace tarnwick_core::json
