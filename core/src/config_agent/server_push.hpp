// ServerPush: the one message kind the coordination server sends on the control channel,
// one JSON document per WebSocket text frame. The document is an object whose member "type"
// holds the tag and whose other members are the fields of that variant's record; a server
// may also send the array form, the tag first and then the fields in table order.
//
// A tag this client does not know gives Unknown rather than an error, so a newer server can
// add messages; a repeated key, a value of the wrong kind or an integer outside its width
// anywhere in the frame fails the whole message.
#pragma once

#include <string_view>
#include <tuple>
#include <variant>

#include "config_agent/hosted_services.hpp"
#include "config_agent/peer_list.hpp"
#include "config_agent/push_records.hpp"
#include "json/record_reader.hpp"
#include "util/result.hpp"

namespace tarnwick_core {

// The server has revoked this device. Members beside the tag are accepted and ignored.
struct Revoked {
  static constexpr std::string_view kTag = "revoked";
  bool operator==(const Revoked&) const = default;
};

// A message of a newer server; the control session logs it and goes on.
struct Unknown {
  bool operator==(const Unknown&) const = default;
};

using ServerPush =
    std::variant<PeerList, Revoked, Signal, RelayInfo, ServerInfo, HostedServices, PostureQuery,
                 DnsConfig, ResourceHealthChecks, ResourceNames, Unknown>;

// Reads the complete text of one frame. Errors of the envelope (JSON syntax anywhere, the
// kind of the outermost value, the tag, trailing characters, nesting deeper than 127) end in
// "at line L column C"; errors inside the variant's fields carry no position. The result owns
// all its texts; nothing refers back to `text`.
Result<ServerPush> read_server_push(std::string_view text);

}  // namespace tarnwick_core

// Revoked and Unknown have no fields: any members are skipped, and in the array form they take
// no element after the tag.
template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::Revoked> = std::tuple{};
template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::Unknown> = std::tuple{};
