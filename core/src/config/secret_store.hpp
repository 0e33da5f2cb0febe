// The secret store of one profile folder: the device's private key and device token live in
// the OS keystore, never in a file. One implementation, over the OS keystore, shares a
// process-wide cache so that each entry is asked of the keystore at most once per process.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keystore.hpp"
#include "util/result.hpp"

namespace tarnwick_core {

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  virtual Result<void> set(std::string_view name, std::string_view value) = 0;
  // None when the keystore holds no such entry.
  virtual Result<std::optional<std::string>> get(std::string_view name) = 0;
  // Never reports failure; the secret is recorded as absent either way.
  virtual void delete_secret(std::string_view name) = 0;
};

// The install id, a colon and the secret's name.
std::string keystore_account(std::string_view install_id, std::string_view name);

// The OS keystore store of a profile folder, addressed by the folder's install id. Its calls
// block on the keystore (see platform/keystore.hpp): run them on the keyring's threads
// (runtime/blocking_roles.hpp). In
// tarnwick_keystore.
std::unique_ptr<SecretStore> keystore_secret_store(std::string install_id);

// How a store reaches the keystore: platform::keystore_entry in the program; tests pass
// their own to count keystore calls or make them fail. The cache is the same either way.
using KeystoreOpener =
    std::function<Result<std::unique_ptr<platform::KeystoreEntry>>(std::string_view account)>;
std::unique_ptr<SecretStore> keystore_secret_store(std::string install_id, KeystoreOpener open);

}  // namespace tarnwick_core
