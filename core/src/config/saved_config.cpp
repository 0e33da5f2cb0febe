// The parts of the saved configuration that open the OS keystore. They are a library of their
// own (tarnwick_keystore) so that the tunnel helper, which never holds the user's secrets
// except as they arrive over its socket, links no keystore client.
#include "config/secret_store.hpp"
#include "config/tunnel_config.hpp"
#include "platform/keystore.hpp"

namespace tarnwick_core {

std::unique_ptr<SecretStore> keystore_secret_store(std::string install_id) {
  return keystore_secret_store(std::move(install_id), platform::keystore_entry);
}

Result<std::unique_ptr<SecretStore>> open_secret_store(const std::filesystem::path& folder) {
  auto id = read_or_create_install_id(folder);
  if (!id) return std::move(id).take_error();
  return keystore_secret_store(std::move(id).value());
}

Result<std::optional<std::string>> stored_private_key(const std::filesystem::path& folder) {
  auto store = open_secret_store(folder);
  if (!store) return std::move(store).take_error();
  return stored_private_key(**store);
}

Result<std::optional<TunnelConfig>> load_config(const std::filesystem::path& folder) {
  return load_config_from(folder, [&folder] { return open_secret_store(folder); });
}

Result<void> save_config(const std::filesystem::path& folder, const TunnelConfig& config) {
  auto store = open_secret_store(folder);
  if (!store) return std::move(store).take_error();
  return write_keystore_config(**store, folder, config);
}

}  // namespace tarnwick_core
