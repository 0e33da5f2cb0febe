/*
 * Turns requests and helper messages into JSON records and back. The writers build the JSON key by
 * key; the readers parse into two flat wire structs through the field tables below, then check
 * what a table cannot say, such as which members may stand together. Keys and names therefore
 * stand on both the writing and the reading side, and the two must change together. Long answers
 * go through reply_records, which hands each piece to write_helper_message. Nothing here keeps
 * state between calls.
 */
#include "tunnel_link/messages.hpp"

#include <chrono>
#include <tuple>

#include "config/log.hpp"
#include "json/record_writer.hpp"
#include "json/writer.hpp"

namespace tarnwick_core::tunnel_link {
namespace {

struct WireRequest {
  std::uint64_t id = 0;
  std::string request;
  std::optional<TunnelConfig> config;
  std::optional<AppSettings> settings;
  std::optional<std::uint64_t> deadline_ms;
};

// Every record from the helper has this shape; which members it holds says what it is.
struct WireMessage {
  std::optional<std::uint64_t> id;
  std::optional<std::string> part;
  std::optional<std::string> value;
  std::optional<std::string> error;
  std::optional<std::string> event;
  std::optional<std::string> text;
  std::optional<std::uint64_t> down_since;
  std::optional<std::string> last_error;
  std::optional<bool> rejected;
  std::optional<std::int64_t> at;
};

}  // namespace
}  // namespace tarnwick_core::tunnel_link

// Stands outside tunnel_link because a specialization must be declared in a namespace that
// encloses json, and above read_request, which uses it. `id` and `request` are required here since
// read_request does not check for them itself.
template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::tunnel_link::WireRequest> =
    std::tuple{
        json::required("id", &tunnel_link::WireRequest::id),
        json::required("request", &tunnel_link::WireRequest::request),
        json::field("config", &tunnel_link::WireRequest::config),
        json::field("settings", &tunnel_link::WireRequest::settings),
        json::field("deadline_ms", &tunnel_link::WireRequest::deadline_ms),
    };

// No member is required, since answers and events share the struct; read_helper_message decides
// which must be there.
template <>
inline constexpr auto tarnwick_core::json::record_fields<tarnwick_core::tunnel_link::WireMessage> =
    std::tuple{
        json::field("id", &tunnel_link::WireMessage::id),
        json::field("part", &tunnel_link::WireMessage::part),
        json::field("value", &tunnel_link::WireMessage::value),
        json::field("error", &tunnel_link::WireMessage::error),
        json::field("event", &tunnel_link::WireMessage::event),
        json::field("text", &tunnel_link::WireMessage::text),
        json::field("down_since", &tunnel_link::WireMessage::down_since),
        json::field("last_error", &tunnel_link::WireMessage::last_error),
        json::field("rejected", &tunnel_link::WireMessage::rejected),
        json::field("at", &tunnel_link::WireMessage::at),
    };

namespace tarnwick_core::tunnel_link {

std::string_view request_name(RequestKind kind) {
  switch (kind) {
    case RequestKind::kStart:
      return "start";
    case RequestKind::kStop:
      return "stop";
    case RequestKind::kStatus:
      return "status";
    case RequestKind::kHealth:
      return "health";
  }
  // Reached only by a value that is no enumerator. Without a default case, a compiler can warn
  // when a new kind is left out of the switch.
  return "status";
}

// The steady clock is not moved by setting the system's time, and on Linux processes of one host
// share its starting point, so a deadline written by one end can be compared by the other.
std::uint64_t monotonic_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::string write_request(const Request& request) {
  json::Writer w;
  w.begin_object().key("id").value(request.id).key("request").value(request_name(request.kind));
  if (request.kind == RequestKind::kStart) {
    w.key("config").begin_object();
    json::write_fields(w, request.config, json::record_fields<TunnelConfig>);
    w.end_object().key("settings").begin_object();
    json::write_fields(w, request.settings, json::record_fields<AppSettings>);
    w.end_object();
  }
  if (request.deadline_ms) w.key("deadline_ms").value(*request.deadline_ms);
  w.end_object();
  return std::move(w).text();
}

// The error carries no id, even where the record had a readable one, so the caller cannot tie it
// to a request.
Result<Request> read_request(std::string_view record) {
  if (record.size() > kMaxRecord) return fail("request too long ({} bytes)", record.size());
  auto wire = json::read_json<WireRequest>(record);
  if (!wire) return fail("unreadable request: {}", wire.error());
  Request out;
  out.id = wire->id;
  out.deadline_ms = wire->deadline_ms;
  if (wire->request == "start") {
    out.kind = RequestKind::kStart;
    if (!wire->config) return fail("unreadable request: missing field `config`");
    if (!wire->settings) return fail("unreadable request: missing field `settings`");
    out.config = std::move(*wire->config);
    out.settings = std::move(*wire->settings);
  } else if (wire->request == "stop") {
    out.kind = RequestKind::kStop;
  } else if (wire->request == "status") {
    out.kind = RequestKind::kStatus;
  } else if (wire->request == "health") {
    out.kind = RequestKind::kHealth;
  } else {
    return fail("unknown request `{}`", outside_text(wire->request));
  }
  // The moves above leave a start's optionals still engaged, so the kind must be tested first. The
  // name can be quoted as it stands: by now it is stop, status or health.
  if (out.kind != RequestKind::kStart && (wire->config || wire->settings))
    return fail("unreadable request: `{}` takes no configuration", wire->request);
  return out;
}

std::string write_helper_message(const HelperMessage& m) {
  json::Writer w;
  w.begin_object();
  using Kind = HelperMessage::Kind;
  switch (m.kind) {
    case Kind::kPart:
      w.key("id").value(m.id).key("part").value(m.text);
      break;
    case Kind::kValue:
      w.key("id").value(m.id).key("value").value(m.text);
      break;
    case Kind::kError:
      w.key("id").value(m.id).key("error").value(m.text);
      break;
    case Kind::kLog:
      w.key("event").value("log").key("text").value(m.text);
      break;
    case Kind::kControl:
      w.key("event").value("control").key("down_since").value(m.down_since);
      w.key("last_error").value(m.last_error).key("rejected").value(m.rejected);
      break;
    case Kind::kServerVersion:
      w.key("event").value("server_version").key("text").value(m.text);
      break;
    case Kind::kLoginExpiry:
      w.key("event").value("login_expiry").key("at").value(m.login_expires_at);
      break;
  }
  w.end_object();
  return std::move(w).text();
}

Result<HelperMessage> read_helper_message(std::string_view record) {
  if (record.size() > kMaxRecord) return fail("record too long ({} bytes)", record.size());
  auto wire = json::read_json<WireMessage>(record);
  if (!wire) return fail("unreadable record: {}", wire.error());
  HelperMessage m;
  using Kind = HelperMessage::Kind;
  if (wire->event) {
    if (wire->id || wire->part || wire->value || wire->error)
      return fail("unreadable record: an event answers no request");
    const std::string& event = *wire->event;
    if (event == "log" || event == "server_version") {
      if (!wire->text) return fail("unreadable record: missing field `text`");
      m.kind = event == "log" ? Kind::kLog : Kind::kServerVersion;
      m.text = std::move(*wire->text);
    } else if (event == "control") {
      if (!wire->down_since) return fail("unreadable record: missing field `down_since`");
      m.kind = Kind::kControl;
      m.down_since = *wire->down_since;
      // Of this event's members only `down_since` is insisted on: a missing `last_error` reads as
      // none, a missing `rejected` as false.
      m.last_error = std::move(wire->last_error);
      m.rejected = wire->rejected.value_or(false);
    } else if (event == "login_expiry") {
      m.kind = Kind::kLoginExpiry;
      m.login_expires_at = wire->at;
    } else {
      return fail("unknown event `{}`", outside_text(event));
    }
    return m;
  }
  if (!wire->id) return fail("unreadable record: neither an answer nor an event");
  m.id = *wire->id;
  // Counts presence, not content: {"id":3,"value":""} has one piece and is a valid empty answer,
  // while {"id":3} has none and a record with both part and value has two; those are refused.
  const int pieces = (wire->part ? 1 : 0) + (wire->value ? 1 : 0) + (wire->error ? 1 : 0);
  if (pieces != 1) return fail("unreadable record: an answer holds one of part, value, error");
  if (wire->part) {
    m.kind = Kind::kPart;
    m.text = std::move(*wire->part);
  } else if (wire->value) {
    m.kind = Kind::kValue;
    m.text = std::move(*wire->value);
  } else {
    m.kind = Kind::kError;
    m.text = std::move(*wire->error);
  }
  return m;
}

// A value of 40000 ASCII bytes gives two parts of 16384 bytes and a last value of 7232. Even if
// each byte of a piece became a six-byte escape, its 98304 bytes would stay under the 114688 of
// kMaxRecord.
std::vector<std::string> reply_records(std::uint64_t id, std::string_view value) {
  std::vector<std::string> records;
  HelperMessage m;
  m.id = id;
  // The test comes last so that an empty value still gives one record; otherwise its request would
  // get no answer.
  do {
    std::size_t take = std::min(value.size(), kReplyPiece);
    // Never cut a UTF-8 sequence: back off over continuation bytes.
    if (take < value.size()) {
      // value[at] would be the first byte of the next piece. If a three-byte character starts at
      // 16383, byte 16384 is a continuation byte, so the cut moves back to 16383 and the character
      // goes whole into the next record.
      std::size_t at = take;
      while (at > 0 && (static_cast<unsigned char>(value[at]) & 0xC0) == 0x80) --at;
      // at is 0 only when bytes 1 to take are all continuation bytes, which is not UTF-8. The full
      // piece is then cut, since taking 0 bytes would loop forever.
      if (at > 0) take = at;
    }
    m.kind = take == value.size() ? HelperMessage::Kind::kValue : HelperMessage::Kind::kPart;
    m.text.assign(value.substr(0, take));
    records.push_back(write_helper_message(m));
    value.remove_prefix(take);
  } while (!value.empty());
  return records;
}

}  // namespace tarnwick_core::tunnel_link
