// The ClientHello reader over any bytes: it must never read outside them, and its answer must
// not change when more bytes follow a complete answer (what the TLS listener relies on when it
// stops reading).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "reverse_proxy/client_hello.hpp"

using tarnwick_core::reverse_proxy::HelloScan;
using tarnwick_core::reverse_proxy::scan_client_hello;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const HelloScan whole = scan_client_hello(bytes);
  if (whole.status != HelloScan::Status::done && whole.server_name) std::abort();
  // Every prefix that is already decided must agree with the whole.
  for (std::size_t n = 0; n < size; n += 1 + n / 8) {
    const HelloScan part = scan_client_hello(bytes.first(n));
    if (part.status == HelloScan::Status::need_more) continue;
    if (part.status != whole.status || part.server_name != whole.server_name) std::abort();
  }
  return 0;
}
