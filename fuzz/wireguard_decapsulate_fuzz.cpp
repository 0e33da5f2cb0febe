// Arbitrary datagrams into a session's decapsulate, against a session that has completed a
// handshake (so data, cookie and response paths all have state to reach). The first byte
// picks whether the input is taken as it is, or behind a valid header of each message type
// so that the fuzzer gets past type, size and index checks quickly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/random.hpp"
#include "wireguard/messages.hpp"
#include "wireguard/session.hpp"

namespace wg = tarnwick_core::wireguard;
namespace tc = tarnwick_core::crypto;

namespace {

struct State {
  std::unique_ptr<wg::Session> a, b;
  std::uint32_t b_index = 0;  // the receiver index A's data carries
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(2048);

  State() {
    tc::X25519Key ka{}, kb{};
    tc::random_bytes(ka);
    tc::random_bytes(kb);
    a = wg::new_session(ka, tc::x25519_public_key(kb), 0, 1u << 8);
    b = wg::new_session(kb, tc::x25519_public_key(ka), 0, 2u << 8);
    std::vector<std::uint8_t> b1(2048), b2(2048);
    auto r = a->initiate_handshake(b1, true);
    r = b->decapsulate(std::nullopt, r.bytes, b2);
    b_index = wg::load_le32(r.bytes.data() + wg::kRespSender);
    r = a->decapsulate(std::nullopt, r.bytes, b1);
    r = b->decapsulate(std::nullopt, r.bytes, b2);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static State s;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 5;
  ++data;
  --size;
  std::vector<std::uint8_t> msg;
  const std::size_t sizes[] = {0, wg::kInitiationSize, wg::kResponseSize, wg::kCookieReplySize,
                               wg::kDataHeaderSize + size};
  if (mode == 0) {
    msg.assign(data, data + size);
  } else {
    msg.assign(sizes[mode], 0);
    std::memcpy(msg.data(), data, std::min(size, msg.size()));
    wg::store_le32(msg.data(), mode);
    if (mode == 2) wg::store_le32(msg.data() + wg::kRespReceiver, s.b_index);
    if (mode == 3) wg::store_le32(msg.data() + wg::kCookieReceiver, s.b_index);
    if (mode == 4) {
      std::memmove(msg.data() + wg::kDataHeaderSize, data, size);
      wg::store_le32(msg.data() + wg::kDataReceiver, s.b_index);
      std::memset(msg.data() + wg::kDataCounter, 0, 8);
      if (size >= 8) std::memcpy(msg.data() + wg::kDataCounter, data, 8);
    }
  }
  const auto r = s.b->decapsulate(std::nullopt, msg, s.buf);
  if (!r.bytes.empty() && (r.bytes.data() < s.buf.data() ||
                           r.bytes.data() + r.bytes.size() > s.buf.data() + s.buf.size()))
    __builtin_trap();
  (void)s.b->tick_timers(s.buf);
  return 0;
}
