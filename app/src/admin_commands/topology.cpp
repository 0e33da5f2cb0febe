// Devices and device groups, networks, resources, resource routing peers, routes and exit
// nodes, DNS records and nameservers.
#include "admin_commands/declaration.hpp"
#include "admin_commands/topology_records.hpp"

namespace tarnwick_app::admin {
namespace {

using namespace shorthand;

// Shared by the save and delete entries. An accepted word is also the path segment, so "records"
// leads to /admin/dns/records; any other word is refused before a request is built.
constexpr std::string_view kDnsKinds[] = {"records", "nameservers"};

}  // namespace

// Holds data only; the executor does the work from it. The statics are initialised once, in the
// order written, so a body must stand above the table and HealthCheckBody above the bodies that
// use it. The returned reference is valid for the life of the program, which run_declared needs.
const std::vector<CommandDecl>& topology_declarations() {
  // The request bodies, each under its record's name. The health check is always sent, its
  // members null when not given.
  static const Member HealthCheckBody = {
      .key = "health_check",
      .members = {{"healthCheckAddress", Absent::kNull, "address"},
                  {"healthCheckPort", Absent::kNull, "port"}}};
  // Keys come from the argument names, so deviceName is sent as device_name. The device id is not
  // a member, as it travels in the path.
  static const BodyDecl UpdateDeviceRequest =
      object({{"deviceName"}, {"groupName"}, {"revoked"}, {"approved"}});
  // Serves both create and update. The network id of an update is only in the path, so the two
  // bodies have the same shape.
  static const BodyDecl CreateNetworkRequest = object({{"name"}, {"description"}});
  // The resource is tied to its network here, through network_id. With only healthCheckPort 443
  // given, the nested part is "health_check":{"address":null,"port":443}.
  static const BodyDecl CreateResourceRequest =
      object({{"networkId"}, {"name"}, {"address"}, {"description"}, HealthCheckBody});
  // Has no networkId, so an update cannot name another network. An update without the health check
  // arguments still sends both as null, so a caller who wants to keep the values has to pass them
  // again.
  static const BodyDecl UpdateResourceRequest =
      object({{"name"}, {"address"}, {"description"}, HealthCheckBody});
  // The resource id is a number and the device id a text, for example
  // {"resource_id":4,"device_id":"d1"}.
  static const BodyDecl CreateResourceRoutingPeerRequest = object({{"resourceId"}, {"deviceId"}});
  // The routing peer is named in the path; the body adds only the resource.
  static const BodyDecl ActivateRoutingPeerRequest = object({{"resourceId"}});
  // Both arguments are optional. The body is an object even when neither is given.
  static const BodyDecl UpdateRoutingPeerRequest = object({{"priority"}, {"pinned"}});
  // Serves create and update alike, so an update has to give the device, the range and the exit
  // node flag again. The flag is a required argument, so false is written out and not left to be
  // assumed.
  static const BodyDecl CreateRouteRequest =
      object({{"deviceId"}, {"cidr"}, {"isExitNode"}, {"description"}});
  // Entries are tied together by argument name. A {placeholder} must match a key in .args exactly,
  // and a body member whose name matches none is treated as not given, without an error. Text ids
  // are percent-encoded in the path, integer ids are written as digits. Entries with kJson also
  // need .result to read the body. Saving DNS kind "records" without an id is a POST to
  // /admin/dns/records; with id 7 it is a PUT to /admin/dns/records/7.
  static const std::vector<CommandDecl> table = {
      // Devices and device groups. A 405 to the device change is an ordinary failure.
      {.name = "admin_list_devices",
       .method = kGet,
       .path = "/admin/devices",
       .status = kJson,
       .result = ui_result<std::vector<DeviceView>>},
      {.name = "admin_list_groups",
       .method = kGet,
       .path = "/admin/groups",
       .status = kJson,
       .result = ui_result<std::vector<GroupCount>>},
      {.name = "admin_update_device",
       .method = kPatch,
       .path = "/admin/devices/{deviceId}",
       .args = {text("deviceId"), opt_text("deviceName"), opt_text("groupName"),
                opt_boolean("revoked"), opt_boolean("approved")},
       .body = UpdateDeviceRequest},
      {.name = "admin_delete_device",
       .method = kDelete,
       .path = "/admin/devices/{deviceId}",
       .args = {text("deviceId")}},

      // Networks.
      {.name = "admin_list_networks",
       .method = kGet,
       .path = "/admin/networks",
       .status = kJson,
       .result = ui_result<std::vector<NetworkEntry>>},
      {.name = "admin_create_network",
       .method = kPost,
       .path = "/admin/networks",
       .args = {text("name"), opt_text("description")},
       .body = CreateNetworkRequest},
      {.name = "admin_update_network",
       .method = kPatch,
       .path = "/admin/networks/{networkId}",
       .args = {integer("networkId"), text("name"), opt_text("description")},
       .body = CreateNetworkRequest,
       .status = kEdit,
       .edit_what = "networks"},
      {.name = "admin_delete_network",
       .method = kDelete,
       .path = "/admin/networks/{networkId}",
       .args = {integer("networkId")}},

      // Resources.
      {.name = "admin_list_resources",
       .method = kGet,
       .path = "/admin/resources",
       .status = kJson,
       .result = ui_result<std::vector<ResourceEntry>>},
      {.name = "admin_create_resource",
       .method = kPost,
       .path = "/admin/resources",
       .args = {integer("networkId"), text("name"), text("address"), opt_text("description"),
                opt_text("healthCheckAddress"), opt_integer("healthCheckPort")},
       .body = CreateResourceRequest},
      {.name = "admin_update_resource",
       .method = kPatch,
       .path = "/admin/resources/{resourceId}",
       .args = {integer("resourceId"), text("name"), text("address"), opt_text("description"),
                opt_text("healthCheckAddress"), opt_integer("healthCheckPort")},
       .body = UpdateResourceRequest,
       .status = kEdit,
       .edit_what = "Resources"},
      {.name = "admin_delete_resource",
       .method = kDelete,
       .path = "/admin/resources/{resourceId}",
       .args = {integer("resourceId")}},

      // Resource routing peers.
      {.name = "admin_list_resource_routing_peers",
       .method = kGet,
       .path = "/admin/resource-routing-peers",
       .status = kJson,
       .result = ui_result<std::vector<ResourceRoutingPeerEntry>>},
      {.name = "admin_create_resource_routing_peer",
       .method = kPost,
       .path = "/admin/resource-routing-peers",
       .args = {integer("resourceId"), text("deviceId")},
       .body = CreateResourceRoutingPeerRequest},
      {.name = "admin_activate_resource_routing_peer",
       .method = kPost,
       .path = "/admin/resource-routing-peers/{routingPeerId}/activate",
       .args = {integer("routingPeerId"), integer("resourceId")},
       .body = ActivateRoutingPeerRequest},
      {.name = "admin_update_resource_routing_peer",
       .method = kPatch,
       .path = "/admin/resource-routing-peers/{routingPeerId}",
       .args = {integer("routingPeerId"), opt_integer("priority"), opt_boolean("pinned")},
       .body = UpdateRoutingPeerRequest,
       .status = kEdit,
       .edit_what = "routing-peer failover settings"},
      {.name = "admin_delete_resource_routing_peer",
       .method = kDelete,
       .path = "/admin/resource-routing-peers/{routingPeerId}",
       .args = {integer("routingPeerId")}},

      // Routes and exit nodes.
      {.name = "admin_list_routes",
       .method = kGet,
       .path = "/admin/routes",
       .status = kJson,
       .result = ui_result<std::vector<RouteEntry>>},
      {.name = "admin_create_route",
       .method = kPost,
       .path = "/admin/routes",
       .args = {text("deviceId"), text("cidr"), boolean("isExitNode"), opt_text("description")},
       .body = CreateRouteRequest},
      {.name = "admin_update_route",
       .method = kPatch,
       .path = "/admin/routes/{routeId}",
       .args = {integer("routeId"), text("deviceId"), text("cidr"), boolean("isExitNode"),
                opt_text("description")},
       .body = CreateRouteRequest,
       .status = kEdit,
       .edit_what = "routes"},
      {.name = "admin_delete_route",
       .method = kDelete,
       .path = "/admin/routes/{routeId}",
       .args = {integer("routeId")}},

      // DNS records and nameservers. The kind names the collection; a save with an id
      // replaces that item, one without creates one.
      {.name = "admin_list_dns_records",
       .method = kGet,
       .path = "/admin/dns/records",
       .status = kJson,
       .result = ui_result<std::vector<DnsRecordEntry>>},
      {.name = "admin_list_dns_nameservers",
       .method = kGet,
       .path = "/admin/dns/nameservers",
       .status = kJson,
       .result = ui_result<std::vector<DnsNameserverEntry>>},
      {.name = "admin_save_dns",
       .method = kPost,
       .path = "/admin/dns/{kind}",
       .args = {text("kind"), opt_integer("id"), any_json("body")},
       .body = sorted_argument("body"),
       .choice = {.arg = "kind", .words = kDnsKinds, .error = "unknown DNS item"},
       .when_present = {.arg = "id", .method = kPut}},
      {.name = "admin_delete_dns",
       .method = kDelete,
       .path = "/admin/dns/{kind}/{id}",
       .args = {text("kind"), integer("id")},
       .choice = {.arg = "kind", .words = kDnsKinds, .error = "unknown DNS item"}},
  };
  return table;
}

}  // namespace tarnwick_app::admin
