// Small text helpers shared by the parsers of settings, files and server fields.
#pragma once

#include <string_view>
#include <vector>

namespace tarnwick_core {

// `text` without the ASCII white space (space, \t, \n, \r, \f, \v) at either end.
inline std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// The parts of `text` between the `separator`s: a separator at the very end ends the last part
// and starts none (so a file's lines come without a trailing empty one); views into `text`.
inline std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace tarnwick_core
