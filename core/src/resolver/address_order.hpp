// The order in which the C library's getaddrinfo gives a name's addresses (destination address
// selection), whichever source answered: a destination this machine has no route to goes
// last, then one whose scope matches its source address's, one whose source address is not
// deprecated, one whose label matches its source's, the higher precedence, the native
// transport, the smaller scope and the longer prefix shared with its source, in that order;
// otherwise the order the sources gave. The label, precedence and IPv4 scope tables are
// /etc/gai.conf's when it gives them, the C library's own otherwise. The source address of each
// destination is asked of the kernel at each sort, as the C library asks it at each call; the
// machine's own addresses (deprecated or not, their networks, their links) are dumped again
// only when the kernel says one changed, so that a lookup never waits on the routing layer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tarnwick_core::resolver {

// gai.conf's tables, most specific entry first.
struct AddressPolicy {
  struct Prefix {
    std::array<unsigned char, 16> prefix{};
    unsigned bits = 0;
    int value = 0;
  };
  struct Scope {
    std::uint32_t address = 0;  // host byte order, masked
    std::uint32_t mask = 0;
    int scope = 14;
  };
  std::vector<Prefix> labels;
  std::vector<Prefix> precedences;
  std::vector<Scope> scopes;  // of IPv4 addresses

  // The C library's tables, as without gai.conf.
  static AddressPolicy defaults();
  // gai.conf's text: its "label", "precedence" and "scopev4" lines each replace that whole
  // table (with a catch-all entry added unless one is given), as the C library reads them;
  // lines it would not take are passed over. "reload" changes nothing here: the file is read
  // again whenever it changes.
  static AddressPolicy parse(std::string_view gai_conf);

  int label(const boost::asio::ip::address& address) const;
  int precedence(const boost::asio::ip::address& address) const;
  int scope(const boost::asio::ip::address& address) const;
};

// What the sort knows of the source address the kernel would use for one destination.
struct SourceFacts {
  std::optional<boost::asio::ip::address> source;  // none: no route
  bool deprecated = false;
  unsigned prefix_length = 0;         // of the source's own network, when known
  std::uint32_t index = 0xffffffffu;  // its interface, when known
  bool native = false;                // the interface is not a tunnel of IPv6 over IPv4
};

// `addresses` in order, from the facts of each (same length): what sort_addresses does after
// asking the kernel, apart so that the rules can be shown on facts a test writes.
std::vector<boost::asio::ip::address> order_addresses(
    const std::vector<boost::asio::ip::address>& addresses, const std::vector<SourceFacts>& facts,
    const AddressPolicy& policy);

// Sorts `addresses` in place. Asks the kernel for the source address of each (a connected UDP
// socket, no packet sent) when there is more than one. On the thread that made it, in its
// network namespace: the machine's interfaces are kept per thread.
void sort_addresses(std::vector<boost::asio::ip::address>& addresses,
                    const AddressPolicy& policy = AddressPolicy::defaults());

// The families the machine has an address of besides loopback ones, as the C library counts
// them for a lookup of "any" family: when only one has, only that one is looked up.
struct ConfiguredFamilies {
  bool ipv4 = true;
  bool ipv6 = true;
};
ConfiguredFamilies configured_families();

}  // namespace tarnwick_core::resolver
