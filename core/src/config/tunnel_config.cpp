#include "config/tunnel_config.hpp"

#include <array>
#include <ctime>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/log.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "crypto/x25519.hpp"
#include "json/record_writer.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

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

bool holds_secret(const TunnelConfig& c) {
  return !c.private_key_b64.empty() || c.device_token.has_value();
}

// ---- Saves that stay whole across a crash
//
// A save touches three things that cannot change together: the key and the token in the
// keystore, and config.json. config.json therefore names the secrets it was written with (a
// fingerprint), and the secrets of the last finished save are kept in two more entries while
// a save runs: a load after a crash mid-save finds the pair that belongs to config.json.

constexpr std::string_view kKeyEntry = "private_key";
constexpr std::string_view kTokenEntry = "device_token";
constexpr std::string_view kPreviousKeyEntry = "private_key_previous";
constexpr std::string_view kPreviousTokenEntry = "device_token_previous";
constexpr std::string_view kFingerprintKey = "secrets_fingerprint";

struct Secrets {
  std::string key;  // empty = none
  std::optional<std::string> token;
};

// Neither secret can be read back from it: the private key is 32 random bytes.
std::string secrets_fingerprint(const Secrets& secrets) {
  std::string input = "tarnwick secrets v1";
  input.push_back('\0');
  input += std::to_string(secrets.key.size());
  input.push_back(':');
  input += secrets.key;
  if (secrets.token) {
    input.push_back('\1');
    input += *secrets.token;
  }
  const auto digest =
      crypto::sha256({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
  std::fill(input.begin(), input.end(), '\0');
  std::string hex;
  for (std::size_t i = 0; i < 16; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

struct StoredFingerprint {
  std::optional<std::string> secrets_fingerprint;
};

}  // namespace
}  // namespace tarnwick_core

template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::StoredFingerprint> =
    std::tuple{
        json::field("secrets_fingerprint", &tarnwick_core::StoredFingerprint::secrets_fingerprint)};

namespace tarnwick_core {
namespace {

Result<Secrets> read_secrets(SecretStore& store, std::string_view key_entry,
                             std::string_view token_entry) {
  auto key = store.get(key_entry);
  if (!key) return std::move(key).take_error();
  auto token = store.get(token_entry);
  if (!token) return std::move(token).take_error();
  return Secrets{key->value_or(std::string{}), std::move(*token)};
}

Result<void> write_secrets(SecretStore& store, std::string_view key_entry,
                           std::string_view token_entry, const Secrets& secrets) {
  if (secrets.key.empty()) {
    store.delete_secret(key_entry);
  } else if (auto r = store.set(key_entry, secrets.key); !r) {
    return r;
  }
  if (!secrets.token) {
    store.delete_secret(token_entry);
    return {};
  }
  return store.set(token_entry, *secrets.token);
}

// The secrets that belong to config.json's text: the current entries, or those of the last
// finished save when a later save stopped before it wrote config.json.
Result<Secrets> secrets_of(SecretStore& store, std::string_view config_text) {
  auto current = read_secrets(store, kKeyEntry, kTokenEntry);
  if (!current) return current;
  auto stored = json::read_json<StoredFingerprint>(config_text);
  // A file written before fingerprints existed names no secrets: the entries are its own.
  if (!stored || !stored->secrets_fingerprint) return current;
  if (secrets_fingerprint(*current) == *stored->secrets_fingerprint) return current;
  auto previous = read_secrets(store, kPreviousKeyEntry, kPreviousTokenEntry);
  if (!previous) return previous;
  if (secrets_fingerprint(*previous) == *stored->secrets_fingerprint) {
    log_line(
        "[tarnwick] the last save of the configuration did not finish - using the "
        "credentials saved with config.json");
    return previous;
  }
  log_line("[tarnwick] the saved credentials do not match config.json - using the newest");
  return current;
}

std::string write_stored_config(const TunnelConfig& config, const Secrets& secrets) {
  json::Writer w(json::Writer::Style::kPretty);
  w.begin_object();
  json::write_fields(w, config, kWrittenFields);
  w.key(kFingerprintKey).value(secrets_fingerprint(secrets));
  w.end_object();
  return std::move(w).text();
}

// Temporary files of writes that a crash cut short. Only this process writes the folder.
void remove_stale_temporaries(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::string prefix = config_file_path(folder).filename().string() + ".tmp-";
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

// A damaged config.json is moved aside before the caller may enrol afresh over it.
Result<std::filesystem::path> set_aside(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path aside = path;
    aside += fmt::format(".damaged-{}", static_cast<long long>(std::time(nullptr)));
    if (attempt > 0) aside += fmt::format("-{}", attempt);
    std::error_code ec;
    if (std::filesystem::exists(aside, ec)) continue;
    std::filesystem::rename(path, aside, ec);
    if (ec) return fail("{}", ec.message());
    return aside;
  }
  return fail("no free name beside {}", path.string());
}

std::mutex& save_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Damaged config.json files set aside in this process and not yet reported, by folder.
struct SetAside {
  std::mutex mutex;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> by_folder;
};

SetAside& set_aside_files() {
  static SetAside files;
  return files;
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
    // Starting fresh must never write over the only copy of a damaged identity.
    auto aside = set_aside(config_file_path(folder));
    if (!aside) return fail("failed to set aside unparseable config: {}", aside.error());
    log_line("[tarnwick] ignoring unparseable saved config ({}) - starting fresh", config.error());
    log_line("[tarnwick] the unparseable config was kept as {}", aside->string());
    SetAside& files = set_aside_files();
    std::lock_guard lock(files.mutex);
    std::erase_if(files.by_folder, [&](const auto& entry) { return entry.first == folder; });
    files.by_folder.emplace_back(folder, *aside);
    return std::optional<TunnelConfig>{};
  }
  return std::optional<TunnelConfig>(std::move(config).value());
}

std::optional<std::filesystem::path> take_set_aside_config(const std::filesystem::path& folder) {
  SetAside& files = set_aside_files();
  std::lock_guard lock(files.mutex);
  for (auto it = files.by_folder.begin(); it != files.by_folder.end(); ++it) {
    if (it->first != folder) continue;
    std::filesystem::path aside = std::move(it->second);
    files.by_folder.erase(it);
    return aside;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> stored_private_key(SecretStore& store) {
  auto key = store.get(kKeyEntry);
  if (!key) return std::move(key).take_error();
  if (*key && (*key)->empty()) return std::optional<std::string>{};
  return key;
}

Result<std::optional<TunnelConfig>> load_config_from(const std::filesystem::path& folder,
                                                     const SecretStoreOpener& open_store) {
  auto read = read_config_file(folder);
  if (!read) return std::move(read).take_error();
  if (!read->has_value()) return std::optional<TunnelConfig>{};
  TunnelConfig config = std::move(**read);

  auto store = open_store();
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

  auto text = read_file(config_file_path(folder));
  if (!text) return fail("failed to read config: {}", text.error());
  auto secrets = secrets_of(**store, *text);
  if (!secrets) return std::move(secrets).take_error();
  config.private_key_b64 = std::move(secrets->key);
  config.device_token = std::move(secrets->token);
  return std::optional<TunnelConfig>(std::move(config));
}

Result<void> write_keystore_config(SecretStore& store, const std::filesystem::path& folder,
                                   const TunnelConfig& config) {
  std::lock_guard lock(save_mutex());
  if (auto r = create_folders(folder); !r)
    return fail("failed to create config dir: {}", r.error());
  remove_stale_temporaries(folder);

  // The pair of the last finished save, if there is one; an empty key or absent token in
  // `config` keeps its part.
  std::optional<Secrets> finished;
  const std::filesystem::path path = config_file_path(folder);
  bool missing = false;
  if (auto text = read_file(path, &missing); text) {
    auto secrets = secrets_of(store, *text);
    if (!secrets) return std::move(secrets).take_error();
    finished = std::move(*secrets);
  } else if (!missing) {
    return fail("failed to read config: {}", text.error());
  }
  Secrets next;
  if (finished) {
    next = *finished;
  } else {
    auto stored = read_secrets(store, kKeyEntry, kTokenEntry);
    if (!stored) return std::move(stored).take_error();
    next = std::move(*stored);
  }
  if (!config.private_key_b64.empty()) next.key = config.private_key_b64;
  if (config.device_token) next.token = config.device_token;

  if (finished) {
    if (auto r = write_secrets(store, kPreviousKeyEntry, kPreviousTokenEntry, *finished); !r)
      return r;
  }
  if (auto r = write_secrets(store, kKeyEntry, kTokenEntry, next); !r) return r;
  if (auto r = write_file_atomically(path, write_stored_config(config, next)); !r) {
    // The entries go back to the pair config.json still names.
    if (finished) (void)write_secrets(store, kKeyEntry, kTokenEntry, *finished);
    return fail("failed to write config: {}", r.error());
  }
  // config.json names the new pair now: no copy of the old one is kept longer than needed.
  store.delete_secret(kPreviousKeyEntry);
  store.delete_secret(kPreviousTokenEntry);
  return {};
}

void delete_saved_secrets(SecretStore& store) {
  for (std::string_view entry : {kKeyEntry, kTokenEntry, kPreviousKeyEntry, kPreviousTokenEntry})
    store.delete_secret(entry);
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
