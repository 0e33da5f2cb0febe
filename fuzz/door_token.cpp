// The door-token verifier over any text, with a fixed key and with the door-key decoder fed
// the same bytes: neither may crash, and a token verifies only when its signature does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "reverse_proxy/door.hpp"

namespace rp = tarnwick_core::reverse_proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The base point of Ed25519: a valid key whose private half nobody here holds.
  static const auto key = rp::decode_door_key("WGZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmY");
  if (!key) std::abort();
  if (rp::verify_door_token(text, *key, "app", 0)) std::abort();
  (void)rp::decode_door_key(text);
  (void)rp::query_param(text, "t");
  (void)rp::safe_return_path(std::string(text));
  (void)rp::foreign_cookies(text);
  (void)rp::door_cookie_value(text);
  return 0;
}
