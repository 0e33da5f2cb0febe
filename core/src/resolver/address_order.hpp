// The order in which the C library's getaddrinfo gives a name's addresses (its default policy
// of destination address selection): a destination this machine has no route to goes last,
// then one whose scope and kind match the source address it would be reached from, then by
// precedence (IPv6 before IPv4, loopback first), then the smaller scope and the longer match.
// DNS answers come sorted by c-ares already; the hosts file and other sources are sorted here.
#pragma once

#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tarnwick_core::resolver {

// Sorts `addresses` in place, stably. Asks the kernel for the source address of each (a
// connected UDP socket, no packet sent) when there is more than one.
void sort_addresses(std::vector<boost::asio::ip::address>& addresses);

}  // namespace tarnwick_core::resolver
