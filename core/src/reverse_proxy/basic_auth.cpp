/*
 * Decides whether a request's Basic credentials match a stored Argon2 hash, and remembers the
 * verdict so that repeated requests skip the costly work. CredentialCache::check takes the
 * password out of the header and looks up a digest of it and the hash; on a miss it waits for a
 * turn at the gate, looks again, verifies on the pool and stores the result. Concurrent requests
 * share the entries under mutex_, which is held for a lookup or a store but not while waiting for
 * a turn or hashing.
 */
#include "reverse_proxy/basic_auth.hpp"

#include <algorithm>

#include <argon2.h>

#include "crypto/sha256.hpp"
#include "os_routes/command.hpp"
#include "reverse_proxy/http_message.hpp"
#include "util/base64.hpp"

namespace tarnwick_core::reverse_proxy {

namespace asio = boost::asio;

std::optional<std::string> basic_password(std::string_view authorization) {
  if (!is_visible_ascii(authorization) || !authorization.starts_with("Basic ")) {
    return std::nullopt;
  }
  const auto decoded = base64_decode(authorization.substr(6));
  if (!decoded) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  if (os_routes::utf8_lossy(text) != text) return std::nullopt;
  // The first colon ends the user name, which is dropped: "ann:a:b" gives "a:b", and "ann:" gives
  // an empty password rather than none.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(colon + 1));
}

// With the hash in the key, a changed hash misses the verdicts stored under the old one, and the
// map holds digests instead of passwords.
std::string credential_key(std::string_view password, std::string_view password_hash) {
  std::string material;
  material.reserve(password.size() + 1 + password_hash.size());
  material.append(password).append(":").append(password_hash);
  const auto digest =
      crypto::sha256({reinterpret_cast<const std::uint8_t*>(material.data()), material.size()});
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  std::fill(material.begin(), material.end(), '\0');
  return out;
}

// The closing "$" of each prefix keeps argon2id strings from being taken for argon2i.
bool verify_phc_password(std::string_view password, const std::string& password_hash) {
  argon2_type type;
  if (password_hash.starts_with("$argon2id$")) {
    type = Argon2_id;
  } else if (password_hash.starts_with("$argon2i$")) {
    type = Argon2_i;
  } else if (password_hash.starts_with("$argon2d$")) {
    type = Argon2_d;
  } else {
    return false;
  }
  return argon2_verify(password_hash.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

asio::awaitable<BasicVerdict> CredentialCache::check(std::optional<std::string_view> authorization,
                                                     const std::string& password_hash,
                                                     const PasswordSource& source,
                                                     runtime::BlockingPool& pool) {
  const auto verdict = [](bool right) { return right ? BasicVerdict::right : BasicVerdict::wrong; };
  if (!authorization) co_return BasicVerdict::wrong;
  std::optional<std::string> password = basic_password(*authorization);
  if (!password) co_return BasicVerdict::wrong;
  const std::string key = credential_key(*password, password_hash);
  const auto cached = [&]() -> asio::awaitable<std::optional<bool>> {
    auto guard = co_await mutex_.lock();
    auto it = entries_.find(key);
    // An entry exactly 300 seconds old counts as expired, as it does in store().
    if (it != entries_.end() && clock_.now() - it->second.at < kCredentialTtl) {
      co_return it->second.right;
    }
    co_return std::nullopt;
  };
  if (const auto known = co_await cached()) co_return verdict(*known);
  // No turn means no verdict, so nothing is cached and a later request tries again.
  std::optional<PasswordGate::Turn> turn = co_await gate_->enter(source);
  if (!turn) co_return BasicVerdict::busy;
  // The same password may have been verified while this one waited for its turn.
  if (const auto known = co_await cached()) co_return verdict(*known);
  ++verifications_;
  // The turn ends with the work, also when the request is aborted meanwhile: the pool's
  // threads, not the requests, are what the turns share.
  auto verify = [password = std::move(*password), hash = password_hash,
                 turn = std::make_shared<PasswordGate::Turn>(std::move(*turn))]() mutable {
    const bool right = verify_phc_password(password, hash);
    std::fill(password.begin(), password.end(), '\0');
    turn.reset();
    return right;
  };
  const bool right = co_await pool.run(std::move(verify));
  {
    auto guard = co_await mutex_.lock();
    store(key, right);
  }
  co_return verdict(right);
}

// The caller must hold mutex_. Replacing a key that is already present adds no entry, so it evicts
// nothing even at the cap.
void CredentialCache::store(const std::string& key, bool right) {
  const runtime::Instant now = clock_.now();
  if (entries_.size() >= cap_ && !entries_.contains(key)) {
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.at >= kCredentialTtl; });
    if (entries_.size() >= cap_) {
      // Everything left is still fresh, so the earliest verified entry goes; cache hits do not
      // renew its time.
      auto oldest =
          std::min_element(entries_.begin(), entries_.end(),
                           [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      entries_.erase(oldest);
    }
  }
  entries_[key] = Entry{right, now};
}

// Expired entries not yet swept or replaced are counted too.
asio::awaitable<std::size_t> CredentialCache::size() {
  auto guard = co_await mutex_.lock();
  co_return entries_.size();
}

}  // namespace tarnwick_core::reverse_proxy
