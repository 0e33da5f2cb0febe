// The output of `ip -j -4 route show default`, as any text: the reader finds a route or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "underlay/exit_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto index = [](std::string_view name) -> tarnwick_core::Result<unsigned> {
    if (name.empty() || name.size() > 15) return tarnwick_core::fail("Invalid interface name");
    return static_cast<unsigned>(name.size());
  };
  if (auto route = tarnwick_core::underlay::parse_default_route(text, "utun3", index)) {
    if (route->interface == "utun3") std::abort();
  }
  return 0;
}
