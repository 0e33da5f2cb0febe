/*
 * Asks a server which public endpoint it sees for a socket. The server's name is resolved once;
 * then each attempt sends a request and gives a single datagram its own wait from kAttemptWaits. A
 * reply counts only if its sender, its decoding, its nonce and the address in it all pass, and the
 * first such reply ends the probe. After the last failed attempt the socket is drained for a short
 * while, and the result is none.
 */
#include "nat_probe/startup_probe.hpp"

#include <string>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/log.hpp"
#include "nat_probe/probe_message.hpp"
#include "nat_probe/resolve.hpp"

namespace tarnwick_core::nat_probe {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace boost::asio::experimental::awaitable_operators;

void ProbeEnv::line(std::string_view text) const {
  log_line_to(log, text);
}

namespace {

constexpr std::size_t kReceiveBuffer = 512;

// The bytes stay in the caller's buffer, where the next receive overwrites them.
struct Datagram {
  ip::udp::endpoint from;
  std::size_t size = 0;
};

// One datagram before `deadline`, or none when the deadline passed or the receive failed.
asio::awaitable<std::optional<Datagram>> receive_until(ip::udp::socket& socket,
                                                       std::span<std::uint8_t> buffer,
                                                       runtime::Clock& clock,
                                                       runtime::Instant deadline) {
  ip::udp::endpoint from;
  // The first to finish cancels the other. as_tuple turns a receive error into an ordinary result;
  // thrown, it would leave `||` waiting for the clock until the deadline.
  auto outcome = co_await (socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()),
                                                     from, asio::as_tuple(asio::use_awaitable)) ||
                           clock.sleep_until(deadline));
  if (outcome.index() != 0) co_return std::nullopt;
  auto [error, size] = std::get<0>(outcome);
  if (error) co_return std::nullopt;
  co_return Datagram{from, size};
}

}  // namespace

asio::awaitable<std::optional<ip::udp::endpoint>> startup_nat_probe(
    ip::udp::socket& socket, const std::optional<ProbeTarget>& target, const ProbeEnv& env) {
  if (!target) co_return std::nullopt;
  Result<ip::udp::endpoint> resolved =
      co_await resolve_probe_server(socket, target->host, target->port);
  if (!resolved) {
    env.line(fmt::format("[tarnwick] NAT probe skipped: {}", resolved.error()));
    co_return std::nullopt;
  }
  const ip::udp::endpoint server = *resolved;
  const std::string server_text = socket_address_text(server);
  runtime::Clock& clock = *env.clock;
  std::vector<std::uint8_t> buffer(kReceiveBuffer);

  for (std::size_t n = 1; n <= kAttemptWaits.size(); ++n) {
    // A reply to attempt 1 that arrives during attempt 2 carries the old nonce, so it is rejected
    // below and uses up attempt 2.
    const std::string nonce = decimal_string(random_u64());
    const std::string request = encode_probe_request(nonce);
    auto [send_error, sent] = co_await socket.async_send_to(asio::buffer(request), server,
                                                            asio::as_tuple(asio::use_awaitable));
    (void)sent;
    if (send_error) {
      env.line(fmt::format("[tarnwick] NAT probe attempt {}: sending to {} failed: {}", n,
                           server_text, send_error.message()));
      // Moves on without waiting, as no reply can be due.
      continue;
    }
    // n starts at 1 for the log, so attempt 1 takes kAttemptWaits[0].
    const runtime::Instant deadline = clock.now() + kAttemptWaits[n - 1];
    const auto datagram = co_await receive_until(socket, buffer, clock, deadline);
    if (!datagram || datagram->from != server) continue;
    // Only the received bytes are decoded; beyond them the buffer may still hold an earlier
    // datagram.
    Result<StunReply> reply =
        decode_probe_reply(std::span<const std::uint8_t>(buffer.data(), datagram->size));
    if (!reply) continue;
    const ProbeReply& probe = std::get<ProbeReply>(*reply);
    if (probe.nonce != nonce) continue;
    const auto reported = parse_socket_address(probe.your_addr);
    if (!reported) continue;
    env.line(fmt::format("[tarnwick] NAT probe succeeded (attempt {}): public endpoint = {}", n,
                         socket_address_text(*reported)));
    co_return *reported;
  }

  // Answers that come just too late are logged, so a slow server is told apart from none.
  const runtime::Instant drain_end = clock.now() + kLateReplyDrain;
  // The deadline is fixed before the loop, so further replies do not extend it. Nothing is decoded
  // here: even a good answer to the last attempt is only logged.
  for (;;) {
    const auto datagram = co_await receive_until(socket, buffer, clock, drain_end);
    if (!datagram || datagram->from != server) break;
    env.line(fmt::format("[tarnwick] discarded a late NAT probe reply from {}", server_text));
  }
  env.line(fmt::format(
      "[tarnwick] NAT probe to {} failed after {} attempts - proceeding without a public "
      "endpoint. Peers will have no reflexive candidate, so anything not reachable on the LAN "
      "will need the relay",
      server_text, kAttemptWaits.size()));
  co_return std::nullopt;
}

}  // namespace tarnwick_core::nat_probe
