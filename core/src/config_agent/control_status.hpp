// The process-wide status of the coordination channel, one of each slot per process. The
// config agent and the push dispatch write them; enrolment and device sign-in of the desktop
// shell write the version and the sign-in expiry; the shell's status commands only read
// them. Stopping a tunnel leaves them as they are. All of them are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace tarnwick_core {

// Unix seconds since the channel has been down, 0 while it is connected.
std::uint64_t control_down_since();
std::optional<std::string> control_last_error();
std::optional<std::string> known_server_version();

inline constexpr std::int64_t kNoLoginExpiry = std::numeric_limits<std::int64_t>::min();
// Unix seconds at which the device's sign-in expires, kNoLoginExpiry for none.
std::int64_t login_expires_at();

// Whether the server refused this device's credentials on the control channel (HTTP 401 or
// 403): the device has to join again, and nothing retries until a new agent starts.
bool control_rejected();

// Marks the channel connected and clears the last error and a refusal.
void set_control_connected();
// Marks the channel down since now, unless it is down already: the slot keeps the time of the
// first failure after a connect. Replaces the last error only when a text is given.
void set_control_error(const std::optional<std::string>& text);
// Records the refusal; the down time and the last error stay as they were.
void set_control_rejected();
// A new enrolment answers the refusal: the device has credentials the server knows.
void clear_control_rejected();
void set_server_version(std::string version);
void set_login_expires_at(std::int64_t unix_seconds);

// The tunnel helper forwards each change of the slots above to the desktop program, which
// keeps its own copy for the status commands.
enum class ControlChange { kConnection, kServerVersion, kLoginExpiry };
// Called after every change; set once, before the first change, and never replaced.
void observe_control_status(std::function<void(ControlChange)> observer);
// The connection slots set to exactly what the helper reported.
void restore_control_connection(std::uint64_t down_since, std::optional<std::string> last_error,
                                bool rejected);

// Whether the last successful enrolment said the device waits for an administrator's
// approval; false until an enrolment says otherwise.
bool pending_approval();
void set_pending_approval(bool pending);

}  // namespace tarnwick_core
