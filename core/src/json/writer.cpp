/*
 * Builds JSON text by appending to one string, choosing commas and line breaks as each token
 * arrives. Values, keys and opening brackets first go through before_value, which picks the
 * separator from the top of the container stack and the after_key_ flag. Opening pushes a stack
 * entry and closing pops it, so the caller must pair begin with end and follow a key with one
 * value.
 */
#include "json/writer.hpp"

#include <cmath>

#include <fmt/format.h>

namespace tarnwick_core::json {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t len;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  // C0 and C1 could only begin overlong two-byte forms, so starting at C2 leaves no overlong case
  // to test for length 2.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
  // is refused instead of read past it.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t len = utf8_sequence(text, i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD
        // Only the bad byte is skipped, so E2 82 followed by a quote gives two U+FFFD and the
        // quote is still escaped.
        ++i;
      } else {
        out.append(text.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(has_members_.size() * 2, ' ');
}

void Writer::before_value() {
  // The comma and indentation were already written before the key, so its value needs none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_members_.empty()) return;
  if (has_members_.back()) out_ += ',';
  has_members_.back() = true;
  if (style_ == Style::kPretty) newline_indent();
}

void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  has_members_.push_back(false);
}

void Writer::close(char bracket) {
  bool had = has_members_.back();
  // Popped before the indentation is written, so the closing bracket lines up with the parent's
  // level; an empty container stays on one line.
  has_members_.pop_back();
  if (had && style_ == Style::kPretty) newline_indent();
  out_ += bracket;
}

Writer& Writer::begin_object() {
  open('{');
  return *this;
}
Writer& Writer::end_object() {
  close('}');
  return *this;
}
Writer& Writer::begin_array() {
  open('[');
  return *this;
}
Writer& Writer::end_array() {
  close(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_escaped(out_, name);
  out_ += style_ == Style::kPretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::value(std::string_view text) {
  before_value();
  append_escaped(out_, text);
  return *this;
}
Writer& Writer::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::value(std::int64_t n) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", n);
  return *this;
}
Writer& Writer::value(std::uint64_t n) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", n);
  return *this;
}
Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}
Writer& Writer::number(float f) {
  // Tested before before_value because null() makes that call itself, and a second one would add a
  // stray comma inside an array.
  if (!std::isfinite(f)) return null();
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", f);
  return *this;
}

}  // namespace tarnwick_core::json
