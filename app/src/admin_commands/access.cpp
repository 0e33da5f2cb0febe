// Access policies, posture checks, workload services and grants, published services with
// their IP rules, and reverse-proxy hosts.
#include "admin_commands/access_records.hpp"
#include "admin_commands/declaration.hpp"

namespace tarnwick_app::admin {
namespace {

using namespace shorthand;

// Given as the not_found text of the list and create rows. The rows with a policyId in their path
// leave it out, since not found there can just as well mean that the one policy does not exist.
constexpr std::string_view kPoliciesPredate =
    "this coordination server predates access policies - update it to use the Access Control "
    "page";
// Used like the policy text: on the two rows whose path is the bare collection, not on those that
// name a checkId.
constexpr std::string_view kChecksPredate =
    "this coordination server predates posture checks - update it to use them";

}  // namespace

// Builds the table on the first call and returns the same vector on every later one; C++ makes
// that first initialisation of local statics happen once even with several threads. The body
// declarations come ahead of the table because its initialiser uses them. A body refers to
// arguments by name, so each member name here must match an entry in the args of the row that uses
// it, as "enabled" does for the policy switch.
const std::vector<CommandDecl>& access_declarations() {
  // The request bodies, each under its record's name.
  static const BodyDecl AccessPolicyEnabled = object({{"enabled"}});
  // Request members are in camel case, while the listed ServiceEntry uses snake case: "resourceId"
  // is sent here and "resource_id" is read back. The names cannot be copied from one side to the
  // other. Of these eight members, publicPort and password come from optional arguments.
  static const BodyDecl CreateServiceRequest = object({{"name"},
                                                       {"slug"},
                                                       {"mode"},
                                                       {"resourceId"},
                                                       {"targetPort"},
                                                       {"publicPort"},
                                                       {"password"},
                                                       {"enabled"}});
  // Only the switch is in the body; the service's id goes into the path. The other settings of a
  // service cannot be changed through this row.
  static const BodyDecl UpdateServiceRequest = object({{"enabled"}});
  // The argument is optional, so the command can be called without a host. Unlike the workload
  // service body, this member names no Absent choice and relies on the default of the body
  // declaration.
  static const BodyDecl AssignServiceHostRequest = object({{"hostDeviceId"}});
  // The password argument is optional but groups is declared with text_list, not the optional form
  // that workload grants use for tools. A caller therefore passes a list even when it has no
  // groups to name.
  static const BodyDecl SetServiceAuthRequest = object({{"authMode"}, {"password"}, {"groups"}});
  // The rule's service is not a member here: serviceId belongs to the path, so a rule is created
  // under exactly one service.
  static const BodyDecl CreateServiceIpRuleRequest = object({{"ruleType"}, {"cidr"}});
  // Both ports are declared as u16 arguments in the row, though the listing record reads them back
  // into 64-bit integers.
  static const BodyDecl CreateReverseProxyHostRequest =
      object({{"deviceId"}, {"publicAddress"}, {"httpPort"}, {"l4Port"}});
  // Has the same shape as UpdateServiceRequest but stays a separate declaration, so a member added
  // to one does not reach the other command.
  static const BodyDecl UpdateReverseProxyHostRequest = object({{"enabled"}});
  // Each row joins a command name to its request and to the way its reply is read. Names in braces
  // in a path must also appear in args: creating an IP rule takes serviceId for the path, and
  // ruleType and cidr for the body. Designated initialisers must follow the member order of
  // CommandDecl, so a new row keeps the sequence name, method, path, args, body, status, result,
  // not_found; what a row leaves out takes its default. Rows that read a JSON reply set both
  // status and result, and the others set neither.
  static const std::vector<CommandDecl> table = {
      // Access policies. Only the list and the create know a server that predates them.
      {.name = "admin_list_access_policies",
       .method = kGet,
       .path = "/admin/access-policies",
       .status = kJson,
       .result = ui_result<std::vector<AccessPolicyEntry>>,
       .not_found = kPoliciesPredate},
      {.name = "admin_create_access_policy",
       .method = kPost,
       .path = "/admin/access-policies",
       .args = {record<AccessPolicyInput>("policy")},
       .body = {.kind = BodyKind::kArgument, .arg = "policy"},
       .status = kJson,
       .result = saved_id<AccessPolicySaved>,
       .not_found = kPoliciesPredate},
      {.name = "admin_update_access_policy",
       .method = kPut,
       .path = "/admin/access-policies/{policyId}",
       .args = {integer("policyId"), record<AccessPolicyInput>("policy")},
       .body = {.kind = BodyKind::kArgument, .arg = "policy"},
       .status = kJson,
       .result = checked_then_null<AccessPolicySaved>},
      {.name = "admin_set_access_policy_enabled",
       .method = kPatch,
       .path = "/admin/access-policies/{policyId}",
       .args = {integer("policyId"), boolean("enabled")},
       .body = AccessPolicyEnabled},
      {.name = "admin_delete_access_policy",
       .method = kDelete,
       .path = "/admin/access-policies/{policyId}",
       .args = {integer("policyId")}},

      // Posture checks, likewise.
      {.name = "admin_list_posture_checks",
       .method = kGet,
       .path = "/admin/posture-checks",
       .status = kJson,
       .result = ui_result<std::vector<PostureCheckEntry>>,
       .not_found = kChecksPredate},
      {.name = "admin_create_posture_check",
       .method = kPost,
       .path = "/admin/posture-checks",
       .args = {record<PostureCheckInput>("check")},
       .body = {.kind = BodyKind::kArgument, .arg = "check"},
       .status = kJson,
       .result = saved_id<PostureCheckSaved>,
       .not_found = kChecksPredate},
      {.name = "admin_update_posture_check",
       .method = kPut,
       .path = "/admin/posture-checks/{checkId}",
       .args = {integer("checkId"), record<PostureCheckInput>("check")},
       .body = {.kind = BodyKind::kArgument, .arg = "check"},
       .status = kJson,
       .result = checked_then_null<PostureCheckSaved>},
      {.name = "admin_delete_posture_check",
       .method = kDelete,
       .path = "/admin/posture-checks/{checkId}",
       .args = {integer("checkId")}},

      // Workload services and grants; both bodies carry every member.
      {.name = "admin_list_workload_services",
       .method = kGet,
       .path = "/admin/workload-services",
       .status = kJson,
       .result = ui_result<std::vector<WorkloadServiceEntry>>},
      {.name = "admin_create_workload_service",
       .method = kPost,
       .path = "/admin/workload-services",
       .args = {text("name"), opt_text("hostDeviceId"), integer("port")},
       .body = object({{"hostDeviceId", Absent::kNull}, {"name"}, {"port"}})},
      {.name = "admin_delete_workload_service",
       .method = kDelete,
       .path = "/admin/workload-services/{id}",
       .args = {integer("id")}},
      {.name = "admin_create_workload_grant",
       .method = kPost,
       .path = "/admin/workload-services/{serviceId}/grants",
       .args = {integer("serviceId"), text("sourceGroup"), opt_text("sourceWorkload"),
                opt_text_list("tools")},
       .body = object(
           {{"sourceGroup"}, {"sourceWorkload", Absent::kNull}, {"tools", Absent::kEmptyList}})},
      {.name = "admin_delete_workload_grant",
       .method = kDelete,
       .path = "/admin/workload-grants/{grantId}",
       .args = {integer("grantId")}},

      // Published services.
      {.name = "admin_list_services",
       .method = kGet,
       .path = "/admin/services",
       .status = kJson,
       .result = ui_result<std::vector<ServiceEntry>>},
      {.name = "admin_create_service",
       .method = kPost,
       .path = "/admin/services",
       .args = {text("name"), text("slug"), text("mode"), integer("resourceId"), u16("targetPort"),
                opt_u16("publicPort"), opt_text("password"), boolean("enabled")},
       .body = CreateServiceRequest},
      {.name = "admin_update_service_enabled",
       .method = kPatch,
       .path = "/admin/services/{id}",
       .args = {integer("id"), boolean("enabled")},
       .body = UpdateServiceRequest},
      {.name = "admin_assign_service_host",
       .method = kPost,
       .path = "/admin/services/{serviceId}/host",
       .args = {integer("serviceId"), opt_text("hostDeviceId")},
       .body = AssignServiceHostRequest},
      {.name = "admin_set_service_auth",
       .method = kPut,
       .path = "/admin/services/{id}/auth",
       .args = {integer("id"), text("authMode"), opt_text("password"), text_list("groups")},
       .body = SetServiceAuthRequest},
      {.name = "admin_delete_service",
       .method = kDelete,
       .path = "/admin/services/{id}",
       .args = {integer("id")}},

      // IP rules of one published service.
      {.name = "admin_list_service_ip_rules",
       .method = kGet,
       .path = "/admin/services/{serviceId}/ip-rules",
       .args = {integer("serviceId")},
       .status = kJson,
       .result = ui_result<std::vector<ServiceIpRuleEntry>>},
      {.name = "admin_create_service_ip_rule",
       .method = kPost,
       .path = "/admin/services/{serviceId}/ip-rules",
       .args = {integer("serviceId"), text("ruleType"), text("cidr")},
       .body = CreateServiceIpRuleRequest},
      {.name = "admin_delete_service_ip_rule",
       .method = kDelete,
       .path = "/admin/services/{serviceId}/ip-rules/{ruleId}",
       .args = {integer("serviceId"), integer("ruleId")}},

      // Reverse-proxy hosts.
      {.name = "admin_list_reverse_proxy_hosts",
       .method = kGet,
       .path = "/admin/reverse-proxy-hosts",
       .status = kJson,
       .result = ui_result<std::vector<ReverseProxyHostEntry>>},
      {.name = "admin_create_reverse_proxy_host",
       .method = kPost,
       .path = "/admin/reverse-proxy-hosts",
       .args = {text("deviceId"), text("publicAddress"), u16("httpPort"), u16("l4Port")},
       .body = CreateReverseProxyHostRequest},
      {.name = "admin_update_reverse_proxy_host_enabled",
       .method = kPatch,
       .path = "/admin/reverse-proxy-hosts/{id}",
       .args = {integer("id"), boolean("enabled")},
       .body = UpdateReverseProxyHostRequest},
      {.name = "admin_delete_reverse_proxy_host",
       .method = kDelete,
       .path = "/admin/reverse-proxy-hosts/{id}",
       .args = {integer("id")}},
  };
  // The reference stays valid until the program's statics are destroyed, so callers need not copy
  // the rows.
  return table;
}

}  // namespace tarnwick_app::admin
