/*
 * Turns a recorded host change into one short phrase: describe() hands the variant to Describe,
 * and the overload for the kind it holds formats that kind's fields.
 */
#include "underlay/host_changes.hpp"

#include <fmt/format.h>

namespace tarnwick_core::underlay {

namespace {

// std::visit needs an overload for each kind in HostChange, so a kind added there does not compile
// until it has one here.
struct Describe {
  std::string operator()(const ResolverFileChange& c) const {
    return fmt::format("resolver file {}/{}", c.dir, c.name);
  }
  std::string operator()(const ResolverDirChange& c) const {
    return fmt::format("resolver directory {}", c.dir);
  }
  std::string operator()(const NftTableChange& c) const {
    return fmt::format("nft table {} {}", c.family, c.name);
  }
  std::string operator()(const HostRouteChange& c) const {
    if (c.gateway) {
      return fmt::format("host route {} via {} dev {}", c.host.to_string(), c.gateway->to_string(),
                         c.device);
    }
    return fmt::format("host route {} dev {}", c.host.to_string(), c.device);
  }
  std::string operator()(const Ipv6BlockChange& c) const {
    return fmt::format("IPv6 block {}", c.half);
  }
};

}  // namespace

std::string describe(const HostChange& change) {
  return std::visit(Describe{}, change);
}

}  // namespace tarnwick_core::underlay
