/*
 * Holds small, stateless text helpers for building admin requests: cleaning the server address,
 * escaping text for URLs, and checking ids and header values before use.
 */
#include "admin_client/url.hpp"

namespace tarnwick_app::admin {

std::string_view trim_trailing_slashes(std::string_view server_url) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  return server_url;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out.push_back(c);
    } else {
      // The high four bits pick the first digit and the low four the second: "/" is 0x2F, giving 2
      // and 15, so "%2F".
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

bool usable_path_segment(std::string_view id) {
  return !id.empty() && id != "." && id != "..";
}

// Tab is refused too, while an empty value and bytes from 0x80 up pass.
bool usable_header_value(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

}  // namespace tarnwick_app::admin
