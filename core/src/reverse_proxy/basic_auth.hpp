// HTTP Basic authentication of published services against a PHC password hash (Argon2),
// with the credential cache of one HTTP listener: a (password, hash) pair is hashed at most
// once per five minutes, right or wrong. Verification runs on a pool of its own, never on a
// thread of the runtime (one verify costs a large part of a second), and takes its turn at
// the listener's PasswordGate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "reverse_proxy/password_gate.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"

namespace tarnwick_core::reverse_proxy {

inline constexpr std::chrono::seconds kCredentialTtl{300};
// Enough for every real visitor of a listener; a stream of new wrong passwords cannot grow
// memory beyond it.
inline constexpr std::size_t kCredentialCacheCap = 4096;

// The password of an "Authorization" value: exactly "Basic " and canonical standard base64 of
// UTF-8 "user:password". None when anything of that fails.
std::optional<std::string> basic_password(std::string_view authorization);

// Lower-case hex SHA-256 of password ":" hash.
std::string credential_key(std::string_view password, std::string_view password_hash);

// Whether `password` matches the PHC string ("$argon2id$v=19$m=..,t=..,p=..$salt$hash", also
// argon2i and argon2d). An unreadable string or another algorithm is a mismatch. Blocks.
bool verify_phc_password(std::string_view password, const std::string& password_hash);

enum class BasicVerdict {
  right,
  wrong,
  busy,  // not verified: the queue of verifications is full for this source
};

class CredentialCache {
 public:
  explicit CredentialCache(runtime::Clock& clock, PasswordCheckLimits limits = {},
                           std::size_t cap = kCredentialCacheCap)
      : clock_(clock), cap_(cap), gate_(std::make_shared<PasswordGate>(limits)) {}

  // The Basic check of one request from `source`. Verifies on `pool`, after its turn at the
  // gate, when the verdict is not cached.
  boost::asio::awaitable<BasicVerdict> check(std::optional<std::string_view> authorization,
                                             const std::string& password_hash,
                                             const PasswordSource& source,
                                             runtime::BlockingPool& pool);
  PasswordGate& gate() { return *gate_; }

  // Argon2 verifications started so far, and entries held.
  std::size_t verifications() const { return verifications_.load(); }
  boost::asio::awaitable<std::size_t> size();

 private:
  struct Entry {
    bool right = false;
    runtime::Instant at{};
  };
  void store(const std::string& key, bool right);

  runtime::Clock& clock_;
  const std::size_t cap_;
  runtime::AsyncMutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::shared_ptr<PasswordGate> gate_;
  std::atomic<std::size_t> verifications_{0};
};

}  // namespace tarnwick_core::reverse_proxy
