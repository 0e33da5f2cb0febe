// The records the desktop program and its tunnel helper exchange over their socket pair
// (SOCK_SEQPACKET: one record per message, never split or joined by the kernel). Each is one
// JSON object, read by the strict record reader.
//
// Program to helper, a request with an id of the program's choice:
//   {"id":1,"request":"start","config":{...},"settings":{...}}
//   {"id":2,"request":"stop"}      {"id":3,"request":"status"}      {"id":4,"request":"health"}
// Any request may carry "deadline_ms", the monotonic clock's milliseconds past which the
// program has given up on it: the helper then drops it unrun.
// Helper to program, the answer to a request (a long value comes in several "part" records,
// the last one as "value"), or an event:
//   {"id":3,"part":"..."} ... {"id":3,"value":"..."}      {"id":1,"error":"..."}
//   {"event":"log","text":"[tarnwick] ..."}
//   {"event":"control","down_since":0,"last_error":null,"rejected":false}
//   {"event":"server_version","text":"1.2.3"}   {"event":"login_expiry","at":null}
// A record the helper cannot read is answered with an error under id 0 and changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_settings.hpp"
#include "config/tunnel_config.hpp"
#include "util/result.hpp"

namespace tarnwick_core::tunnel_link {

// The longest record either side reads; a longer one is refused unread.
inline constexpr std::size_t kMaxRecord = 112 * 1024;
// Bytes of a value carried by one reply record: escaped, a piece stays well below kMaxRecord.
inline constexpr std::size_t kReplyPiece = 16 * 1024;
// The longest value the program puts together from the pieces of one reply.
inline constexpr std::size_t kMaxReply = 16 * 1024 * 1024;

// Health: the watchdog's look at the run, answered true (healthy), false (wedged) or null (no
// run held).
enum class RequestKind { kStart, kStop, kStatus, kHealth };

struct Request {
  std::uint64_t id = 0;
  RequestKind kind = RequestKind::kStatus;
  std::optional<std::uint64_t> deadline_ms;
  // Only for a start.
  TunnelConfig config;
  AppSettings settings;
};

// The request's name on the wire: "start", "stop", "status", "health".
std::string_view request_name(RequestKind kind);

// The monotonic clock in milliseconds, as both ends read it for a request's deadline.
std::uint64_t monotonic_ms();

std::string write_request(const Request& request);
// The error names what is wrong with the record; it never quotes the record's secrets.
Result<Request> read_request(std::string_view record);

struct HelperMessage {
  enum class Kind {
    kPart,           // id, text: a piece of the answer's value, more follow
    kValue,          // id, text: the last piece
    kError,          // id, text: the request failed
    kLog,            // text: a line for the program's log
    kControl,        // down_since, last_error, rejected: the control connection's state
    kServerVersion,  // text
    kLoginExpiry,    // login_expires_at (none: no expiry)
  };
  Kind kind = Kind::kLog;
  std::uint64_t id = 0;
  std::string text;
  std::uint64_t down_since = 0;
  std::optional<std::string> last_error;
  bool rejected = false;
  std::optional<std::int64_t> login_expires_at;
};

std::string write_helper_message(const HelperMessage& message);
Result<HelperMessage> read_helper_message(std::string_view record);

// The records of one answer: `value` cut into pieces of at most kReplyPiece bytes, never
// inside a UTF-8 sequence; one record for a short value.
std::vector<std::string> reply_records(std::uint64_t id, std::string_view value);

}  // namespace tarnwick_core::tunnel_link
