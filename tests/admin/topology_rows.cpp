// The mesh-topology commands.
#include "admin/command_rows.hpp"

namespace tarnwick_test {

namespace {

// A device as a server reply gives it with its optional fields left out: last_seen_at, both
// endpoints, platform, approved, owner_username and login_expires_at are absent, while os is a key
// the UI value does not carry. kDeviceUi is the expected outcome for this text, so a changed value
// here needs the same change there. Adjacent raw strings join with nothing between them, so each
// piece but the last has to end with its own comma.
constexpr std::string_view kDevice =
    R"({"id":"d1","device_name":"laptop","public_key_b64":"k=","tunnel_ip":"100.64.0.2",)"
    R"("principal_type":"human","group_name":"eng","created_at":3,"revoked":false,"os":"x"})";
// The eight known keys of kDevice keep their values, the seven absent ones appear as null instead
// of being dropped, and os is gone, which makes fifteen keys. Their order is that of the UI value
// and not of the reply: last_seen_at and the endpoints stand between tunnel_ip and principal_type.
// Note approved, which is null because nothing was sent, beside revoked, which is false because
// false was sent.
constexpr std::string_view kDeviceUi =
    R"({"id":"d1","device_name":"laptop","public_key_b64":"k=","tunnel_ip":"100.64.0.2",)"
    R"("last_seen_at":null,"lan_endpoint":null,"public_endpoint":null,"principal_type":"human",)"
    R"("group_name":"eng","created_at":3,"platform":null,"revoked":false,"approved":null,)"
    R"("owner_username":null,"login_expires_at":null})";
// The same device with all fifteen keys present, in the exact reverse of the order in
// kDeviceFullUi, so a result that merely kept the reply's key order would differ from the expected
// text. A key added at the end of the UI value therefore belongs at the front here. The values
// also differ from kDevice where it matters: revoked is true, principal_type is agent, and
// approved is an explicit false.
constexpr std::string_view kDeviceFull =
    R"({"login_expires_at":9,"owner_username":"al","approved":false,"revoked":true,)"
    R"("platform":"linux","created_at":3,"group_name":"eng","principal_type":"agent",)"
    R"("public_endpoint":"1.2.3.4:5","lan_endpoint":"10.0.0.2:5","last_seen_at":8,)"
    R"("tunnel_ip":"100.64.0.2","public_key_b64":"k=","device_name":"laptop","id":"d1"})";
// Uses the key order of kDeviceUi, since the order must not depend on which fields the reply had
// or how it arranged them. The approved value has to stay false here: a conversion that took false
// for unset would give null, as in the other device. A field added to the UI value must go into
// both expected texts, at the same place.
constexpr std::string_view kDeviceFullUi =
    R"({"id":"d1","device_name":"laptop","public_key_b64":"k=","tunnel_ip":"100.64.0.2",)"
    R"("last_seen_at":8,"lan_endpoint":"10.0.0.2:5","public_endpoint":"1.2.3.4:5",)"
    R"("principal_type":"agent","group_name":"eng","created_at":3,"platform":"linux",)"
    R"("revoked":true,"approved":false,"owner_username":"al","login_expires_at":9})";

}  // namespace

// Each row fills the CommandRow fields by position, so the order is command, arguments, method,
// target, body, reply status, reply body, result. A body of {} is an empty optional and means that
// no body is sent, whereas "{}" is a body holding an empty JSON object, as when
// admin_update_device gets only a deviceId. The string_view fields may outlive this call because
// they point at literals; a view of a temporary std::string would dangle, which is why the joined
// device lists stand only in the std::string fields. A command may have several rows, but needs at
// least one.
std::vector<CommandRow> topology_rows() {
  // Ids are escaped in the target but not in a body: "d 1/2" becomes d%201%2F2 in the path, while
  // "d/1" stays as it is in JSON. For the update commands a null argument is left out of the body,
  // but false and "" are sent. admin_save_dns differs: its body keeps nulls and has its keys
  // sorted, also inside groups, where z,a becomes a,z. Its id picks the method: null gives POST
  // without an id in the path, and 0 counts as an id and gives PUT to /0. Port 70000 and negative
  // ids pass through unchanged.
  return {
      {"admin_list_devices",
       "{}",
       "GET",
       "/admin/devices",
       {},
       200,
       "[" + std::string(kDevice) + "," + std::string(kDeviceFull) + "]",
       "[" + std::string(kDeviceUi) + "," + std::string(kDeviceFullUi) + "]"},
      {"admin_list_groups",
       "{}",
       "GET",
       "/admin/groups",
       {},
       200,
       R"([{"device_count":4,"group_name":"eng"}])",
       R"([{"group_name":"eng","device_count":4}])"},
      {"admin_update_device", R"({"deviceId":"d 1/2","approved":true,"revoked":null})", "PATCH",
       "/admin/devices/d%201%2F2", R"({"approved":true})", 200, "", "null"},
      {"admin_update_device",
       R"({"deviceId":"d1","deviceName":"","groupName":"ops","revoked":false,"approved":null})",
       "PATCH", "/admin/devices/d1", R"({"device_name":"","group_name":"ops","revoked":false})",
       204, "", "null"},
      {"admin_update_device", R"({"deviceId":"d1"})", "PATCH", "/admin/devices/d1", "{}", 204, "",
       "null"},
      {"admin_delete_device",
       R"({"deviceId":"d1"})",
       "DELETE",
       "/admin/devices/d1",
       {},
       204,
       "",
       "null"},

      {"admin_list_networks",
       "{}",
       "GET",
       "/admin/networks",
       {},
       200,
       R"([{"id":1,"name":"office","created_at":2,"x":[]},)"
       R"({"id":2,"name":"lab","description":null,"created_at":3}])",
       R"([{"id":1,"name":"office","description":null,"created_at":2},)"
       R"({"id":2,"name":"lab","description":null,"created_at":3}])"},
      {"admin_create_network", R"({"name":"office","description":null})", "POST", "/admin/networks",
       R"({"name":"office"})", 201, R"({"id":1})", "null"},
      {"admin_update_network", R"({"networkId":-5,"name":"lab","description":"d"})", "PATCH",
       "/admin/networks/-5", R"({"name":"lab","description":"d"})", 200, "", "null"},
      {"admin_delete_network",
       R"({"networkId":42})",
       "DELETE",
       "/admin/networks/42",
       {},
       204,
       "",
       "null"},

      {"admin_list_resources",
       "{}",
       "GET",
       "/admin/resources",
       {},
       200,
       R"([{"id":1,"network_id":2,"network_name":"n","name":"db","address":"10.0.5.20",)"
       R"("created_at":3}])",
       R"([{"id":1,"network_id":2,"network_name":"n","name":"db","address":"10.0.5.20",)"
       R"("description":null,"created_at":3,"health_check_address":null,)"
       R"("health_check_port":null,"is_domain":false,"resolved_addresses":[]}])"},
      {"admin_create_resource", R"({"networkId":2,"name":"db","address":"10.0.5.0/24"})", "POST",
       "/admin/resources",
       R"({"network_id":2,"name":"db","address":"10.0.5.0/24",)"
       R"("health_check":{"address":null,"port":null}})",
       201, "{}", "null"},
      {"admin_create_resource",
       R"({"networkId":2,"name":"db","address":"a","description":"x","healthCheckAddress":)"
       R"("10.0.5.1","healthCheckPort":5432})",
       "POST", "/admin/resources",
       R"({"network_id":2,"name":"db","address":"a","description":"x",)"
       R"("health_check":{"address":"10.0.5.1","port":5432}})",
       201, "", "null"},
      {"admin_update_resource",
       R"({"resourceId":7,"name":"db","address":"a","healthCheckPort":70000})", "PATCH",
       "/admin/resources/7",
       R"({"name":"db","address":"a","health_check":{"address":null,"port":70000}})", 200, "",
       "null"},
      {"admin_delete_resource",
       R"({"resourceId":7})",
       "DELETE",
       "/admin/resources/7",
       {},
       204,
       "",
       "null"},

      {"admin_list_resource_routing_peers",
       "{}",
       "GET",
       "/admin/resource-routing-peers",
       {},
       200,
       R"([{"id":1,"resource_id":2,"resource_name":"db","device_id":"d1","device_name":"gw",)"
       R"("is_active":true,"created_at":5,"reachable":null,"priority":10,"pinned":false}])",
       R"([{"id":1,"resource_id":2,"resource_name":"db","device_id":"d1","device_name":"gw",)"
       R"("is_active":true,"created_at":5,"priority":10,"pinned":false,"online":null,)"
       R"("reachable":null}])"},
      {"admin_create_resource_routing_peer", R"({"resourceId":2,"deviceId":"d/1"})", "POST",
       "/admin/resource-routing-peers", R"({"resource_id":2,"device_id":"d/1"})", 201, "{}",
       "null"},
      {"admin_activate_resource_routing_peer", R"({"routingPeerId":12,"resourceId":3})", "POST",
       "/admin/resource-routing-peers/12/activate", R"({"resource_id":3})", 200, "", "null"},
      {"admin_update_resource_routing_peer", R"({"routingPeerId":12,"priority":5,"pinned":null})",
       "PATCH", "/admin/resource-routing-peers/12", R"({"priority":5})", 200, "", "null"},
      {"admin_update_resource_routing_peer", R"({"routingPeerId":12,"pinned":false})", "PATCH",
       "/admin/resource-routing-peers/12", R"({"pinned":false})", 200, "", "null"},
      {"admin_update_resource_routing_peer", R"({"routingPeerId":-1})", "PATCH",
       "/admin/resource-routing-peers/-1", "{}", 200, "", "null"},
      {"admin_delete_resource_routing_peer",
       R"({"routingPeerId":12})",
       "DELETE",
       "/admin/resource-routing-peers/12",
       {},
       204,
       "",
       "null"},

      {"admin_list_routes",
       "{}",
       "GET",
       "/admin/routes",
       {},
       200,
       R"([{"id":1,"device_id":"d1","device_name":"gw","cidr":"0.0.0.0/0","is_exit_node":true,)"
       R"("created_at":4,"description":null,"extra":1}])",
       R"([{"id":1,"device_id":"d1","device_name":"gw","cidr":"0.0.0.0/0","is_exit_node":true,)"
       R"("description":null,"created_at":4}])"},
      {"admin_create_route", R"({"deviceId":"d1","cidr":"10.0.0.0/8","isExitNode":true})", "POST",
       "/admin/routes", R"({"device_id":"d1","cidr":"10.0.0.0/8","is_exit_node":true})", 201, "",
       "null"},
      {"admin_create_route",
       R"({"deviceId":"d1","cidr":"192.168.1.0/24","isExitNode":false,"description":""})", "POST",
       "/admin/routes",
       R"({"device_id":"d1","cidr":"192.168.1.0/24","is_exit_node":false,"description":""})", 201,
       "", "null"},
      {"admin_update_route",
       R"({"routeId":9,"deviceId":"d1","cidr":"fd00::/8","isExitNode":false,"description":null})",
       "PATCH", "/admin/routes/9", R"({"device_id":"d1","cidr":"fd00::/8","is_exit_node":false})",
       200, "", "null"},
      {"admin_delete_route", R"({"routeId":9})", "DELETE", "/admin/routes/9", {}, 204, "", "null"},

      {"admin_list_dns_records",
       "{}",
       "GET",
       "/admin/dns/records",
       {},
       200,
       R"([{"id":1,"name":"db.mesh","address":"100.64.0.9","created_at":2}])",
       R"([{"id":1,"name":"db.mesh","address":"100.64.0.9","description":null,"created_at":2}])"},
      {"admin_list_dns_nameservers",
       "{}",
       "GET",
       "/admin/dns/nameservers",
       {},
       200,
       R"([{"id":1,"name":"corp","servers":["10.0.0.53"],"match_domains":["corp"],)"
       R"("groups":[],"enabled":true,"created_at":2}])",
       R"([{"id":1,"name":"corp","description":null,"servers":["10.0.0.53"],)"
       R"("match_domains":["corp"],"groups":[],"enabled":true,"created_at":2}])"},
      {"admin_save_dns",
       R"({"kind":"records","id":null,"body":{"name":"db","address":"1.2.3.4","description":null}})",
       "POST", "/admin/dns/records", R"({"address":"1.2.3.4","description":null,"name":"db"})", 201,
       "", "null"},
      {"admin_save_dns",
       R"({"kind":"nameservers","id":0,"body":{"name":"n","description":"d","servers":["1.1.1.1"],)"
       R"("match_domains":["x"],"groups":[{"z":1,"a":2.5}],"enabled":false,"zz":null}})",
       "PUT", "/admin/dns/nameservers/0",
       R"({"description":"d","enabled":false,"groups":[{"a":2.5,"z":1}],"match_domains":["x"],)"
       R"("name":"n","servers":["1.1.1.1"],"zz":null})",
       200, "", "null"},
      {"admin_save_dns", R"({"kind":"records","id":-3,"body":null})", "PUT",
       "/admin/dns/records/-3", "null", 200, "", "null"},
      {"admin_delete_dns",
       R"({"kind":"nameservers","id":4})",
       "DELETE",
       "/admin/dns/nameservers/4",
       {},
       204,
       "",
       "null"},
  };
}

}  // namespace tarnwick_test
