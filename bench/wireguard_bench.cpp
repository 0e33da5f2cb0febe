// Engine cost beyond the cipher: encapsulate + decapsulate of 1,420-byte packets between two
// sessions, against OpenSSL's ChaCha20-Poly1305 sealing and opening the same buffers, on one
// core; then completed handshakes per second.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "crypto/random.hpp"
#include "wireguard/session.hpp"

namespace wg = tarnwick_core::wireguard;
namespace tc = tarnwick_core::crypto;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPacket = 1420;
constexpr auto kRun = std::chrono::milliseconds(1500);

std::vector<std::uint8_t> ip_packet() {
  std::vector<std::uint8_t> p(kPacket, 0x5a);
  p[0] = 0x45;
  p[2] = kPacket >> 8;
  p[3] = kPacket & 0xff;
  return p;
}

struct Pair {
  std::unique_ptr<wg::Session> a, b;
};

// Real time plus a shift, so the handshake loop can step past the responder's limit on
// initiation frequency without waiting for it.
class SteppedClock final : public wg::Clock {
 public:
  wg::Instant now() const override { return std::chrono::steady_clock::now() + shift; }
  wg::WallTime wall_now() const override {
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<wg::WallTime::duration>(shift);
  }
  wg::Duration shift{};
};

Pair make_pair(std::shared_ptr<const wg::Clock> clock = wg::system_clock()) {
  tc::X25519Key ka{}, kb{};
  tc::random_bytes(ka);
  tc::random_bytes(kb);
  return {wg::new_session(ka, tc::x25519_public_key(kb), 0, 1u << 8, clock),
          wg::new_session(kb, tc::x25519_public_key(ka), 0, 2u << 8, clock)};
}

const auto kSource = boost::asio::ip::make_address("192.0.2.1");

// One full handshake (initiation, response, confirmation); false if any step failed.
bool handshake(Pair& p, std::vector<std::uint8_t>& b1, std::vector<std::uint8_t>& b2) {
  auto r = p.a->initiate_handshake(b1, true);
  r = p.b->decapsulate(kSource, r.bytes, b2);
  if (r.type != wg::SessionResult::Type::WriteToNetwork) return false;
  r = p.a->decapsulate(kSource, r.bytes, b1);
  if (r.type != wg::SessionResult::Type::WriteToNetwork) return false;
  r = p.b->decapsulate(kSource, r.bytes, b2);
  return r.type == wg::SessionResult::Type::Done;
}

double engine_gbps(Pair& p) {
  const auto pkt = ip_packet();
  std::vector<std::uint8_t> wire(2048), back(2048);
  std::uint64_t bytes = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < kRun) {
    for (int i = 0; i < 256; ++i) {
      const auto e = p.a->encapsulate(pkt, wire);
      const auto d = p.b->decapsulate(kSource, e.bytes, back);
      if (d.type != wg::SessionResult::Type::WriteToTunnelV4) std::abort();
      bytes += kPacket;
    }
  }
  return bytes * 8 / std::chrono::duration<double>(Clock::now() - start).count() / 1e9;
}

double aead_gbps() {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  std::uint8_t key[32], nonce[12] = {};
  tc::random_bytes(key);
  EVP_EncryptInit_ex(enc, cipher, nullptr, key, nullptr);
  EVP_DecryptInit_ex(dec, cipher, nullptr, key, nullptr);
  const auto pkt = ip_packet();
  std::vector<std::uint8_t> wire(2048), back(2048);
  std::uint64_t bytes = 0, counter = 0;
  int len = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < kRun) {
    for (int i = 0; i < 256; ++i) {
      ++counter;
      for (int k = 0; k < 8; ++k) nonce[4 + k] = std::uint8_t(counter >> (8 * k));
      EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
      EVP_EncryptUpdate(enc, wire.data(), &len, pkt.data(), kPacket);
      EVP_EncryptFinal_ex(enc, wire.data() + kPacket, &len);
      EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, wire.data() + kPacket);
      EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
      EVP_DecryptUpdate(dec, back.data(), &len, wire.data(), kPacket);
      EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, wire.data() + kPacket);
      if (EVP_DecryptFinal_ex(dec, back.data() + kPacket, &len) != 1) std::abort();
      bytes += kPacket;
    }
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(cipher);
  return bytes * 8 / std::chrono::duration<double>(Clock::now() - start).count() / 1e9;
}

double handshakes_per_sec() {
  auto clock = std::make_shared<SteppedClock>();
  Pair p = make_pair(clock);
  std::vector<std::uint8_t> b1(2048), b2(2048);
  std::uint64_t n = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < kRun) {
    // Past the initiation flood limit, and slower (in engine time) than the rate at which a
    // session considers itself under load and starts answering with cookies.
    clock->shift += std::chrono::milliseconds(200);
    if (!handshake(p, b1, b2)) std::abort();
    ++n;
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  Pair p = make_pair();
  std::vector<std::uint8_t> b1(2048), b2(2048);
  if (!handshake(p, b1, b2)) {
    std::fprintf(stderr, "handshake failed\n");
    return 1;
  }
  double best_engine = 0, best_aead = 0;
  // Alternate the two so that frequency changes hit both alike; keep the best of each.
  for (int round = 0; round < 3; ++round) {
    best_engine = std::max(best_engine, engine_gbps(p));
    best_aead = std::max(best_aead, aead_gbps());
  }
  const double hs = handshakes_per_sec();
  std::printf("%-44s %10s\n", "1,420-byte packets, one core", "Gbit/s");
  std::printf("%-44s %10.3f\n", "engine encapsulate+decapsulate", best_engine);
  std::printf("%-44s %10.3f\n", "OpenSSL ChaCha20-Poly1305 seal+open", best_aead);
  std::printf("%-44s %10.0f\n", "completed handshakes per second", hs);
  std::printf("ratio engine/aead: %.3f\n", best_engine / best_aead);
  return 0;
}
