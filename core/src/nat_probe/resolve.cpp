/*
 * Picks the endpoint a given socket can send to for a host name and port: the socket's own local
 * address fixes the family, and the answers are tried in the order the resolver gave them.
 */
#include "nat_probe/resolve.hpp"

#include <string>
#include <vector>

#include "nat_probe/probe_message.hpp"
#include "resolver/resolver.hpp"

namespace tarnwick_core::nat_probe {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

asio::awaitable<Result<ip::udp::endpoint>> resolve_probe_server(ip::udp::socket& socket,
                                                                std::string_view host,
                                                                std::uint16_t port,
                                                                std::chrono::milliseconds limit) {
  boost::system::error_code ec;
  const ip::udp::endpoint local = socket.local_endpoint(ec);
  if (ec) co_return fail("this socket has no local address ({})", ec.message());
  // An IPv6 socket matches IPv6 answers only, since IPv4 addresses are not mapped: a name with
  // nothing but IPv4 addresses fails here.
  const bool want_v4 = local.address().is_v4();

  auto looking = resolver::look_up(std::string(host), limit);
  const resolver::Answer found = co_await std::move(looking);
  if (!found.ok()) co_return fail("could not resolve {} ({})", host, found.error);

  // Only addresses of the other family collect here, as a match returns at once; they serve the
  // error text.
  std::vector<ip::udp::endpoint> all;
  for (const auto& address : found.addresses) {
    const ip::udp::endpoint endpoint(address, port);
    if (endpoint.address().is_v4() == want_v4) co_return endpoint;
    all.push_back(endpoint);
  }
  co_return fail(
      "{} resolved only to {}, and this socket is {} - none of them is reachable from it", host,
      socket_address_list(all), want_v4 ? "IPv4" : "IPv6");
}

}  // namespace tarnwick_core::nat_probe
