// Every admin command of the UI's command table has a body here: a declaration run by the
// executor, with its rows in the command table of these tests, or one of the session flows
// with tests of its own. A command added to the table without either fails here.
#include <set>
#include <string_view>

#include <gtest/gtest.h>

#include "admin/command_rows.hpp"
#include "admin_commands/admin_commands.hpp"
#include "admin_commands/declaration.hpp"

namespace tarnwick_test {
namespace {

// The admin_ names of the UI's command table, in its order.
constexpr std::string_view kUiAdminCommands[] = {
    "admin_login",
    "admin_logout",
    "admin_list_users",
    "admin_create_user",
    "admin_list_devices",
    "admin_list_groups",
    "admin_update_device",
    "admin_delete_device",
    "admin_update_user",
    "admin_delete_user",
    "admin_revoke_user_devices",
    "admin_list_ldap_group_map",
    "admin_create_ldap_group_map",
    "admin_delete_ldap_group_map",
    "admin_create_setup_key",
    "admin_list_routes",
    "admin_create_route",
    "admin_delete_route",
    "admin_list_access_policies",
    "admin_create_access_policy",
    "admin_update_access_policy",
    "admin_set_access_policy_enabled",
    "admin_delete_access_policy",
    "admin_list_posture_checks",
    "admin_create_posture_check",
    "admin_update_posture_check",
    "admin_delete_posture_check",
    "admin_list_workload_services",
    "admin_create_workload_service",
    "admin_delete_workload_service",
    "admin_create_workload_grant",
    "admin_delete_workload_grant",
    "admin_list_networks",
    "admin_create_network",
    "admin_delete_network",
    "admin_list_resources",
    "admin_create_resource",
    "admin_delete_resource",
    "admin_list_resource_routing_peers",
    "admin_create_resource_routing_peer",
    "admin_activate_resource_routing_peer",
    "admin_update_resource_routing_peer",
    "admin_list_dns_records",
    "admin_list_dns_nameservers",
    "admin_save_dns",
    "admin_delete_dns",
    "admin_oidc_info",
    "admin_oidc_sign_in",
    "admin_list_api_tokens",
    "admin_create_api_token",
    "admin_delete_api_token",
    "admin_mfa_status",
    "admin_mfa_setup",
    "admin_mfa_enable",
    "admin_mfa_disable",
    "admin_mfa_new_recovery_codes",
    "admin_reset_user_mfa",
    "admin_get_device_login",
    "admin_set_device_login",
    "admin_require_device_sign_in",
    "admin_create_service_account",
    "admin_list_service_tokens",
    "admin_create_service_token",
    "admin_delete_service_token",
    "admin_delete_resource_routing_peer",
    "admin_update_route",
    "admin_update_network",
    "admin_update_resource",
    "admin_list_reverse_proxy_hosts",
    "admin_create_reverse_proxy_host",
    "admin_update_reverse_proxy_host_enabled",
    "admin_delete_reverse_proxy_host",
    "admin_list_services",
    "admin_create_service",
    "admin_update_service_enabled",
    "admin_assign_service_host",
    "admin_delete_service",
    "admin_list_service_ip_rules",
    "admin_create_service_ip_rule",
    "admin_delete_service_ip_rule",
    "admin_set_service_auth",
    "admin_list_user_group_names",
    "admin_list_user_groups",
    "admin_add_user_group",
    "admin_remove_user_group",
    "admin_list_ldap_user_group_map",
    "admin_create_ldap_user_group_map",
    "admin_delete_ldap_user_group_map",
    "admin_list_audit_log",
};

// The flows of their own, tested in admin_session_test.cpp.
constexpr std::string_view kSessionFlows[] = {"admin_login", "admin_logout", "admin_oidc_info",
                                              "admin_oidc_sign_in"};

TEST(EveryAdminCommand, HasAnExecutorAndTestRows) {
  std::set<std::string_view> table;
  for (const tarnwick_app::CommandEntry& e : tarnwick_app::admin_commands()) {
    EXPECT_TRUE(table.insert(e.name).second) << e.name << " is registered twice";
  }
  std::set<std::string_view> rows;
  for (const CommandRow& row : command_rows()) rows.insert(row.command);
  const std::set<std::string_view> session(std::begin(kSessionFlows), std::end(kSessionFlows));

  for (std::string_view name : kUiAdminCommands) {
    EXPECT_TRUE(table.count(name)) << name << " is not in admin_commands()";
    if (session.count(name)) continue;
    EXPECT_NE(tarnwick_app::admin::find_declaration(name), nullptr) << name << " has no executor";
    EXPECT_TRUE(rows.count(name)) << name << " has no row in the table-driven tests";
  }
  EXPECT_EQ(table.size(), std::size(kUiAdminCommands)) << "a command the UI's table lacks";
}

}  // namespace
}  // namespace tarnwick_test
