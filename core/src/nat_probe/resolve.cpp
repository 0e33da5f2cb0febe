#include "nat_probe/resolve.hpp"

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nat_probe/probe_message.hpp"

namespace tarnwick_core::nat_probe {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

asio::awaitable<Result<ip::udp::endpoint>> resolve_probe_server(ip::udp::socket& socket,
                                                                std::string_view host,
                                                                std::uint16_t port) {
  boost::system::error_code ec;
  const ip::udp::endpoint local = socket.local_endpoint(ec);
  if (ec) co_return fail("this socket has no local address ({})", ec.message());
  const bool want_v4 = local.address().is_v4();

  ip::udp::resolver resolver(socket.get_executor());
  auto [error, results] = co_await resolver.async_resolve(std::string(host), std::to_string(port),
                                                          asio::as_tuple(asio::use_awaitable));
  if (error) co_return fail("could not resolve {} ({})", host, error.message());

  std::vector<ip::udp::endpoint> all;
  for (const auto& entry : results) {
    const ip::udp::endpoint endpoint = entry.endpoint();
    if (endpoint.address().is_v4() == want_v4) co_return endpoint;
    all.push_back(endpoint);
  }
  co_return fail(
      "{} resolved only to {}, and this socket is {} - none of them is reachable from it", host,
      socket_address_list(all), want_v4 ? "IPv4" : "IPv6");
}

}  // namespace tarnwick_core::nat_probe
