#include "util/url_text.hpp"

#include <algorithm>

namespace tarnwick_core {

std::string url_without_userinfo(std::string_view url) {
  std::size_t authority = 0;
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    authority = scheme_end + 3;
  }
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  // The last "@" of the authority, so that no piece of a password with an "@" in it stays.
  const std::string_view host_part = url.substr(authority, authority_end - authority);
  const auto at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out.append(url.substr(authority + at + 1));
  return out;
}

}  // namespace tarnwick_core
