// A hosted service as the coordination server pushes one, for the gateway's tests: the fields
// every service has; the rest (a relay port, a password, the door, address rules) stay unset
// for the test to add.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "config_agent/hosted_services.hpp"

namespace tarnwick_test {

inline tarnwick_core::HostedService hosted_service(std::int64_t id, std::string slug,
                                                   std::string mode, std::string address,
                                                   std::uint16_t port) {
  tarnwick_core::HostedService service;
  service.id = id;
  service.slug = std::move(slug);
  service.mode = std::move(mode);
  service.resource_address = std::move(address);
  service.target_port = port;
  return service;
}

}  // namespace tarnwick_test
