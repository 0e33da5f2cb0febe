// Users, setup keys, directory group mappings, user groups, the audit log, the device
// sign-in policy, API tokens, service accounts and the own second factor.
#include <fmt/format.h>

#include "admin_commands/account_records.hpp"
#include "admin_commands/declaration.hpp"

namespace tarnwick_app::admin {
namespace {

// The revoke call answers an object; the UI gets the bare count.
Result<std::string> revoked_count(std::string_view body) {
  // Reads the whole record first, so a body without a proper count ends as an error and not as a
  // number.
  Result<RevokeDevicesResponse> r = tarnwick_core::json::read_json<RevokeDevicesResponse>(body);
  // The error is moved out because the two Result types differ: a failed Result of the record
  // cannot be returned as a Result of text.
  if (!r) return std::move(r).take_error();
  // A decimal number is itself valid JSON, so the text needs no quotes or wrapping.
  return fmt::format("{}", r->revoked);
}

using namespace shorthand;

}  // namespace

// The account family of commands as one table, built on the first call and kept until the program
// ends. admin_commands stores pointers to its entries in the handlers, and find_declaration hands
// such pointers out, so the table must stay static and unchanged once built. A new command needs
// only an entry here; registration walks the whole table.
const std::vector<CommandDecl>& account_declarations() {
  // The request bodies, each under its record's name.
  static const BodyDecl CreateUserRequest = object({{"username"}, {"password"}, {"role"}});
  // The same members as for creation, but here the arguments are optional, and an absent one is
  // left out of the body and not sent as null. A call with only role set to admin sends
  // {"role":"admin"}. userId is not a member because it belongs to the path.
  static const BodyDecl UpdateUserRequest = object({{"username"}, {"password"}, {"role"}});
  // Each member names an argument, and its key in the body is that name in snake_case. The members
  // follow this list and not the order of the command's args. With maxUses absent and ttlSecs 3600
  // the body begins {"ttl_secs":3600,"group_name": and max_uses does not appear at all.
  static const BodyDecl CreateSetupKeyRequest = object({{"maxUses"},
                                                        {"ttlSecs"},
                                                        {"groupName"},
                                                        {"principalType"},
                                                        {"requiresApproval"},
                                                        {"requiresUser"},
                                                        {"ephemeral"}});
  // The keys sent are ldap_group_dn, device_group and priority, the same ones LdapGroupMapEntry
  // reads back from the reply.
  static const BodyDecl CreateLdapGroupMapRequest =
      object({{"ldapGroupDn"}, {"deviceGroup"}, {"priority"}});
  // Only the group goes into the body; the user is named by the path. Removal has no body and
  // names both in the path, where a group called a/b is encoded as the one segment a%2Fb.
  static const BodyDecl AddUserGroupRequest = object({{"groupName"}});
  // Has no priority, as the mapping for user groups carries none in its record either.
  static const BodyDecl CreateLdapUserGroupMapRequest = object({{"ldapGroupDn"}, {"userGroup"}});
  // Used for tokens of the own account, with the name first. The service token command writes its
  // own body with expiresInDays first, so the two are not interchangeable if the order of keys is
  // to stay as it is.
  static const BodyDecl CreateApiTokenRequest = object({{"name"}, {"expiresInDays"}});
  // Designated initializers must follow the order of the members in CommandDecl, or the table does
  // not compile. What an entry leaves out takes the default there: no body, no query, and a status
  // check that answers null. So an entry with kJson also names a result reader, and one without it
  // drops the reply's content, as admin_create_ldap_user_group_map does while its device group
  // twin returns the new record. Every name in braces in a path, and every argument named in a
  // body or query, must also stand in args under the same spelling.
  static const std::vector<CommandDecl> table = {
      // Users.
      {.name = "admin_list_users",
       .method = kGet,
       .path = "/admin/users",
       .status = kJson,
       .result = ui_result<std::vector<UserView>>},
      {.name = "admin_create_user",
       .method = kPost,
       .path = "/admin/users",
       .args = {text("username"), text("password"), text("role")},
       .body = CreateUserRequest,
       .status = kJson,
       .result = ui_result<UserView>},
      {.name = "admin_update_user",
       .method = kPatch,
       .path = "/admin/users/{userId}",
       .args = {text("userId"), opt_text("username"), opt_text("password"), opt_text("role")},
       .body = UpdateUserRequest},
      {.name = "admin_delete_user",
       .method = kDelete,
       .path = "/admin/users/{userId}",
       .args = {text("userId")}},
      {.name = "admin_revoke_user_devices",
       .method = kPost,
       .path = "/admin/users/{userId}/revoke-devices",
       .args = {text("userId")},
       .status = kJson,
       .result = revoked_count},

      // Setup keys.
      {.name = "admin_create_setup_key",
       .method = kPost,
       .path = "/admin/setup-keys",
       .args = {text("groupName"), text("principalType"), opt_integer("maxUses"),
                opt_integer("ttlSecs"), boolean("requiresApproval"), boolean("requiresUser"),
                boolean("ephemeral")},
       .body = CreateSetupKeyRequest,
       .status = kJson,
       .result = ui_result<SetupKeyResponse>},

      // Directory group mappings for device groups.
      {.name = "admin_list_ldap_group_map",
       .method = kGet,
       .path = "/admin/ldap-group-map",
       .status = kJson,
       .result = ui_result<std::vector<LdapGroupMapEntry>>},
      {.name = "admin_create_ldap_group_map",
       .method = kPost,
       .path = "/admin/ldap-group-map",
       .args = {text("ldapGroupDn"), text("deviceGroup"), integer("priority")},
       .body = CreateLdapGroupMapRequest,
       .status = kJson,
       .result = ui_result<LdapGroupMapEntry>},
      {.name = "admin_delete_ldap_group_map",
       .method = kDelete,
       .path = "/admin/ldap-group-map/{id}",
       .args = {integer("id")}},

      // User groups.
      {.name = "admin_list_user_group_names",
       .method = kGet,
       .path = "/admin/user-groups",
       .status = kJson,
       .result = ui_result<std::vector<UserGroupCount>>},
      {.name = "admin_list_user_groups",
       .method = kGet,
       .path = "/admin/users/{userId}/groups",
       .args = {text("userId")},
       .status = kJson,
       .result = ui_result<std::vector<UserGroupEntry>>},
      {.name = "admin_add_user_group",
       .method = kPost,
       .path = "/admin/users/{userId}/groups",
       .args = {text("userId"), text("groupName")},
       .body = AddUserGroupRequest},
      {.name = "admin_remove_user_group",
       .method = kDelete,
       .path = "/admin/users/{userId}/groups/{groupName}",
       .args = {text("userId"), text("groupName")}},

      // Directory group mappings for user groups.
      {.name = "admin_list_ldap_user_group_map",
       .method = kGet,
       .path = "/admin/ldap-user-group-map",
       .status = kJson,
       .result = ui_result<std::vector<LdapUserGroupMapEntry>>},
      {.name = "admin_create_ldap_user_group_map",
       .method = kPost,
       .path = "/admin/ldap-user-group-map",
       .args = {text("ldapGroupDn"), text("userGroup")},
       .body = CreateLdapUserGroupMapRequest},
      {.name = "admin_delete_ldap_user_group_map",
       .method = kDelete,
       .path = "/admin/ldap-user-group-map/{id}",
       .args = {integer("id")}},

      // Audit log, one page per call.
      {.name = "admin_list_audit_log",
       .method = kGet,
       .path = "/admin/audit-log",
       .args = {opt_integer("beforeId"), opt_integer("limit"), opt_text("eventType"),
                opt_text("actor"), opt_text("target")},
       .query = {{"before_id", "beforeId"},
                 {"limit", "limit"},
                 {"event_type", "eventType"},
                 {"actor", "actor"},
                 {"target", "target"}},
       .status = kJson,
       .result = ui_result<std::vector<AuditLogEntry>>},

      // Device sign-in policy.
      {.name = "admin_get_device_login",
       .method = kGet,
       .path = "/admin/device-login",
       .status = kJson,
       .result = ui_result<DeviceLoginSettings>},
      {.name = "admin_set_device_login",
       .method = kPut,
       .path = "/admin/device-login",
       .args = {integer("expiryDays")},
       .body = object({{"expiryDays"}}),
       .status = kJson,
       .result = ui_result<DeviceLoginSettings>},
      {.name = "admin_require_device_sign_in",
       .method = kPost,
       .path = "/admin/devices/{deviceId}/require-sign-in",
       .args = {text("deviceId")}},

      // API tokens of the own account.
      {.name = "admin_list_api_tokens",
       .method = kGet,
       .path = "/admin/api-tokens",
       .status = kJson,
       .result = ui_result<std::vector<ApiTokenEntry>>},
      {.name = "admin_create_api_token",
       .method = kPost,
       .path = "/admin/api-tokens",
       .args = {text("name"), integer("expiresInDays")},
       .body = CreateApiTokenRequest,
       .status = kJson,
       .result = ui_result<ApiTokenCreated>},
      {.name = "admin_delete_api_token",
       .method = kDelete,
       .path = "/admin/api-tokens/{tokenId}",
       .args = {integer("tokenId")}},

      // Service accounts and their tokens.
      {.name = "admin_create_service_account",
       .method = kPost,
       .path = "/admin/service-accounts",
       .args = {text("name"), text("role")},
       .body = object({{"name"}, {"role"}}),
       .status = kJson,
       .result = ui_result<ServiceAccountCreated>},
      {.name = "admin_list_service_tokens",
       .method = kGet,
       .path = "/admin/service-accounts/{accountId}/tokens",
       .args = {text("accountId")},
       .status = kJson,
       .result = ui_result<std::vector<ApiTokenEntry>>},
      {.name = "admin_create_service_token",
       .method = kPost,
       .path = "/admin/service-accounts/{accountId}/tokens",
       .args = {text("accountId"), text("name"), integer("expiresInDays")},
       .body = object({{"expiresInDays"}, {"name"}}),
       .status = kJson,
       .result = ui_result<ApiTokenCreated>},
      {.name = "admin_delete_service_token",
       .method = kDelete,
       .path = "/admin/service-accounts/{accountId}/tokens/{tokenId}",
       .args = {text("accountId"), integer("tokenId")}},

      // The own second factor, and another user's reset.
      {.name = "admin_mfa_status",
       .method = kGet,
       .path = "/admin/me/mfa",
       .status = kJson,
       .result = ui_result<MfaStatus>},
      {.name = "admin_mfa_setup",
       .method = kPost,
       .path = "/admin/me/mfa/setup",
       .status = kJson,
       .result = ui_result<MfaSetup>},
      {.name = "admin_mfa_enable",
       .method = kPost,
       .path = "/admin/me/mfa/enable",
       .args = {text("code")},
       .body = object({{"code"}}),
       .status = kJson,
       .result = ui_result<MfaRecoveryCodes>},
      {.name = "admin_mfa_disable",
       .method = kPost,
       .path = "/admin/me/mfa/disable",
       .args = {text("password"), text("code")},
       .body = object({{"code"}, {"password"}})},
      {.name = "admin_mfa_new_recovery_codes",
       .method = kPost,
       .path = "/admin/me/mfa/recovery-codes",
       .args = {text("password"), text("code")},
       .body = object({{"code"}, {"password"}}),
       .status = kJson,
       .result = ui_result<MfaRecoveryCodes>},
      {.name = "admin_reset_user_mfa",
       .method = kPost,
       .path = "/admin/users/{userId}/reset-mfa",
       .args = {text("userId")}},
  };
  // Returns a reference to the static table, not a copy, so the address of an entry is the same on
  // every call.
  return table;
}

}  // namespace tarnwick_app::admin
