#include "support/netns.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <cstdlib>

namespace tarnwick_test {

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::string netns_unavailable_reason() {
  if (::geteuid() != 0) return "not running as root";
  if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/usr/bin/ip", X_OK) != 0)
    return "the ip command (iproute2) is not installed";
  // Making and removing a namespace is the real test: containers without CAP_SYS_ADMIN
  // refuse it even for root.
  const std::string name = fmt::format("tw-probe-{}", ::getpid());
  const std::string add = fmt::format("ip netns add {} 2>/dev/null", name);
  if (std::system(add.c_str()) != 0) return "ip netns add failed (no CAP_SYS_ADMIN?)";
  const std::string del = fmt::format("ip netns del {} 2>/dev/null", name);
  (void)std::system(del.c_str());
  return {};
}

}  // namespace tarnwick_test
