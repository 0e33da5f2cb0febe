// The OS keystore: Secret Service items (libsecret over D-Bus) in the user's default
// collection, addressed by the attributes `service` ("Tarnwick") and `account`.
//
// Every call blocks on a D-Bus round trip and may wait for the keyring to be unlocked:
// callers on the async runtime run them on the keyring's threads, with a limit
// (runtime/blocking_roles.hpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarnwick_core::platform {

inline constexpr std::string_view kKeystoreService = "Tarnwick";

// One entry of the keystore. Implemented over libsecret; tests substitute their own.
class KeystoreEntry {
 public:
  virtual ~KeystoreEntry() = default;

  // The stored password; none when the keystore holds no such entry.
  virtual Result<std::optional<std::string>> read_password() = 0;
  // Creates the entry or replaces its password.
  virtual Result<void> write_password(std::string_view password) = 0;
  // True when an entry was removed, false when there was none.
  virtual Result<bool> delete_entry() = 0;
};

// A handle on the entry of `account` under service "Tarnwick". Fails when the keystore
// cannot address such an entry (an account that is not UTF-8 text).
Result<std::unique_ptr<KeystoreEntry>> keystore_entry(std::string_view account);

}  // namespace tarnwick_core::platform
