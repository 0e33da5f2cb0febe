// The access-control and services commands.
#include "admin/command_rows.hpp"

namespace tarnwick_test {

namespace {

// A policy as the server's reply gives it, with two deliberate departures from the text expected
// back. It leaves out description, updated_at, unenforced_devices and posture_checks, and it
// carries an x that the expected text lacks. The keys inside destination_resources also stand in
// another order, with id last. Adding the missing keys or dropping x would leave the row passing
// while testing less. The adjacent raw strings join with nothing between them, so the comma
// between two members has to sit inside one of the pieces.
constexpr const char kPolicy[] =
    R"({"id":1,"name":"web","enabled":true,"is_default":false,"direction":"one",)"
    R"("protocol":"tcp","ports":[{"start":80,"end":443}],"sources":["eng"],)"
    R"("destination_groups":[],"destination_resources":[{"network_name":"n","network_id":2,)"
    R"("address":"10.0.5.20","name":"db","id":3}],"created_at":4,"x":1})";
// What the list command must hand on for kPolicy: a missing description or updated_at becomes
// null, a missing unenforced_devices or posture_checks becomes an empty array, and x is gone.
// Values that were present come through as they were, for example the port range 80 to 443 and
// created_at 4. The resource is written with id 3 first and network_name last, whatever order the
// reply used. A change to a field in kPolicy needs the same change here, since the two are paired
// in one row.
constexpr const char kPolicyUi[] =
    R"({"id":1,"name":"web","description":null,"enabled":true,"is_default":false,)"
    R"("direction":"one","protocol":"tcp","ports":[{"start":80,"end":443}],"sources":["eng"],)"
    R"("destination_groups":[],"destination_resources":[{"id":3,"name":"db",)"
    R"("address":"10.0.5.20","network_id":2,"network_name":"n"}],"created_at":4,)"
    R"("updated_at":null,"unenforced_devices":[],"posture_checks":[]})";
// The policy argument with its optional members left out, shared by a create row and the update
// row. Both rows paste it after an opening {"policy": piece and add the last brace themselves, so
// this text must stay one complete object. Its id 9 and is_default true are there to be dropped:
// neither appears in kMinimalPolicySent, and the update row goes to /admin/access-policies/-3,
// taking the number from policyId and not from this id.
constexpr const char kMinimalPolicy[] =
    R"({"name":"p","enabled":false,"direction":"both","protocol":"all","sources":[],)"
    R"("id":9,"is_default":true})";
// The request body expected for kMinimalPolicy, the same for the POST that creates and the PUT
// that updates. Members missing from the argument are still sent: description as null, and ports,
// destination_groups, destination_resource_ids and posture_check_ids as empty arrays. Resources
// and checks go out as lists of ids here, while the list reply in kPolicy holds whole resource
// objects. The other create row gives the same ten members in exactly the reverse order and
// expects them sent in the order seen here.
constexpr const char kMinimalPolicySent[] =
    R"({"name":"p","description":null,"enabled":false,"direction":"both","protocol":"all",)"
    R"("ports":[],"sources":[],"destination_groups":[],"destination_resource_ids":[],)"
    R"("posture_check_ids":[]})";
// A posture check as the server replies with it, lacking description, network_action, os_rules and
// processes. Here updated_at is an explicit null, where kPolicy has no such key at all, so between
// them the two list rows cover both ways a value can be absent. The empty ranges array is likewise
// present, unlike os_rules and processes.
constexpr const char kCheck[] =
    R"({"id":5,"name":"ver","min_client_version":"0.18.0","ranges":[],"policies":[{"id":1,)"
    R"("name":"web"}],"failing_devices":[{"id":"d1","device_name":"old","reason":"0.17"}],)"
    R"("created_at":6,"updated_at":null})";
// The check as the list command must return it: description and network_action filled in as null,
// os_rules and processes as empty arrays. The given null for updated_at and the given empty ranges
// stay as they are, so a missing member and an empty one end up looking alike. The nested policies
// and failing_devices entries come through unchanged.
constexpr const char kCheckUi[] =
    R"({"id":5,"name":"ver","description":null,"min_client_version":"0.18.0",)"
    R"("network_action":null,"ranges":[],"os_rules":[],"processes":[],"policies":[{"id":1,)"
    R"("name":"web"}],"failing_devices":[{"id":"d1","device_name":"old","reason":"0.17"}],)"
    R"("created_at":6,"updated_at":null})";

}  // namespace

// Each row pairs a command and its arguments with the expected request, then a scripted status and
// reply with the expected result. Bare {} means no request body, while a quoted "{}" is an empty
// JSON object, as when hostDeviceId is null. Odd values such as port 70000, id -3 or a padded
// address must pass through unaltered. Null handling differs by command: a service's null password
// is left out but an empty one is sent, and a grant's null tools becomes []. Policy and posture
// check creates yield the new id, 17 or 8; other creates yield null.
std::vector<CommandRow> access_rows() {
  return {
      {"admin_list_access_policies",
       "{}",
       "GET",
       "/admin/access-policies",
       {},
       200,
       std::string("[") + kPolicy + "]",
       std::string("[") + kPolicyUi + "]"},
      {"admin_create_access_policy", std::string(R"({"policy":)") + kMinimalPolicy + "}", "POST",
       "/admin/access-policies", kMinimalPolicySent, 201, R"({"id":17,"name":"p"})", "17"},
      {"admin_create_access_policy",
       R"({"policy":{"posture_check_ids":[-1],"destination_resource_ids":[3],)"
       R"("destination_groups":["a"],"sources":["b"],"ports":[{"start":9,"end":1}],)"
       R"("protocol":"all","direction":"one","enabled":true,"description":"d","name":"n"}})",
       "POST", "/admin/access-policies",
       R"({"name":"n","description":"d","enabled":true,"direction":"one","protocol":"all",)"
       R"("ports":[{"start":9,"end":1}],"sources":["b"],"destination_groups":["a"],)"
       R"("destination_resource_ids":[3],"posture_check_ids":[-1]})",
       200, R"({"id":1})", "1"},
      {"admin_update_access_policy",
       std::string(R"({"policyId":-3,"policy":)") + kMinimalPolicy + "}", "PUT",
       "/admin/access-policies/-3", kMinimalPolicySent, 200, R"({"id":-3,"more":[]})", "null"},
      {"admin_set_access_policy_enabled", R"({"policyId":-3,"enabled":false})", "PATCH",
       "/admin/access-policies/-3", R"({"enabled":false})", 204, "", "null"},
      {"admin_delete_access_policy",
       R"({"policyId":4})",
       "DELETE",
       "/admin/access-policies/4",
       {},
       204,
       "",
       "null"},

      {"admin_list_posture_checks",
       "{}",
       "GET",
       "/admin/posture-checks",
       {},
       200,
       std::string("[") + kCheck + "]",
       std::string("[") + kCheckUi + "]"},
      {"admin_create_posture_check", R"({"check":{"name":"c","id":4}})", "POST",
       "/admin/posture-checks",
       R"({"name":"c","description":null,"min_client_version":null,"network_action":null,)"
       R"("ranges":[],"os_rules":[],"processes":[]})",
       201, R"({"id":8})", "8"},
      {"admin_update_posture_check",
       R"({"checkId":8,"check":{"name":"c","network_action":"allow","ranges":["10.0.0.0/8"],)"
       R"("os_rules":[{"allowed":true,"os":"linux"}],"processes":[{"macos_path":"/A"}]}})",
       "PUT", "/admin/posture-checks/8",
       R"({"name":"c","description":null,"min_client_version":null,"network_action":"allow",)"
       R"("ranges":["10.0.0.0/8"],"os_rules":[{"os":"linux","allowed":true,"min_version":null}],)"
       R"("processes":[{"windows_path":null,"macos_path":"/A","linux_path":null}]})",
       200, R"({"id":8})", "null"},
      {"admin_delete_posture_check",
       R"({"checkId":-3})",
       "DELETE",
       "/admin/posture-checks/-3",
       {},
       204,
       "",
       "null"},

      {"admin_list_workload_services",
       "{}",
       "GET",
       "/admin/workload-services",
       {},
       200,
       R"([{"id":1,"name":"db","port":5432,"created_at":2,"grants":[{"id":3,"service_id":1,)"
       R"("source_group":"ci","tools":[]},{"id":4,"service_id":1,"source_group":"ops",)"
       R"("source_workload":"w","tools":null}]}])",
       R"([{"id":1,"name":"db","host_device_id":null,"host_device_name":null,"port":5432,)"
       R"("created_at":2,"grants":[{"id":3,"service_id":1,"source_group":"ci",)"
       R"("source_workload":null,"tools":[]},{"id":4,"service_id":1,"source_group":"ops",)"
       R"("source_workload":"w","tools":null}]}])"},
      {"admin_create_workload_service", R"({"name":"db","port":70000})", "POST",
       "/admin/workload-services", R"({"host_device_id":null,"name":"db","port":70000})", 201,
       R"({"id":1})", "null"},
      {"admin_delete_workload_service",
       R"({"id":1})",
       "DELETE",
       "/admin/workload-services/1",
       {},
       204,
       "",
       "null"},
      {"admin_create_workload_grant", R"({"serviceId":7,"sourceGroup":"ci","tools":null})", "POST",
       "/admin/workload-services/7/grants",
       R"({"source_group":"ci","source_workload":null,"tools":[]})", 201, "", "null"},
      {"admin_create_workload_grant",
       R"({"serviceId":7,"sourceGroup":"","sourceWorkload":"","tools":["get_forecast"]})", "POST",
       "/admin/workload-services/7/grants",
       R"({"source_group":"","source_workload":"","tools":["get_forecast"]})", 201, "", "null"},
      {"admin_delete_workload_grant",
       R"({"grantId":42})",
       "DELETE",
       "/admin/workload-grants/42",
       {},
       204,
       "",
       "null"},

      {"admin_list_services",
       "{}",
       "GET",
       "/admin/services",
       {},
       200,
       R"([{"id":1,"name":"wiki","slug":"wiki","mode":"http","resource_id":2,)"
       R"("resource_name":"r","resource_address":"10.0.0.5/32","target_port":80,)"
       R"("public_port":70000,"has_password":true,"enabled":true,"created_at":3}])",
       R"([{"id":1,"name":"wiki","slug":"wiki","mode":"http","resource_id":2,)"
       R"("resource_name":"r","resource_address":"10.0.0.5/32","target_port":80,)"
       R"("host_device_id":null,"host_device_name":null,"public_port":70000,)"
       R"("has_password":true,"auth_mode":"none","access_groups":[],"enabled":true,)"
       R"("created_at":3}])"},
      {"admin_create_service",
       R"({"name":"mc","slug":"mc","mode":"tcp","resourceId":2,"targetPort":25565,)"
       R"("publicPort":25565,"password":null,"enabled":true})",
       "POST", "/admin/services",
       R"({"name":"mc","slug":"mc","mode":"tcp","resource_id":2,"target_port":25565,)"
       R"("public_port":25565,"enabled":true})",
       201, R"({"id":5})", "null"},
      {"admin_create_service",
       R"({"name":"w","slug":"w","mode":"http","resourceId":2,"targetPort":0,"password":"",)"
       R"("enabled":false})",
       "POST", "/admin/services",
       R"({"name":"w","slug":"w","mode":"http","resource_id":2,"target_port":0,"password":"",)"
       R"("enabled":false})",
       201, "", "null"},
      {"admin_update_service_enabled", R"({"id":12,"enabled":false})", "PATCH",
       "/admin/services/12", R"({"enabled":false})", 200, "", "null"},
      {"admin_assign_service_host", R"({"serviceId":3,"hostDeviceId":null})", "POST",
       "/admin/services/3/host", "{}", 200, "", "null"},
      {"admin_assign_service_host", R"({"serviceId":3,"hostDeviceId":"d1"})", "POST",
       "/admin/services/3/host", R"({"host_device_id":"d1"})", 200, "", "null"},
      {"admin_set_service_auth", R"({"id":3,"authMode":"signin","password":null,"groups":["*"]})",
       "PUT", "/admin/services/3/auth", R"({"auth_mode":"signin","groups":["*"]})", 200, "",
       "null"},
      {"admin_set_service_auth",
       R"({"id":3,"authMode":"password","password":"s3cret!!",)"
       R"("groups":[]})",
       "PUT", "/admin/services/3/auth",
       R"({"auth_mode":"password","password":"s3cret!!","groups":[]})", 200, "", "null"},
      {"admin_delete_service", R"({"id":-5})", "DELETE", "/admin/services/-5", {}, 204, "", "null"},

      {"admin_list_service_ip_rules",
       R"({"serviceId":7})",
       "GET",
       "/admin/services/7/ip-rules",
       {},
       200,
       R"([{"id":1,"rule_type":"deny","cidr":"203.0.113.0/24","created_at":2,"sid":7}])",
       R"([{"id":1,"rule_type":"deny","cidr":"203.0.113.0/24","created_at":2}])"},
      {"admin_create_service_ip_rule", R"({"serviceId":7,"ruleType":"ALLOW","cidr":" 1.2.3.4 "})",
       "POST", "/admin/services/7/ip-rules", R"({"rule_type":"ALLOW","cidr":" 1.2.3.4 "})", 201,
       R"({"id":2})", "null"},
      {"admin_delete_service_ip_rule",
       R"({"serviceId":7,"ruleId":42})",
       "DELETE",
       "/admin/services/7/ip-rules/42",
       {},
       204,
       "",
       "null"},

      {"admin_list_reverse_proxy_hosts",
       "{}",
       "GET",
       "/admin/reverse-proxy-hosts",
       {},
       200,
       R"([{"id":1,"device_id":"d1","device_name":"edge","public_address":"203.0.113.7",)"
       R"("http_port":70000,"l4_port":19443,"enabled":true,"created_at":2}])",
       R"([{"id":1,"device_id":"d1","device_name":"edge","public_address":"203.0.113.7",)"
       R"("http_port":70000,"l4_port":19443,"enabled":true,"created_at":2}])"},
      {"admin_create_reverse_proxy_host",
       R"({"deviceId":"d1","publicAddress":"edge.example.org","httpPort":0,"l4Port":19443})",
       "POST", "/admin/reverse-proxy-hosts",
       R"({"device_id":"d1","public_address":"edge.example.org","http_port":0,"l4_port":19443})",
       201, "{}", "null"},
      {"admin_update_reverse_proxy_host_enabled", R"({"id":12,"enabled":false})", "PATCH",
       "/admin/reverse-proxy-hosts/12", R"({"enabled":false})", 200, "", "null"},
      {"admin_delete_reverse_proxy_host",
       R"({"id":12})",
       "DELETE",
       "/admin/reverse-proxy-hosts/12",
       {},
       204,
       "",
       "null"},
  };
}

}  // namespace tarnwick_test
