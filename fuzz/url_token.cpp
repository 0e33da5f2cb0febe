// The relay URL and token of a relay grant, and the control URL: every reader takes any text,
// and a URL shown without its credentials never grows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config_agent/dispatch.hpp"
#include "tls/websocket.hpp"
#include "util/url_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto target = tarnwick_core::tls::parse_websocket_url(text)) {
    if (target->target.empty() || target->target.front() != '/') std::abort();
  }
  if (tarnwick_core::url_without_userinfo(text).size() > text.size()) std::abort();
  (void)tarnwick_core::relay_host_from_url(text);
  if (auto token = tarnwick_core::parse_relay_token(text)) {
    if (text.size() != 64) std::abort();
  }
  return 0;
}
