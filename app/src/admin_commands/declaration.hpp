// An admin command as data. Almost every admin command is the same frame: read the
// arguments, build one URL, send one request with the session token, map the status, hand a
// record back. A declaration says what differs; one executor runs them all.
//
//   {.name = "admin_delete_user", .method = Method::kDelete, .path = "/admin/users/{userId}",
//    .args = {text("userId")}}
//
// The path names arguments in braces: a text argument goes in as one percent-encoded segment,
// an integer in decimal. serverUrl and token are read first by every declared command.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admin_client/http_client.hpp"
#include "admin_client/response.hpp"
#include "admin_client/ui_json.hpp"
#include "bridge/command_args.hpp"

namespace tarnwick_app::admin {

using tarnwick_core::Error;
using tarnwick_core::Result;

enum class ArgType {
  kText,
  kInt,  // signed 64-bit
  kU16,  // unsigned 16-bit
  kBool,
  kTextList,
  kJson,  // any JSON value, sent unchanged
  kRecord,
};

// Reads a record argument by its own table and answers it as the JSON text to send.
using RecordArgReader = Result<std::string> (*)(const CommandArgs& args, std::string_view key);

struct ArgDecl {
  std::string_view key;
  ArgType type = ArgType::kText;
  bool optional = false;
  RecordArgReader record = nullptr;
};

constexpr ArgDecl text(std::string_view key) {
  return {key, ArgType::kText};
}
constexpr ArgDecl opt_text(std::string_view key) {
  return {key, ArgType::kText, true};
}
constexpr ArgDecl integer(std::string_view key) {
  return {key, ArgType::kInt};
}
constexpr ArgDecl opt_integer(std::string_view key) {
  return {key, ArgType::kInt, true};
}
constexpr ArgDecl u16(std::string_view key) {
  return {key, ArgType::kU16};
}
constexpr ArgDecl opt_u16(std::string_view key) {
  return {key, ArgType::kU16, true};
}
constexpr ArgDecl boolean(std::string_view key) {
  return {key, ArgType::kBool};
}
constexpr ArgDecl opt_boolean(std::string_view key) {
  return {key, ArgType::kBool, true};
}
constexpr ArgDecl text_list(std::string_view key) {
  return {key, ArgType::kTextList};
}
constexpr ArgDecl opt_text_list(std::string_view key) {
  return {key, ArgType::kTextList, true};
}
constexpr ArgDecl any_json(std::string_view key) {
  return {key, ArgType::kJson};
}

// A record argument read by its own field table and sent as the record writes it: every
// field in table order, absent optionals as null, members it does not know dropped.
template <class T>
Result<std::string> read_record_argument(const CommandArgs& args, std::string_view key) {
  Result<T> value = args.required<T>(key);
  if (!value) return std::move(value).take_error();
  return to_ui_json(*value);
}
template <class T>
constexpr ArgDecl record(std::string_view key) {
  return {key, ArgType::kRecord, false, &read_record_argument<T>};
}

// What an absent optional argument becomes in a body.
enum class Absent { kOmit, kNull, kEmptyList };

// One member of a JSON body: its key (by default the argument's key in snake_case) and the
// argument it carries; or, with `members`, a nested object built the same way.
struct Member {
  std::string_view arg = {};
  Absent absent = Absent::kOmit;
  std::string_view key = {};
  std::vector<Member> members = {};
};

enum class BodyKind {
  kNone,      // no body and no Content-Type
  kObject,    // an object of `members`, in their order (or sorted by key)
  kArgument,  // one argument's JSON value as the whole body
};

struct BodyDecl {
  BodyKind kind = BodyKind::kNone;
  std::vector<Member> members = {};
  std::string_view arg = {};
  bool sorted = false;
};

// One argument's JSON value as the whole body, the members of every object in it in
// ascending byte order of their keys.
inline BodyDecl sorted_argument(std::string_view arg) {
  return {BodyKind::kArgument, {}, arg, true};
}

inline BodyDecl object(std::vector<Member> members) {
  return {BodyKind::kObject, members};
}
inline BodyDecl sorted_object(std::vector<Member> members) {
  return {BodyKind::kObject, members, {}, true};
}

// A query key added when its argument is present; texts percent-encoded, integers decimal.
struct QueryDecl {
  std::string_view key;
  std::string_view arg;
};

enum class StatusRule {
  kCheck,          // check_admin_response; the result is null
  kJson,           // read_admin_json into the result reader
  kEditSupported,  // check_edit_supported with `edit_what`; the result is null
};

// Turns a 2xx body into the JSON text for the UI; fails when the body is not the record.
using ResultReader = Result<std::string> (*)(std::string_view body);

template <class T>
Result<std::string> ui_result(std::string_view body) {
  Result<T> value = tarnwick_core::json::read_json<T>(body);
  if (!value) return std::move(value).take_error();
  return to_ui_json(*value);
}

// A text argument that must be one of a few words; any other ends the command with `error`
// before anything is sent.
struct ChoiceDecl {
  std::string_view arg;
  std::span<const std::string_view> words;
  std::string_view error;
};

// With this optional argument present the request uses `method` and names the item: the
// argument goes onto the path as one more segment.
struct PresenceDecl {
  std::string_view arg;
  Method method = Method::kGet;
};

// The `id` of a saved-item reply, as a bare number.
template <class T>
Result<std::string> saved_id(std::string_view body) {
  Result<T> value = tarnwick_core::json::read_json<T>(body);
  if (!value) return std::move(value).take_error();
  return std::to_string(value->id);
}

// A reply that must be the record but whose content the UI does not get.
template <class T>
Result<std::string> checked_then_null(std::string_view body) {
  Result<T> value = tarnwick_core::json::read_json<T>(body);
  if (!value) return std::move(value).take_error();
  return std::string("null");
}

struct CommandDecl {
  std::string_view name;
  Method method = Method::kGet;
  std::string_view path;
  std::vector<ArgDecl> args = {};
  BodyDecl body = {};
  std::vector<QueryDecl> query = {};
  StatusRule status = StatusRule::kCheck;
  ResultReader result = nullptr;
  std::string_view edit_what = {};
  // The text of a 404 where the command's server may predate the feature.
  std::string_view not_found = {};
  ChoiceDecl choice = {};
  PresenceDecl when_present = {};
};

// Short names for the tables of declarations.
namespace shorthand {
inline constexpr auto kGet = Method::kGet;
inline constexpr auto kPost = Method::kPost;
inline constexpr auto kPut = Method::kPut;
inline constexpr auto kPatch = Method::kPatch;
inline constexpr auto kDelete = Method::kDelete;
inline constexpr auto kJson = StatusRule::kJson;
inline constexpr auto kEdit = StatusRule::kEditSupported;
}  // namespace shorthand

// The declarations of each family of commands.
const std::vector<CommandDecl>& account_declarations();
const std::vector<CommandDecl>& topology_declarations();
const std::vector<CommandDecl>& access_declarations();
// Every family above.
std::vector<const std::vector<CommandDecl>*> declaration_families();
// The declaration of that command name, or none for a command with a flow of its own.
const CommandDecl* find_declaration(std::string_view name);

}  // namespace tarnwick_app::admin
