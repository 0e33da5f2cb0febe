#include "config/secret_store.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace tarnwick_core {
namespace {

// What the process knows about one keystore entry.
struct CacheSlot {
  bool known = false;                // false until an answer was recorded
  std::optional<std::string> value;  // none: the keystore holds no such entry
  // Counts the sets and deletes recorded here. A read that started before one of them
  // carries an older answer and must not replace what they recorded.
  std::uint64_t writes = 0;
};

// Shared by every store of the process and never cleared; keyed by account, so stores of
// different profile folders never share a slot. The lock is never held across a keystore call.
struct SecretCache {
  std::mutex mutex;
  std::unordered_map<std::string, CacheSlot> slots;
};

SecretCache& secret_cache() {
  static SecretCache cache;
  return cache;
}

void record_write(const std::string& account, std::optional<std::string> value) {
  SecretCache& cache = secret_cache();
  std::lock_guard lock(cache.mutex);
  CacheSlot& slot = cache.slots[account];
  slot.known = true;
  slot.value = std::move(value);
  ++slot.writes;
}

class KeystoreSecretStore final : public SecretStore {
 public:
  KeystoreSecretStore(std::string install_id, KeystoreOpener open)
      : install_id_(std::move(install_id)), open_(std::move(open)) {}

  Result<void> set(std::string_view name, std::string_view value) override {
    const std::string account = keystore_account(install_id_, name);
    auto entry = open_(account);
    if (!entry) return fail("could not open the OS keystore ({}): {}", name, entry.error());
    if (auto written = (*entry)->write_password(value); !written)
      return fail("could not write {} to the OS keystore: {}", name, written.error());
    record_write(account, std::string(value));
    return {};
  }

  Result<std::optional<std::string>> get(std::string_view name) override {
    const std::string account = keystore_account(install_id_, name);
    SecretCache& cache = secret_cache();
    std::uint64_t writes_seen = 0;
    {
      std::lock_guard lock(cache.mutex);
      CacheSlot& slot = cache.slots[account];
      if (slot.known) return slot.value;
      writes_seen = slot.writes;
    }

    auto entry = open_(account);
    if (!entry) return fail("could not open the OS keystore ({}): {}", name, entry.error());
    auto read = (*entry)->read_password();
    if (!read) return fail("could not read {} from the OS keystore: {}", name, read.error());

    std::lock_guard lock(cache.mutex);
    CacheSlot& slot = cache.slots[account];
    // A set or delete landed while we were asking: its value is newer than our answer.
    if (slot.writes != writes_seen) return slot.value;
    slot.known = true;
    slot.value = *read;
    return std::move(*read);
  }

  void delete_secret(std::string_view name) override {
    const std::string account = keystore_account(install_id_, name);
    if (auto entry = open_(account)) (void)(*entry)->delete_entry();
    record_write(account, std::nullopt);
  }

 private:
  std::string install_id_;
  KeystoreOpener open_;
};

}  // namespace

std::string keystore_account(std::string_view install_id, std::string_view name) {
  std::string account;
  account.reserve(install_id.size() + 1 + name.size());
  account.append(install_id).append(":").append(name);
  return account;
}

std::unique_ptr<SecretStore> keystore_secret_store(std::string install_id, KeystoreOpener open) {
  return std::make_unique<KeystoreSecretStore>(std::move(install_id), std::move(open));
}

}  // namespace tarnwick_core
