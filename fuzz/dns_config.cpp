// A pushed DNS configuration: whatever the server sends, every resolver file name that comes
// out of the cleaning is one the resolver folder can take (no path, no dot names).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "config_agent/dispatch.hpp"
#include "config_agent/server_push.hpp"
#include "tunnel/resolver_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto push = tarnwick_core::read_server_push(text);
  if (!push) return 0;
  const auto* config = std::get_if<tarnwick_core::DnsConfig>(&*push);
  if (config == nullptr) return 0;
  const auto cleaned = tarnwick_core::clean_dns_config(*config);
  for (const std::string& name : tarnwick_core::tunnel::wanted_resolver_names(cleaned)) {
    if (!tarnwick_core::tunnel::valid_resolver_name(name)) std::abort();
    if (name.find('/') != std::string::npos || name == "." || name == "..") std::abort();
  }
  return 0;
}
