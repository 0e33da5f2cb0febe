// Any frame text: read_server_push returns a value or an error, never crashes, and only texts
// that are JSON can read.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config_agent/server_push.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto push = tarnwick_core::read_server_push(text);
  if (push.ok()) {
    boost::system::error_code ec;
    boost::json::parse(text, ec);
    if (ec) std::abort();
  } else if (push.error().empty()) {
    std::abort();
  }
  return 0;
}
