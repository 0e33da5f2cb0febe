// What a reply of the admin API means: the status table every admin command shares, the
// body as text for error messages, and the JSON result read by the strict record reader.
#pragma once

#include <string>
#include <string_view>

#include "admin_client/http_client.hpp"
#include "json/record_reader.hpp"

namespace tarnwick_app::admin {

inline constexpr std::string_view kUnauthorized =
    "UNAUTHORIZED: session expired or invalid, please log in again";

// "404 Not Found": the code and its standard reason phrase, or "<unknown status code>".
std::string status_text(int status);

// The whole body decoded by the charset of its Content-Type (UTF-8 when none is named or the
// name is unknown), malformed sequences as U+FFFD; an unreadable body is the empty text.
std::string body_text(const AdminReply& reply);

// The text with every malformed UTF-8 sequence as U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The status table: 503 "SERVICE_UNAVAILABLE: {body}", 401 the session text (body unread),
// 200-299 success, anything else "request failed ({status}): {body}". A body of markup (a web
// server's error page) stands as "the server answered {status}: {its gist}" in place of the
// "request failed" text and of the 503's body.
Result<void> check_admin_response(const AdminReply& reply);

// For updates that older servers lack: 405 "this coordination server can't edit {what} -
// update it to a newer version" (body unread); any other status as check_admin_response.
Result<void> check_edit_supported(const AdminReply& reply, std::string_view what);

// The status table, then the whole body read as T. Any failure to read it is the client's
// decoding error.
template <class T>
Result<T> read_admin_json(const AdminReply& reply) {
  if (Result<void> status = check_admin_response(reply); !status) {
    return std::move(status).take_error();
  }
  if (!reply.body_complete) return decoding_error(reply.url);
  Result<T> value = tarnwick_core::json::read_json<T>(reply.body);
  if (!value) return decoding_error(reply.url);
  return value;
}

}  // namespace tarnwick_app::admin
