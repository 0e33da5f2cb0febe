// Small text helpers shared by the parsers of settings, files and server fields.
#pragma once

#include <string_view>

namespace tarnwick_core {

// `text` without the ASCII white space (space, \t, \n, \r, \f, \v) at either end.
inline std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace tarnwick_core
