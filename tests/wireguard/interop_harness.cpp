// Test harness: our engine with one peer between a TUN device and a UDP socket, the least
// needed to speak WireGuard with a real peer. Started inside a network namespace by
// interop_test; it reads commands on standard input, one a line:
//   initiate      send a handshake initiation now
//   jump SECONDS  move the engine's clock forward (to reach the rekey time quickly)
//   quit
// and reports on standard output: "ready", "sent initiation", "answered initiation",
// "handshake N" for every completed handshake, and errors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "util/base64.hpp"
#include "wireguard/messages.hpp"
#include "wireguard/session.hpp"

namespace wg = tarnwick_core::wireguard;

namespace {

// Lets the engine's monotonic time run ahead of the real one by offset, so that a jump command
// ages the keys without waiting. Wall time stays real.
class ShiftedClock final : public wg::Clock {
 public:
  wg::Instant now() const override { return std::chrono::steady_clock::now() + offset; }
  wg::WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  wg::Duration offset{};
};

// Gives no key unless the text decodes to exactly 32 bytes; the copy below has no bound of its own
// and relies on that check.
std::optional<tarnwick_core::crypto::X25519Key> key(const char* b64) {
  auto bytes = tarnwick_core::base64_decode(b64);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  tarnwick_core::crypto::X25519Key k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Standard output is fully buffered when it goes to a file, and the test polls that file, so
  // each line is pushed out at once.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s TUN LISTEN_PORT PRIVATE_KEY PEER_KEY PEER_IP PEER_PORT\n",
                 argv[0]);
    return 2;
  }
  const auto priv = key(argv[3]);
  const auto peer = key(argv[4]);
  if (!priv || !peer) return 2;

  const int tun = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK);
  ifreq ifr{};
  // Without IFF_NO_PI every packet would carry a four-byte header in front, and the engine would
  // not see a bare IP packet.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, argv[1], IFNAMSIZ - 1);
  if (tun < 0 || ::ioctl(tun, TUNSETIFF, &ifr) != 0) {
    std::perror("tun");
    return 1;
  }
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(std::stoi(argv[2])));
  if (::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("bind");
    return 1;
  }
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_port = htons(static_cast<std::uint16_t>(std::stoi(argv[6])));
  ::inet_pton(AF_INET, argv[5], &endpoint.sin_addr);

  auto clock = std::make_shared<ShiftedClock>();
  // 25 is the persistent keepalive in seconds. The shift leaves the low byte of the session index
  // free for the key slot.
  auto session = wg::new_session(*priv, *peer, 25, 42u << 8, clock);
  std::vector<std::uint8_t> in(2048), out(2048);
  int handshakes = 0;
  std::optional<wg::Duration> last_age;

  auto send = [&](std::span<const std::uint8_t> d) {
    // Everything the engine sends passes here, so initiations started by a timer or an outgoing
    // packet are reported like commanded ones. The size check must precede the four-byte load.
    if (d.size() >= 4 && wg::load_le32(d.data()) == wg::kTypeInitiation) say("sent initiation");
    ::sendto(udp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&endpoint), sizeof endpoint);
  };
  auto act = [&](const wg::SessionResult& r) {
    switch (r.type) {
      case wg::SessionResult::Type::WriteToNetwork:
        send(r.bytes);
        break;
      case wg::SessionResult::Type::WriteToTunnelV4:
      case wg::SessionResult::Type::WriteToTunnelV6:
        if (::write(tun, r.bytes.data(), r.bytes.size()) < 0) std::perror("tun write");
        break;
      case wg::SessionResult::Type::Err:
        say("error " + std::string(wg::error_kind_name(r.error)));
        break;
      case wg::SessionResult::Type::Done:
        break;
    }
    // A handshake completed when the age of the last one drops.
    const auto age = session->stats().since_last_handshake;
    // For example, ages of 124 s and then 0 s report a new handshake; with no earlier age the
    // first one counts too.
    if (age && (!last_age || *age < *last_age)) say("handshake " + std::to_string(++handshakes));
    last_age = age;
  };

  say("ready");
  std::string command;
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    pollfd fds[3] = {{tun, POLLIN, 0}, {udp, POLLIN, 0}, {0, POLLIN, 0}};
    // A negative timeout would make poll wait without limit, so an overdue tick is clamped to
    // zero.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        next_tick - std::chrono::steady_clock::now());
    ::poll(fds, 3, static_cast<int>(std::max<long>(0, wait.count())));
    if (fds[0].revents & POLLIN) {
      // At most 64 packets are taken per round, so that a busy tunnel cannot hold up the socket,
      // the commands or the timers.
      for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::read(tun, in.data(), in.size());
        if (n <= 0) break;
        act(session->encapsulate(std::span(in.data(), static_cast<std::size_t>(n)), out));
      }
    }
    if (fds[1].revents & POLLIN) {
      for (int i = 0; i < 64; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(udp, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) break;
        boost::asio::ip::address_v4 src(ntohl(from.sin_addr.s_addr));
        const bool initiation = n >= 4 && wg::load_le32(in.data()) == wg::kTypeInitiation;
        const auto r = session->decapsulate(boost::asio::ip::address(src),
                                            std::span(in.data(), static_cast<std::size_t>(n)), out);
        if (initiation && r.type == wg::SessionResult::Type::WriteToNetwork)
          say("answered initiation");
        // The peer's address follows the last datagram the session did not refuse. It is set
        // before act, so a reply goes to the new address.
        if (r.type != wg::SessionResult::Type::Err) endpoint = from;
        act(r);
      }
    }
    // A closed input may show only POLLHUP; the read then returns 0 and the process ends. One byte
    // is read per round, and poll returns at once while more are waiting.
    if (fds[2].revents & (POLLIN | POLLHUP)) {
      char c;
      const ssize_t n = ::read(0, &c, 1);
      if (n <= 0) return 0;
      if (c != '\n') {
        command.push_back(c);
      } else {
        // With true, a new initiation is made even while an earlier one is unanswered.
        if (command == "initiate") act(session->initiate_handshake(out, true));
        if (command.rfind("jump ", 0) == 0) {
          clock->offset += std::chrono::seconds(std::stoi(command.substr(5)));
          say("jumped");
        }
        if (command == "quit") return 0;
        command.clear();
      }
    }
    if (std::chrono::steady_clock::now() >= next_tick) {
      act(session->tick_timers(out));
      // Ticks are scheduled on the real clock, so a jump of the engine's clock causes no burst of
      // them.
      next_tick += std::chrono::milliseconds(250);
    }
  }
}
