// The records of the access-control and services admin API (access policies, posture checks,
// workload services and grants, published services, their IP rules, reverse-proxy hosts):
// the policy and check the administrator writes, and what the server lists. Read by the
// strict record reader and handed to the UI with the same keys in the same order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/record_reader.hpp"

namespace tarnwick_app::admin {

// Sixteen bits hold each end to 0 through 65535. The type does not order the two, so code that
// uses a range cannot take start <= end from the record alone.
struct PortRange {
  std::uint16_t start = 0;
  std::uint16_t end = 0;
};

// Argument of both the create and the update command, and the whole request body of each. It has
// no id because an update passes that separately as policyId in the path.
struct AccessPolicyInput {
  std::string name;
  // Optional, so that a missing description stays distinct from an empty one.
  std::optional<std::string> description;
  // The initialiser only gives the member a definite value. The key is required, so false is not a
  // fallback for input that leaves it out.
  bool enabled = false;
  std::string direction;
  std::string protocol;
  // Declared with field in the input but required in the listing, so only the writer may leave the
  // key out.
  std::vector<PortRange> ports;
  std::vector<std::string> sources;
  std::vector<std::string> destination_groups;
  // Resources are named by number here, while the listing returns them as full PolicyResource
  // records. Editing a listed policy means reducing those records to their ids first.
  std::vector<std::int64_t> destination_resource_ids;
  // The listing gives the same links as posture_checks, pairs of id and name; only the ids are
  // sent back.
  std::vector<std::int64_t> posture_check_ids;
};

// Reply record of both the create and the update command. The id is required, so a reply without
// one is a decoding failure, not a policy with id 0.
struct AccessPolicySaved {
  std::int64_t id = 0;
};

// Carries the network's name beside its id, so a listed policy can be displayed without a second
// lookup.
struct PolicyResource {
  std::int64_t id = 0;
  std::string name;
  std::string address;
  std::int64_t network_id = 0;
  std::string network_name;
};

// Device ids are text, unlike the integer ids of policies, resources and checks, so the two kinds
// are not interchangeable.
struct UnenforcedDevice {
  std::string id;
  std::string device_name;
};

// Serves both directions of one link: a policy entry lists its checks with it, and a check entry
// lists its policies with it. The id must be read according to the list it stands in.
struct PostureRef {
  std::int64_t id = 0;
  std::string name;
};

// The listed form of a policy. It repeats the input's plain settings but replaces id lists with
// records that have names, and adds values that the input has no place for.
struct AccessPolicyEntry {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  bool enabled = false;
  // Absent from AccessPolicyInput, so neither the create nor the update command can send it.
  bool is_default = false;
  std::string direction;
  std::string protocol;
  std::vector<PortRange> ports;
  std::vector<std::string> sources;
  std::vector<std::string> destination_groups;
  std::vector<PolicyResource> destination_resources;
  std::int64_t created_at = 0;
  // When there is no value the UI receives null instead of 0, which it could mistake for a real
  // time.
  std::optional<std::int64_t> updated_at;
  // Not required, so a reply without this key still reads; an empty vector then reaches the UI as
  // an empty list, not as null.
  std::vector<UnenforcedDevice> unenforced_devices;
  std::vector<PostureRef> posture_checks;
};

// One element of os_rules, used unchanged in both the written check and the listed one, so a
// change here affects requests and replies alike.
struct PostureOsRule {
  std::string os;
  bool allowed = false;
  std::optional<std::string> min_version;
};

// Each path is optional on its own, so a process may be given for one system only. With just
// linux_path set, the UI still gets all three keys, the other two as null.
struct PostureProcess {
  std::optional<std::string> windows_path;
  std::optional<std::string> macos_path;
  std::optional<std::string> linux_path;
};

// Like the policy input, this is the whole body of create and update, with the id kept in the
// path. Only the name is required.
struct PostureCheckInput {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> min_client_version;
  // Held as plain text with no check of its value here, so an unfamiliar action passes through the
  // record unchanged.
  std::optional<std::string> network_action;
  std::vector<std::string> ranges;
  std::vector<PostureOsRule> os_rules;
  std::vector<PostureProcess> processes;
};

// Kept apart from AccessPolicySaved though the shape is the same, so either reply can gain fields
// without touching the other.
struct PostureCheckSaved {
  std::int64_t id = 0;
};

// Pairs a device with a reason in text. The reason is a required key, so every listed failure has
// one, though it may be an empty string.
struct PostureFailingDevice {
  std::string id;
  std::string device_name;
  std::string reason;
};

// Unlike a policy and its input, a check lists its settings in the same types as
// PostureCheckInput, so they can be copied back for an update. The remaining members exist only in
// the listing.
struct PostureCheckEntry {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> min_client_version;
  std::optional<std::string> network_action;
  std::vector<std::string> ranges;
  std::vector<PostureOsRule> os_rules;
  std::vector<PostureProcess> processes;
  // The reverse of posture_checks in AccessPolicyEntry: the ids here are policy ids.
  std::vector<PostureRef> policies;
  std::vector<PostureFailingDevice> failing_devices;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> updated_at;
};

// Nested in its service's entry. It repeats service_id, yet deletion needs only the grant's own
// id, as that path does not go through the service.
struct WorkloadGrantEntry {
  std::int64_t id = 0;
  std::int64_t service_id = 0;
  std::string source_group;
  std::optional<std::string> source_workload;
  // An optional list keeps two states apart: no value is written to the UI as null, an empty
  // vector as an empty list. Making this a plain vector would merge them. The create command sends
  // an empty list when the caller gives no tools.
  std::optional<std::vector<std::string>> tools;
};

// Grants arrive inside each service, so one list request fills the whole tree and no separate
// grant listing is declared.
struct WorkloadServiceEntry {
  std::int64_t id = 0;
  std::string name;
  // Optional together with the name below, but independently of it: the record does not enforce
  // that both are set or both missing.
  std::optional<std::string> host_device_id;
  std::optional<std::string> host_device_name;
  std::int64_t port = 0;
  std::int64_t created_at = 0;
  std::vector<WorkloadGrantEntry> grants;
};

// Flat form of a published service, with the resource's name and address beside its id. IP rules
// are not included; they come from their own command for each service.
struct ServiceEntry {
  std::int64_t id = 0;
  std::string name;
  std::string slug;
  std::string mode;
  std::int64_t resource_id = 0;
  std::string resource_name;
  std::string resource_address;
  // Wider than the u16 argument used to create the service, so the record itself does not limit a
  // listed port to 65535.
  std::int64_t target_port = 0;
  std::optional<std::string> host_device_id;
  std::optional<std::string> host_device_name;
  // No value means that the reply named no public port, which reaches the UI as null; it must not
  // be read as port 0.
  std::optional<std::int64_t> public_port;
  // Tells only whether a password exists. The record has no member for the password itself, so the
  // UI cannot show or send back the current one.
  bool has_password = false;
  // The key is not required, and this initial value stands when the reply lacks it, so the UI
  // still gets "none" as a usable mode.
  std::string auth_mode = "none";
  std::vector<std::string> access_groups;
  bool enabled = false;
  std::int64_t created_at = 0;
};

// Has no service id, so whoever keeps a rule must also remember which service was listed: deleting
// it needs both serviceId and ruleId.
struct ServiceIpRuleEntry {
  std::int64_t id = 0;
  std::string rule_type;
  std::string cidr;
  std::int64_t created_at = 0;
};

// Of the listed settings only enabled has an update command; a changed address or port means
// deleting the host and creating it again.
struct ReverseProxyHostEntry {
  std::int64_t id = 0;
  std::string device_id;
  std::string device_name;
  std::string public_address;
  std::int64_t http_port = 0;
  std::int64_t l4_port = 0;
  bool enabled = false;
  std::int64_t created_at = 0;
};

}  // namespace tarnwick_app::admin

namespace tarnwick_core::json {

namespace access_records = tarnwick_app::admin;

// Specialisations must sit in the namespace of the template, which is why it is reopened here, and
// must come before any use that would instantiate them. The tuple's order is the order of keys in
// the UI's JSON, so this writes start and then end. A struct member left out of its tuple is never
// written to the UI, so adding a member means editing both places.
template <>
inline constexpr auto record_fields<access_records::PortRange> =
    std::tuple{required("start", &access_records::PortRange::start),
               required("end", &access_records::PortRange::end)};

// Entries made with required must be present in the input, and those made with field may be
// missing. A policy can thus omit its ports and destinations but has to name its sources.
template <>
inline constexpr auto record_fields<access_records::AccessPolicyInput> = std::tuple{
    required("name", &access_records::AccessPolicyInput::name),
    field("description", &access_records::AccessPolicyInput::description),
    required("enabled", &access_records::AccessPolicyInput::enabled),
    required("direction", &access_records::AccessPolicyInput::direction),
    required("protocol", &access_records::AccessPolicyInput::protocol),
    field("ports", &access_records::AccessPolicyInput::ports),
    required("sources", &access_records::AccessPolicyInput::sources),
    field("destination_groups", &access_records::AccessPolicyInput::destination_groups),
    field("destination_resource_ids", &access_records::AccessPolicyInput::destination_resource_ids),
    field("posture_check_ids", &access_records::AccessPolicyInput::posture_check_ids)};

template <>
inline constexpr auto record_fields<access_records::AccessPolicySaved> =
    std::tuple{required("id", &access_records::AccessPolicySaved::id)};

template <>
inline constexpr auto record_fields<access_records::PolicyResource> =
    std::tuple{required("id", &access_records::PolicyResource::id),
               required("name", &access_records::PolicyResource::name),
               required("address", &access_records::PolicyResource::address),
               required("network_id", &access_records::PolicyResource::network_id),
               required("network_name", &access_records::PolicyResource::network_name)};

template <>
inline constexpr auto record_fields<access_records::UnenforcedDevice> =
    std::tuple{required("id", &access_records::UnenforcedDevice::id),
               required("device_name", &access_records::UnenforcedDevice::device_name)};

template <>
inline constexpr auto record_fields<access_records::PostureRef> =
    std::tuple{required("id", &access_records::PostureRef::id),
               required("name", &access_records::PostureRef::name)};

// Stricter than the input: ports and destination_groups are required here, since a listing is
// expected to state them. The last four optional keys cover description, update time, unenforced
// devices and checks.
template <>
inline constexpr auto record_fields<access_records::AccessPolicyEntry> = std::tuple{
    required("id", &access_records::AccessPolicyEntry::id),
    required("name", &access_records::AccessPolicyEntry::name),
    field("description", &access_records::AccessPolicyEntry::description),
    required("enabled", &access_records::AccessPolicyEntry::enabled),
    required("is_default", &access_records::AccessPolicyEntry::is_default),
    required("direction", &access_records::AccessPolicyEntry::direction),
    required("protocol", &access_records::AccessPolicyEntry::protocol),
    required("ports", &access_records::AccessPolicyEntry::ports),
    required("sources", &access_records::AccessPolicyEntry::sources),
    required("destination_groups", &access_records::AccessPolicyEntry::destination_groups),
    required("destination_resources", &access_records::AccessPolicyEntry::destination_resources),
    required("created_at", &access_records::AccessPolicyEntry::created_at),
    field("updated_at", &access_records::AccessPolicyEntry::updated_at),
    field("unenforced_devices", &access_records::AccessPolicyEntry::unenforced_devices),
    field("posture_checks", &access_records::AccessPolicyEntry::posture_checks)};

template <>
inline constexpr auto record_fields<access_records::PostureOsRule> =
    std::tuple{required("os", &access_records::PostureOsRule::os),
               required("allowed", &access_records::PostureOsRule::allowed),
               field("min_version", &access_records::PostureOsRule::min_version)};

// No key is required, so an empty object reads as a process with no paths at all.
template <>
inline constexpr auto record_fields<access_records::PostureProcess> =
    std::tuple{field("windows_path", &access_records::PostureProcess::windows_path),
               field("macos_path", &access_records::PostureProcess::macos_path),
               field("linux_path", &access_records::PostureProcess::linux_path)};

template <>
inline constexpr auto record_fields<access_records::PostureCheckInput> =
    std::tuple{required("name", &access_records::PostureCheckInput::name),
               field("description", &access_records::PostureCheckInput::description),
               field("min_client_version", &access_records::PostureCheckInput::min_client_version),
               field("network_action", &access_records::PostureCheckInput::network_action),
               field("ranges", &access_records::PostureCheckInput::ranges),
               field("os_rules", &access_records::PostureCheckInput::os_rules),
               field("processes", &access_records::PostureCheckInput::processes)};

template <>
inline constexpr auto record_fields<access_records::PostureCheckSaved> =
    std::tuple{required("id", &access_records::PostureCheckSaved::id)};

template <>
inline constexpr auto record_fields<access_records::PostureFailingDevice> =
    std::tuple{required("id", &access_records::PostureFailingDevice::id),
               required("device_name", &access_records::PostureFailingDevice::device_name),
               required("reason", &access_records::PostureFailingDevice::reason)};

// Of the three rule lists only ranges is required; a reply may omit os_rules and processes, and
// the UI then sees empty lists.
template <>
inline constexpr auto record_fields<access_records::PostureCheckEntry> =
    std::tuple{required("id", &access_records::PostureCheckEntry::id),
               required("name", &access_records::PostureCheckEntry::name),
               field("description", &access_records::PostureCheckEntry::description),
               field("min_client_version", &access_records::PostureCheckEntry::min_client_version),
               field("network_action", &access_records::PostureCheckEntry::network_action),
               required("ranges", &access_records::PostureCheckEntry::ranges),
               field("os_rules", &access_records::PostureCheckEntry::os_rules),
               field("processes", &access_records::PostureCheckEntry::processes),
               required("policies", &access_records::PostureCheckEntry::policies),
               required("failing_devices", &access_records::PostureCheckEntry::failing_devices),
               required("created_at", &access_records::PostureCheckEntry::created_at),
               field("updated_at", &access_records::PostureCheckEntry::updated_at)};

// Both optional members are std::optional as well, so a key missing from the reply appears in the
// UI's JSON as null and does not disappear.
template <>
inline constexpr auto record_fields<access_records::WorkloadGrantEntry> =
    std::tuple{required("id", &access_records::WorkloadGrantEntry::id),
               required("service_id", &access_records::WorkloadGrantEntry::service_id),
               required("source_group", &access_records::WorkloadGrantEntry::source_group),
               field("source_workload", &access_records::WorkloadGrantEntry::source_workload),
               field("tools", &access_records::WorkloadGrantEntry::tools)};

template <>
inline constexpr auto record_fields<access_records::WorkloadServiceEntry> =
    std::tuple{required("id", &access_records::WorkloadServiceEntry::id),
               required("name", &access_records::WorkloadServiceEntry::name),
               field("host_device_id", &access_records::WorkloadServiceEntry::host_device_id),
               field("host_device_name", &access_records::WorkloadServiceEntry::host_device_name),
               required("port", &access_records::WorkloadServiceEntry::port),
               required("created_at", &access_records::WorkloadServiceEntry::created_at),
               required("grants", &access_records::WorkloadServiceEntry::grants)};

// auth_mode and access_groups are the non-optional types declared with field: without their keys
// the members keep "none" and an empty list. Turning them into required entries would make replies
// without them fail to read.
template <>
inline constexpr auto record_fields<access_records::ServiceEntry> =
    std::tuple{required("id", &access_records::ServiceEntry::id),
               required("name", &access_records::ServiceEntry::name),
               required("slug", &access_records::ServiceEntry::slug),
               required("mode", &access_records::ServiceEntry::mode),
               required("resource_id", &access_records::ServiceEntry::resource_id),
               required("resource_name", &access_records::ServiceEntry::resource_name),
               required("resource_address", &access_records::ServiceEntry::resource_address),
               required("target_port", &access_records::ServiceEntry::target_port),
               field("host_device_id", &access_records::ServiceEntry::host_device_id),
               field("host_device_name", &access_records::ServiceEntry::host_device_name),
               field("public_port", &access_records::ServiceEntry::public_port),
               required("has_password", &access_records::ServiceEntry::has_password),
               field("auth_mode", &access_records::ServiceEntry::auth_mode),
               field("access_groups", &access_records::ServiceEntry::access_groups),
               required("enabled", &access_records::ServiceEntry::enabled),
               required("created_at", &access_records::ServiceEntry::created_at)};

template <>
inline constexpr auto record_fields<access_records::ServiceIpRuleEntry> =
    std::tuple{required("id", &access_records::ServiceIpRuleEntry::id),
               required("rule_type", &access_records::ServiceIpRuleEntry::rule_type),
               required("cidr", &access_records::ServiceIpRuleEntry::cidr),
               required("created_at", &access_records::ServiceIpRuleEntry::created_at)};

// Every key is required, so one host that lacks any of them makes the reading of the whole list
// fail.
template <>
inline constexpr auto record_fields<access_records::ReverseProxyHostEntry> =
    std::tuple{required("id", &access_records::ReverseProxyHostEntry::id),
               required("device_id", &access_records::ReverseProxyHostEntry::device_id),
               required("device_name", &access_records::ReverseProxyHostEntry::device_name),
               required("public_address", &access_records::ReverseProxyHostEntry::public_address),
               required("http_port", &access_records::ReverseProxyHostEntry::http_port),
               required("l4_port", &access_records::ReverseProxyHostEntry::l4_port),
               required("enabled", &access_records::ReverseProxyHostEntry::enabled),
               required("created_at", &access_records::ReverseProxyHostEntry::created_at)};

}  // namespace tarnwick_core::json
