// The device configuration: who this device is in the mesh and where its coordination server
// is. A profile folder holds it in config.json without the two secrets (private key and
// device token), which live in the OS keystore, and an install_id file that ties the folder
// to its keystore entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "config/secret_store.hpp"
#include "json/record_reader.hpp"
#include "util/result.hpp"

namespace tarnwick_core {

struct TunnelConfig {
  std::string private_key_b64;  // secret; empty = none
  std::uint16_t listen_port = 51820;
  std::string tunnel_address;
  std::uint8_t tunnel_prefix = 0;
  std::string server_url;
  std::optional<std::string> device_id;
  std::optional<std::string> device_token;  // secret
  std::uint16_t stun_port = 8788;
  bool auto_connect = true;

  bool operator==(const TunnelConfig&) const = default;
};

struct KeyPair {
  std::string private_key_b64;
  std::string public_key_b64;
};

// Reads either JSON form (with or without the secrets) by the strict record rules.
Result<TunnelConfig> read_tunnel_config(std::string_view text);
// The written form: seven keys, never the secrets. Pretty for config.json, compact for the UI.
std::string write_tunnel_config(const TunnelConfig& config, bool pretty = true);
std::string write_key_pair(const KeyPair& pair);

std::filesystem::path config_file_path(const std::filesystem::path& folder);

// None only when config.json does not exist, or when it holds no readable configuration
// (logged, and the file renamed aside to config.json.damaged-<time>). Any other failure to
// read it, or to set it aside, is an error.
Result<std::optional<TunnelConfig>> read_config_file(const std::filesystem::path& folder);

// The place a damaged config.json of `folder` was set aside at by this process, once: the
// next call for that folder answers none until it happens again.
std::optional<std::filesystem::path> take_set_aside_config(const std::filesystem::path& folder);

// The private key the keystore holds for `folder`, none when it holds none. It outlives a
// config.json that was lost or set aside, and with it the device's identity. The form with
// the folder opens the keystore (tarnwick_keystore).
Result<std::optional<std::string>> stored_private_key(const std::filesystem::path& folder);
Result<std::optional<std::string>> stored_private_key(SecretStore& store);

// read_config_file with the secrets filled from the keystore. Secrets still found in
// config.json are moved into the keystore first and the file is rewritten without them.
// load_config, save_config and open_secret_store reach the OS keystore and live in
// tarnwick_keystore, which the tunnel helper does not link.
Result<std::optional<TunnelConfig>> load_config(const std::filesystem::path& folder);

// load_config with the store `open_store` makes, opened only when a configuration exists.
using SecretStoreOpener = std::function<Result<std::unique_ptr<SecretStore>>()>;
Result<std::optional<TunnelConfig>> load_config_from(const std::filesystem::path& folder,
                                                     const SecretStoreOpener& open_store);

Result<void> save_config(const std::filesystem::path& folder, const TunnelConfig& config);

// Stores the secrets the record holds (an empty key or absent token keeps the saved one) and
// writes config.json without them but with a fingerprint of them. A crash at any point of a
// save leaves a folder that loads as the old save or the new one, never a mix; a failed save
// leaves the old one. Stale temporary files of earlier crashes are removed.
Result<void> write_keystore_config(SecretStore& store, const std::filesystem::path& folder,
                                   const TunnelConfig& config);

// Removes every keystore entry a save may have made (a profile that is deleted).
void delete_saved_secrets(SecretStore& store);

// The folder's install id; a new one is made only when the file is missing or empty.
Result<std::string> read_or_create_install_id(const std::filesystem::path& folder);

Result<std::unique_ptr<SecretStore>> open_secret_store(const std::filesystem::path& folder);

KeyPair generate_keypair();
Result<std::string> derive_public_key(std::string_view private_key_b64);
std::string missing_identity_error();

// The full form: all nine keys in declaration order, the two secrets included. Nothing writes
// it any more; an older config.json may still hold it, and it is read like the written form.
inline constexpr auto PlaintextConfig = std::tuple{
    json::field("private_key_b64", &TunnelConfig::private_key_b64),
    json::field("listen_port", &TunnelConfig::listen_port),
    json::field("tunnel_address", &TunnelConfig::tunnel_address),
    json::field("tunnel_prefix", &TunnelConfig::tunnel_prefix),
    json::field("server_url", &TunnelConfig::server_url),
    json::field("device_id", &TunnelConfig::device_id),
    json::field("device_token", &TunnelConfig::device_token),
    json::field("stun_port", &TunnelConfig::stun_port),
    json::field("auto_connect", &TunnelConfig::auto_connect),
};

}  // namespace tarnwick_core

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::TunnelConfig> =
    tarnwick_core::PlaintextConfig;
