#include "config/tunnel_config.hpp"

#include <array>

#include "config/log.hpp"
#include "crypto/random.hpp"
#include "crypto/x25519.hpp"
#include "json/record_writer.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"

namespace tarnwick_core {
namespace {

// The written form leaves out the two secrets.
constexpr auto kWrittenFields = std::tuple{
    json::field("listen_port", &TunnelConfig::listen_port),
    json::field("tunnel_address", &TunnelConfig::tunnel_address),
    json::field("tunnel_prefix", &TunnelConfig::tunnel_prefix),
    json::field("server_url", &TunnelConfig::server_url),
    json::field("device_id", &TunnelConfig::device_id),
    json::field("stun_port", &TunnelConfig::stun_port),
    json::field("auto_connect", &TunnelConfig::auto_connect),
};

constexpr auto kKeyPairFields = std::tuple{
    json::field("private_key_b64", &KeyPair::private_key_b64),
    json::field("public_key_b64", &KeyPair::public_key_b64),
};

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool holds_secret(const TunnelConfig& c) {
  return !c.private_key_b64.empty() || c.device_token.has_value();
}

}  // namespace

Result<TunnelConfig> read_tunnel_config(std::string_view text) {
  return json::read_json<TunnelConfig>(text);
}

std::string write_tunnel_config(const TunnelConfig& config, bool pretty) {
  return json::write_record(config, kWrittenFields,
                            pretty ? json::Writer::Style::kPretty : json::Writer::Style::kCompact);
}

std::string write_key_pair(const KeyPair& pair) {
  return json::write_record(pair, kKeyPairFields, json::Writer::Style::kCompact);
}

std::filesystem::path config_file_path(const std::filesystem::path& folder) {
  return folder / "config.json";
}

Result<std::optional<TunnelConfig>> read_config_file(const std::filesystem::path& folder) {
  bool missing = false;
  Result<std::string> text = read_file(config_file_path(folder), &missing);
  if (!text) {
    // Only a file that is not there means "not enrolled"; a permission or I/O error must
    // not look like it, or the caller would enrol a fresh identity over the real one.
    if (missing) return std::optional<TunnelConfig>{};
    return fail("failed to read config: {}", text.error());
  }
  Result<TunnelConfig> config = read_tunnel_config(*text);
  if (!config) {
    log_line("[tarnwick] ignoring unparseable saved config ({}) - starting fresh", config.error());
    return std::optional<TunnelConfig>{};
  }
  return std::optional<TunnelConfig>(std::move(config).value());
}

Result<std::optional<TunnelConfig>> load_config(const std::filesystem::path& folder) {
  auto read = read_config_file(folder);
  if (!read) return std::move(read).take_error();
  if (!read->has_value()) return std::optional<TunnelConfig>{};
  TunnelConfig config = std::move(**read);

  auto store = open_secret_store(folder);
  if (!store) return std::move(store).take_error();

  if (holds_secret(config)) {
    log_line("[tarnwick] migrating saved credentials out of config.json into the secret store");
    if (!config.private_key_b64.empty()) {
      if (auto r = (*store)->set("private_key", config.private_key_b64); !r)
        return std::move(r).take_error();
    }
    if (config.device_token) {
      if (auto r = (*store)->set("device_token", *config.device_token); !r)
        return std::move(r).take_error();
    }
    if (auto r = write_keystore_config(**store, folder, config); !r)
      return std::move(r).take_error();
    return std::optional<TunnelConfig>(std::move(config));
  }

  auto key = (*store)->get("private_key");
  if (!key) return std::move(key).take_error();
  config.private_key_b64 = key->value_or(std::string{});
  auto token = (*store)->get("device_token");
  if (!token) return std::move(token).take_error();
  config.device_token = std::move(*token);
  return std::optional<TunnelConfig>(std::move(config));
}

Result<void> save_config(const std::filesystem::path& folder, const TunnelConfig& config) {
  auto store = open_secret_store(folder);
  if (!store) return std::move(store).take_error();
  return write_keystore_config(**store, folder, config);
}

Result<void> write_keystore_config(SecretStore& store, const std::filesystem::path& folder,
                                   const TunnelConfig& config) {
  if (auto r = create_folders(folder); !r)
    return fail("failed to create config dir: {}", r.error());
  if (!config.private_key_b64.empty()) {
    if (auto r = store.set("private_key", config.private_key_b64); !r) return r;
  }
  if (config.device_token) {
    if (auto r = store.set("device_token", *config.device_token); !r) return r;
  }
  if (auto r = write_file_atomically(config_file_path(folder), write_tunnel_config(config)); !r)
    return fail("failed to write config: {}", r.error());
  return {};
}

Result<std::string> read_or_create_install_id(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / "install_id";
  bool missing = false;
  Result<std::string> text = read_file(path, &missing);
  if (text) {
    std::string_view id = trim(*text);
    if (!id.empty()) return std::string(id);
  } else if (!missing) {
    // Replacing the id on a transient error would cut the profile off from its keystore
    // entries, and so from its identity.
    return fail("failed to read {}: {}", path.string(), text.error());
  }

  std::array<std::uint8_t, 16> raw;
  crypto::random_bytes(raw);
  std::string id = base64_encode(raw);
  if (auto r = create_folders(folder); !r)
    return fail("failed to create config dir: {}", r.error());
  if (auto r = write_file_atomically(path, id); !r)
    return fail("failed to write {}: {}", path.string(), r.error());
  return id;
}

Result<std::unique_ptr<SecretStore>> open_secret_store(const std::filesystem::path& folder) {
  auto id = read_or_create_install_id(folder);
  if (!id) return std::move(id).take_error();
  return keystore_secret_store(std::move(id).value());
}

KeyPair generate_keypair() {
  crypto::X25519Key priv;
  crypto::random_bytes(priv);
  crypto::X25519Key pub = crypto::x25519_public_key(priv);
  KeyPair pair{base64_encode(priv), base64_encode(pub)};
  std::fill(priv.begin(), priv.end(), 0);
  return pair;
}

Result<std::string> derive_public_key(std::string_view private_key_b64) {
  if (private_key_b64.empty()) return Error{missing_identity_error()};
  auto raw = base64_decode(private_key_b64);
  if (!raw) return fail("private key is not valid base64");
  if (raw->size() != 32) {
    std::fill(raw->begin(), raw->end(), 0);
    return fail("private key must decode to 32 bytes");
  }
  crypto::X25519Key priv;
  std::copy(raw->begin(), raw->end(), priv.begin());
  std::fill(raw->begin(), raw->end(), 0);
  std::string pub = base64_encode(crypto::x25519_public_key(priv));
  std::fill(priv.begin(), priv.end(), 0);
  return pub;
}

std::string missing_identity_error() {
  return "this device has no private key in the secret store - its identity is missing. "
         "Re-enroll to create a new one.";
}

}  // namespace tarnwick_core
