/*
 * Stores, reads and deletes one password per account in the desktop's Secret Service through
 * libsecret's blocking calls. keystore_entry checks the account name and hands back an entry whose
 * attribute table is built once, in the constructor, and then used by lookup, store and clear
 * alike, so all three address the same item. A failure arrives from libsecret as a GError and
 * leaves as the text of an Error.
 */
#include "platform/keystore.hpp"

#include <glib.h>
#include <libsecret/secret.h>

#include <string>

namespace tarnwick_core::platform {
namespace {

// A NUL-terminated twin of kKeystoreService, because the attribute table holds C strings; the two
// must stay equal, or an item's label would name another service than its attributes.
constexpr char kServiceText[] = "Tarnwick";

// DONT_MATCH_NAME: entries are found by service and account alone, so that other Secret
// Service tools (secret-tool lookup service Tarnwick account ...) see the same entries.
const SecretSchema kSchema = {
    "org.tarnwick.Password",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Owns the GError a libsecret call may allocate, so every return path frees it; a copy would free
// it twice.
struct ErrorHolder {
  GError* error = nullptr;
  ErrorHolder() = default;
  ErrorHolder(const ErrorHolder&) = delete;
  ErrorHolder& operator=(const ErrorHolder&) = delete;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  std::string message() const {
    return error != nullptr && error->message != nullptr ? error->message : "unknown error";
  }
};

class SecretServiceEntry final : public KeystoreEntry {
 public:
  explicit SecretServiceEntry(std::string account)
      : account_(std::move(account)),
        attributes_(g_hash_table_new(g_str_hash, g_str_equal), g_hash_table_unref) {
    // The table borrows the strings; both live as long as this entry.
    g_hash_table_insert(attributes_.get(), const_cast<char*>("service"),
                        const_cast<char*>(kServiceText));
    // Only the pointer is stored, so account_ must not change after this.
    g_hash_table_insert(attributes_.get(), const_cast<char*>("account"), account_.data());
  }

  Result<std::optional<std::string>> read_password() override {
    ErrorHolder err;
    gchar* password =
        secret_password_lookupv_sync(&kSchema, attributes_.get(), nullptr, &err.error);
    // Checked before the null test, since a null password without an error means there is no such
    // entry.
    if (err.error != nullptr) return Error{err.message()};
    if (password == nullptr) return std::optional<std::string>();
    std::string value(password);
    secret_password_free(password);  // wipes the copy libsecret handed us
    return std::optional<std::string>(std::move(value));
  }

  Result<void> write_password(std::string_view password) override {
    const std::string text(password);
    const std::string label = std::string(kKeystoreService) + " " + account_;
    ErrorHolder err;
    if (!secret_password_storev_sync(&kSchema, attributes_.get(), SECRET_COLLECTION_DEFAULT,
                                     label.c_str(), text.c_str(), nullptr, &err.error))
      return Error{err.message()};
    return {};
  }

  Result<bool> delete_entry() override {
    ErrorHolder err;
    const bool removed =
        secret_password_clearv_sync(&kSchema, attributes_.get(), nullptr, &err.error);
    // False covers both a failure and no match; only the error tells them apart.
    if (err.error != nullptr) return Error{err.message()};
    return removed;
  }

 private:
  std::string account_;
  std::unique_ptr<GHashTable, void (*)(GHashTable*)> attributes_;
};

}  // namespace

Result<std::unique_ptr<KeystoreEntry>> keystore_entry(std::string_view account) {
  // Secret Service attributes are D-Bus strings: UTF-8 without NUL.
  if (account.empty() || account.find('\0') != std::string_view::npos ||
      !g_utf8_validate(account.data(), static_cast<gssize>(account.size()), nullptr))
    return Error{"the account name is not a valid keystore attribute"};
  return std::unique_ptr<KeystoreEntry>(std::make_unique<SecretServiceEntry>(std::string(account)));
}

}  // namespace tarnwick_core::platform
