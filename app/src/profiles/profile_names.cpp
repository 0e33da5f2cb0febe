#include "profiles/profile_names.hpp"

#include <cstdint>
#include <optional>

namespace tarnwick_app {
namespace {

// One UTF-8 sequence at `at`: its code point and length. The page's text arrives through the
// JSON reader, which has already refused invalid UTF-8; a stray byte counts as one character.
struct CodePoint {
  char32_t value;
  std::size_t length;
};

CodePoint decode_at(std::string_view s, std::size_t at) {
  const auto b0 = static_cast<std::uint8_t>(s[at]);
  std::size_t length = b0 < 0x80           ? 1
                       : (b0 >> 5) == 0x6  ? 2
                       : (b0 >> 4) == 0xE  ? 3
                       : (b0 >> 3) == 0x1E ? 4
                                           : 1;
  if (at + length > s.size()) length = 1;
  if (length == 1) return {b0, 1};
  char32_t value = b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i)
    value = (value << 6) | (static_cast<std::uint8_t>(s[at + i]) & 0x3F);
  return {value, length};
}

// The code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

tarnwick_core::Result<std::string> check_profile_name(std::string_view name) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is not white space
  std::optional<std::size_t> first;
  std::size_t chars = 0;
  std::size_t chars_at_end = 0;
  for (std::size_t at = 0; at < name.size();) {
    const CodePoint cp = decode_at(name, at);
    if (!is_white_space(cp.value)) {
      if (!first) {
        first = at;
        chars = 0;
      }
      end = at + cp.length;
    }
    if (first) {
      ++chars;
      if (!is_white_space(cp.value)) chars_at_end = chars;
    }
    at += cp.length;
  }
  if (!first) return tarnwick_core::fail("give the profile a name");
  begin = *first;
  if (chars_at_end > kMaxProfileNameChars)
    return tarnwick_core::fail("a profile name is 40 characters or fewer");
  return std::string(name.substr(begin, end - begin));
}

bool same_profile_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace tarnwick_app
