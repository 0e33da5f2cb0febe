// The address allow/deny rules of a published service. Every way into a service tests the
// visitor's address against its rules before anything else of the service runs. The rules
// speak IPv4 only: an IPv6 visitor gets in only when the service has no rules at all.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "config_agent/hosted_services.hpp"

namespace tarnwick_core::reverse_proxy {

enum class Access { allowed, refused };

// Whether `cidr` is a valid IPv4 network ("a.b.c.d/n": strict dotted quad without leading
// zeros, 0 <= n <= 32, no host bits set) that contains `address`. An invalid text contains
// nothing.
bool ipv4_cidr_contains(std::string_view cidr, const boost::asio::ip::address_v4& address);

// Allow rules, when there is one, must contain the address; then any containing deny rule
// refuses it. An empty list allows everyone; rule types other than exactly "allow" and
// "deny" count only as "the list is not empty".
Access check_service_access(std::span<const ServiceIpRule> rules,
                            const boost::asio::ip::address& client);

// The rule list a raw relay reads for each new connection or source, replaced whole by
// every push that still lists the relay's service.
class SharedRules {
 public:
  using List = std::vector<ServiceIpRule>;
  explicit SharedRules(List rules) : rules_(std::make_shared<const List>(std::move(rules))) {}

  void replace(List rules) {
    auto next = std::make_shared<const List>(std::move(rules));
    std::lock_guard lock(mutex_);
    rules_.swap(next);
  }
  std::shared_ptr<const List> current() const {
    std::lock_guard lock(mutex_);
    return rules_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const List> rules_;
};

}  // namespace tarnwick_core::reverse_proxy
