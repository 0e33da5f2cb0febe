// The records of the accounts-and-identity admin API as the server sends them; each is read
// by the strict record reader and handed to the UI with the same keys in the same order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/record_reader.hpp"

namespace tarnwick_app::admin {

// One user as the list call and the create call both return it. A member added here reaches the UI
// only once the record_fields table below names it too, because reading and writing both go by
// that table.
struct UserView {
  std::string id;
  std::string username;
  std::string role;
  std::int64_t created_at = 0;
  // Optional so that a missing sign-in time stays apart from a time of 0; the UI gets null for it.
  std::optional<std::int64_t> last_login_at;
  // This flag and the two after it are not marked required in the table, so false is also what a
  // reply without the key reads as.
  bool mfa_enabled = false;
  bool deactivated = false;
  bool is_service = false;
  std::vector<std::string> groups;
};

// Never reaches the UI as an object: revoked_count reads it and passes on the number alone, so
// {"revoked":3} becomes 3.
struct RevokeDevicesResponse {
  std::uint64_t revoked = 0;
};

// The reply to creating a setup key. Its keys are snake_case, while the UI names the matching
// arguments in camelCase, such as groupName for group_name.
struct SetupKeyResponse {
  std::string key;
  std::string group_name;
  std::string principal_type;
  // The request may leave maxUses out, and the reply may have no limit to name either; absent
  // becomes null for the UI, not 0.
  std::optional<std::int64_t> max_uses;
  std::optional<std::int64_t> expires_at;
};

// One mapping from a directory group to a device group, in the same shape from the list and the
// create call. Its id is the integer that admin_delete_ldap_group_map puts into its path.
struct LdapGroupMapEntry {
  std::int64_t id = 0;
  std::string ldap_group_dn;
  std::string device_group;
  std::int64_t priority = 0;
  std::int64_t created_at = 0;
};

// One row of the list of group names, with a count beside each name; the groups of a single user
// come as UserGroupEntry instead.
struct UserGroupCount {
  std::string group_name;
  std::int64_t user_count = 0;
};

struct UserGroupEntry {
  std::string group_name;
  // Plain text, not an enum, so a word this code does not know still reads and reaches the UI
  // unchanged.
  std::string source;
};

// The user-group counterpart of LdapGroupMapEntry, without a priority. Only the list call reads
// it; the create call checks the status and answers null.
struct LdapUserGroupMapEntry {
  std::int64_t id = 0;
  std::string ldap_group_dn;
  std::string user_group;
  std::int64_t created_at = 0;
};

// One row of the audit log. The list call takes an optional beforeId and limit, so the UI can ask
// for a further page by passing the id of a row it already holds.
struct AuditLogEntry {
  std::int64_t id = 0;
  std::int64_t created_at = 0;
  std::string event_type;
  std::string actor;
  // The actor is required but its user name is not, so the UI has to cope with a null here and
  // fall back on actor.
  std::optional<std::string> actor_username;
  std::optional<std::string> target;
  std::string message;
  std::optional<std::string> source_ip;
};

// Read by both the get and the set call, so after a change the UI shows the value the server
// answered, not the one it sent.
struct DeviceLoginSettings {
  std::int64_t expiry_days = 0;
};

// A listed token, of the own account or of a service account alike. It has no member for the token
// text itself, only for its prefix.
struct ApiTokenEntry {
  std::int64_t id = 0;
  std::string name;
  std::string prefix;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> last_used_at;
};

// The reply to creating either kind of token. The full token text is here and not in
// ApiTokenEntry, so the UI must take it from this reply; a later list call does not bring it.
struct ApiTokenCreated {
  std::int64_t id = 0;
  std::string token;
  std::string prefix;
  std::int64_t expires_at = 0;
};

// The id is text, unlike the integer ids of tokens and mappings, and is what the service token
// commands take as accountId.
struct ServiceAccountCreated {
  std::string id;
  std::string name;
  std::string role;
};

struct MfaStatus {
  bool available = false;
  bool enabled = false;
  std::int64_t recovery_codes_left = 0;
};

// What setup returns before the second factor is on; admin_mfa_enable then sends a code and gets
// the recovery codes back.
struct MfaSetup {
  std::string secret;
  std::string uri;
};

// Shared by enabling the second factor and by asking for new codes. The list stays inside its
// object, so the UI reads recovery_codes and not a bare array.
struct MfaRecoveryCodes {
  std::vector<std::string> recovery_codes;
};

// The admin session of a password sign-in and of a single sign-on.
struct LoginResponse {
  std::string token;
  std::int64_t expires_at = 0;
  std::string role;
};

struct OidcInfo {
  bool enabled = false;
  std::optional<std::string> name;
};

// Repeats the members of LoginResponse and adds the user name. The two are separate records with
// separate tables, so a change to the common members has to be made in both.
struct OidcSession {
  std::string token;
  std::int64_t expires_at = 0;
  std::string role;
  std::string username;
};

}  // namespace tarnwick_app::admin

namespace tarnwick_core::json {

namespace admin_records = tarnwick_app::admin;

// The table's order is the order of keys in the UI's JSON, whatever the order in the struct.
// required() marks a key the reply must carry, field() one it may leave out. The specialization
// has to be visible before the first read or write of the record.
template <>
inline constexpr auto record_fields<admin_records::UserView> =
    std::tuple{required("id", &admin_records::UserView::id),
               required("username", &admin_records::UserView::username),
               required("role", &admin_records::UserView::role),
               required("created_at", &admin_records::UserView::created_at),
               field("last_login_at", &admin_records::UserView::last_login_at),
               field("mfa_enabled", &admin_records::UserView::mfa_enabled),
               field("deactivated", &admin_records::UserView::deactivated),
               field("is_service", &admin_records::UserView::is_service),
               field("groups", &admin_records::UserView::groups)};

template <>
inline constexpr auto record_fields<admin_records::RevokeDevicesResponse> =
    std::tuple{required("revoked", &admin_records::RevokeDevicesResponse::revoked)};

template <>
inline constexpr auto record_fields<admin_records::SetupKeyResponse> =
    std::tuple{required("key", &admin_records::SetupKeyResponse::key),
               required("group_name", &admin_records::SetupKeyResponse::group_name),
               required("principal_type", &admin_records::SetupKeyResponse::principal_type),
               field("max_uses", &admin_records::SetupKeyResponse::max_uses),
               field("expires_at", &admin_records::SetupKeyResponse::expires_at)};

template <>
inline constexpr auto record_fields<admin_records::LdapGroupMapEntry> =
    std::tuple{required("id", &admin_records::LdapGroupMapEntry::id),
               required("ldap_group_dn", &admin_records::LdapGroupMapEntry::ldap_group_dn),
               required("device_group", &admin_records::LdapGroupMapEntry::device_group),
               required("priority", &admin_records::LdapGroupMapEntry::priority),
               required("created_at", &admin_records::LdapGroupMapEntry::created_at)};

template <>
inline constexpr auto record_fields<admin_records::UserGroupCount> =
    std::tuple{required("group_name", &admin_records::UserGroupCount::group_name),
               required("user_count", &admin_records::UserGroupCount::user_count)};

template <>
inline constexpr auto record_fields<admin_records::UserGroupEntry> =
    std::tuple{required("group_name", &admin_records::UserGroupEntry::group_name),
               required("source", &admin_records::UserGroupEntry::source)};

template <>
inline constexpr auto record_fields<admin_records::LdapUserGroupMapEntry> =
    std::tuple{required("id", &admin_records::LdapUserGroupMapEntry::id),
               required("ldap_group_dn", &admin_records::LdapUserGroupMapEntry::ldap_group_dn),
               required("user_group", &admin_records::LdapUserGroupMapEntry::user_group),
               required("created_at", &admin_records::LdapUserGroupMapEntry::created_at)};

// The optional keys stand between required ones to keep the server's order; moving them to the end
// would reorder what the UI receives.
template <>
inline constexpr auto record_fields<admin_records::AuditLogEntry> =
    std::tuple{required("id", &admin_records::AuditLogEntry::id),
               required("created_at", &admin_records::AuditLogEntry::created_at),
               required("event_type", &admin_records::AuditLogEntry::event_type),
               required("actor", &admin_records::AuditLogEntry::actor),
               field("actor_username", &admin_records::AuditLogEntry::actor_username),
               field("target", &admin_records::AuditLogEntry::target),
               required("message", &admin_records::AuditLogEntry::message),
               field("source_ip", &admin_records::AuditLogEntry::source_ip)};

template <>
inline constexpr auto record_fields<admin_records::DeviceLoginSettings> =
    std::tuple{required("expiry_days", &admin_records::DeviceLoginSettings::expiry_days)};

template <>
inline constexpr auto record_fields<admin_records::ApiTokenEntry> =
    std::tuple{required("id", &admin_records::ApiTokenEntry::id),
               required("name", &admin_records::ApiTokenEntry::name),
               required("prefix", &admin_records::ApiTokenEntry::prefix),
               required("created_at", &admin_records::ApiTokenEntry::created_at),
               required("expires_at", &admin_records::ApiTokenEntry::expires_at),
               field("last_used_at", &admin_records::ApiTokenEntry::last_used_at)};

// Names the token text, so ui_result writes it out to the UI in full together with the other
// fields.
template <>
inline constexpr auto record_fields<admin_records::ApiTokenCreated> =
    std::tuple{required("id", &admin_records::ApiTokenCreated::id),
               required("token", &admin_records::ApiTokenCreated::token),
               required("prefix", &admin_records::ApiTokenCreated::prefix),
               required("expires_at", &admin_records::ApiTokenCreated::expires_at)};

template <>
inline constexpr auto record_fields<admin_records::ServiceAccountCreated> =
    std::tuple{required("id", &admin_records::ServiceAccountCreated::id),
               required("name", &admin_records::ServiceAccountCreated::name),
               required("role", &admin_records::ServiceAccountCreated::role)};

template <>
inline constexpr auto record_fields<admin_records::MfaStatus> =
    std::tuple{required("available", &admin_records::MfaStatus::available),
               required("enabled", &admin_records::MfaStatus::enabled),
               required("recovery_codes_left", &admin_records::MfaStatus::recovery_codes_left)};

template <>
inline constexpr auto record_fields<admin_records::MfaSetup> =
    std::tuple{required("secret", &admin_records::MfaSetup::secret),
               required("uri", &admin_records::MfaSetup::uri)};

template <>
inline constexpr auto record_fields<admin_records::MfaRecoveryCodes> =
    std::tuple{required("recovery_codes", &admin_records::MfaRecoveryCodes::recovery_codes)};

template <>
inline constexpr auto record_fields<admin_records::LoginResponse> =
    std::tuple{required("token", &admin_records::LoginResponse::token),
               required("expires_at", &admin_records::LoginResponse::expires_at),
               required("role", &admin_records::LoginResponse::role)};

template <>
inline constexpr auto record_fields<admin_records::OidcInfo> =
    std::tuple{required("enabled", &admin_records::OidcInfo::enabled),
               field("name", &admin_records::OidcInfo::name)};

template <>
inline constexpr auto record_fields<admin_records::OidcSession> =
    std::tuple{required("token", &admin_records::OidcSession::token),
               required("expires_at", &admin_records::OidcSession::expires_at),
               required("role", &admin_records::OidcSession::role),
               required("username", &admin_records::OidcSession::username)};

}  // namespace tarnwick_core::json
