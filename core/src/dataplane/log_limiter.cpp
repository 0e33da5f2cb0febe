#include "dataplane/log_limiter.hpp"

#include <fmt/format.h>

namespace tarnwick_core::dataplane {

std::string suppressed_suffix(std::uint64_t count) {
  if (count == 0) return {};
  return fmt::format(" ({} more since the last report)", count);
}

}  // namespace tarnwick_core::dataplane
