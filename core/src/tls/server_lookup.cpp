/*
 * Turns a host and a decimal port into TCP endpoints. The awaitable form checks the port and
 * answers address literals itself; a name it passes to the blocking form on a separate thread,
 * bounded by the caller's limit and thread budget. The blocking form wraps getaddrinfo and
 * rewrites its failures as the texts callers expect.
 */
#include "tls/server_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

namespace tarnwick_core::tls {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The texts Asio's resolver gave for the same failures, so that a failed connect reads as
// it always did.
std::string lookup_error_text(int status, int system_error) {
  switch (status) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return boost::system::error_code(asio::error::host_not_found).message();
    case EAI_AGAIN:
      return boost::system::error_code(asio::error::host_not_found_try_again).message();
    case EAI_SYSTEM:
      // EAI_SYSTEM says no more than that a system call failed; the reason is in the errno the
      // caller saved.
      return std::system_category().message(system_error);
    default:
      return ::gai_strerror(status);
  }
}

}  // namespace

Result<std::vector<tcp::endpoint>> lookup_server_blocking(const std::string& host,
                                                          const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (status != 0) return fail("{}", lookup_error_text(status, errno));
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    tcp::endpoint endpoint;
    // Checked before the raw copy below, which would otherwise write past the endpoint's storage.
    if (entry->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(list);
  // A successful call that left no usable address reads as a host that was not found.
  if (endpoints.empty()) return fail("{}", lookup_error_text(EAI_NONAME, 0));
  return endpoints;
}

asio::awaitable<std::optional<Result<std::vector<tcp::endpoint>>>> lookup_server(
    std::string host, std::string port, std::chrono::milliseconds limit,
    runtime::detail::ThreadBudget& threads) {
  std::uint16_t number = 0;
  // The end check rejects "80x", and the 16-bit type rejects "65536" as out of range.
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || error != std::errc{} || end != port.data() + port.size()) {
    co_return Result<std::vector<tcp::endpoint>>(fail("invalid port {}", port));
  }
  boost::system::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, number)};
  // The work owns its strings because it may outlast this coroutine when the limit runs out first.
  auto work = [host = std::move(host), port = std::move(port)] {
    return lookup_server_blocking(host, port);
  };
  auto looking = runtime::run_on_own_thread_within(threads, limit, std::move(work));
  co_return co_await std::move(looking);
}

}  // namespace tarnwick_core::tls
