// What follows a decryption: any plaintext a peer seals with a real session comes out of our
// session as it went in, padding included (or is refused as no IP packet), and the readers the
// policy and the outbound path apply to it stay inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/random.hpp"
#include "crypto/x25519.hpp"
#include "dataplane/inbound_policy.hpp"
#include "dataplane/outbound.hpp"
#include "ip_headers/ip_headers.hpp"
#include "wireguard/session.hpp"

namespace wg = tarnwick_core::wireguard;
namespace tc = tarnwick_core::crypto;
namespace dp = tarnwick_core::dataplane;
namespace ih = tarnwick_core::ip_headers;

namespace {

struct State {
  std::unique_ptr<wg::Session> a, b;
  std::vector<std::uint8_t> a_out = std::vector<std::uint8_t>(4096);
  std::vector<std::uint8_t> b_out = std::vector<std::uint8_t>(4096);

  State() {
    tc::X25519Key ka{}, kb{};
    tc::random_bytes(ka);
    tc::random_bytes(kb);
    a = wg::new_session(ka, tc::x25519_public_key(kb), 0, 1u << 8);
    b = wg::new_session(kb, tc::x25519_public_key(ka), 0, 2u << 8);
    auto r = a->initiate_handshake(a_out, true);
    r = b->decapsulate(std::nullopt, r.bytes, b_out);
    r = a->decapsulate(std::nullopt, r.bytes, a_out);
    r = b->decapsulate(std::nullopt, r.bytes, b_out);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static State s;
  if (size > 2000) return 0;
  const std::span<const std::uint8_t> plaintext(data, size);
  const auto sealed = s.a->encapsulate(plaintext, s.a_out);
  if (sealed.type != wg::SessionResult::Type::WriteToNetwork) return 0;
  const std::vector<std::uint8_t> datagram(sealed.bytes.begin(), sealed.bytes.end());
  const auto opened = s.b->decapsulate(std::nullopt, datagram, s.b_out);
  using Type = wg::SessionResult::Type;
  if (opened.type == Type::WriteToTunnelV4 || opened.type == Type::WriteToTunnelV6) {
    // The plaintext as sealed: the bytes given, then the zero padding up to 16 bytes.
    const std::size_t padded = (size + 15) / 16 * 16;
    if (opened.bytes.size() > padded) std::abort();
    for (std::size_t i = 0; i < opened.bytes.size(); ++i) {
      if (opened.bytes[i] != (i < size ? data[i] : 0)) std::abort();
    }
    const ih::Packet packet(opened.bytes.data(), opened.bytes.size());
    (void)dp::outbound_flow_key(packet);
    (void)dp::reply_flow_key(packet);
    for (const char* protocol : {"all", "tcp", "udp", "icmp"}) {
      dp::AccessRule rule{protocol, 1, 65535, std::nullopt};
      (void)dp::port_rule_matches(rule, packet);
    }
  }
  return 0;
}
