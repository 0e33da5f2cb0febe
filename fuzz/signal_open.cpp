// A sealed ICE signal from a peer: any payload opens or fails, never crashes; whatever opens
// reads as a signal; and a signal read from any JSON seals and opens to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "crypto/random.hpp"
#include "crypto/x25519.hpp"
#include "signal/signal.hpp"

namespace sg = tarnwick_core::signal;
namespace tc = tarnwick_core::crypto;

namespace {

struct Keys {
  tc::X25519Key a{}, b{}, a_pub{}, b_pub{};
  Keys() {
    tc::random_bytes(a);
    tc::random_bytes(b);
    a_pub = tc::x25519_public_key(a);
    b_pub = tc::x25519_public_key(b);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Keys keys;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sg::open_signal(keys.b, keys.a_pub, text);
  if (auto signal = sg::read_ice_signal(text)) {
    auto sealed = sg::seal_signal(keys.a, keys.b_pub, *signal);
    if (!sealed) return 0;
    const auto opened = sg::open_signal(keys.b, keys.a_pub, *sealed);
    const auto* back = std::get_if<sg::IceSignal>(&opened);
    if (back == nullptr || sg::write_ice_signal(*back) != sg::write_ice_signal(*signal))
      std::abort();
  }
  return 0;
}
