/*
 * Turns a declared admin command and its argument text into one HTTP request, and the reply into
 * the result or error of the command. run_declared parses the arguments, has build_request make
 * the request, sends it and gives the reply to map_reply; a failure at one step ends the command
 * there. In between, the arguments sit in a list of ArgValue, from which the path, the query
 * string and the body all take their values by key. No state is kept between calls, so the
 * declaration decides how a command behaves.
 */
#include "admin_commands/executor.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "admin_client/url.hpp"
#include "json/writer.hpp"

namespace tarnwick_app::admin {
namespace {

namespace json = tarnwick_core::json;

// One argument after reading. The type tells which of text, number, flag or list holds the value;
// the others keep their defaults. The key is a view, so the text it refers to must outlive this
// value.
struct ArgValue {
  std::string_view key;
  ArgType type = ArgType::kText;
  bool present = false;
  std::string text{};  // texts; JSON text of kJson and kRecord
  std::int64_t number = 0;
  bool flag = false;
  std::vector<std::string> list{};
};

// Reads into the field that fits T. An optional argument that was not given is no error: present
// stays false and out keeps its default.
template <class T>
Result<void> read_into(const CommandArgs& args, const ArgDecl& d, ArgValue& v, T& out) {
  if (d.optional) {
    Result<std::optional<T>> r = args.optional<T>(d.key);
    if (!r) return std::move(r).take_error();
    v.present = r->has_value();
    if (v.present) out = std::move(**r);
  } else {
    Result<T> r = args.required<T>(d.key);
    if (!r) return std::move(r).take_error();
    v.present = true;
    out = std::move(*r);
  }
  return {};
}

// kJson and kRecord do not go through read_into, so the optional mark of the declaration has no
// effect on them and a successful read always counts as present.
Result<ArgValue> read_argument(const CommandArgs& args, const ArgDecl& d, bool sorted_keys) {
  ArgValue v{.key = d.key, .type = d.type};
  Result<void> r;
  switch (d.type) {
    case ArgType::kText:
      r = read_into(args, d, v, v.text);
      break;
    case ArgType::kInt:
      r = read_into(args, d, v, v.number);
      break;
    case ArgType::kU16: {
      // Read as a 16-bit type and then widened, so number serves both integer kinds. After a
      // failed read n is still 0, but the error is returned below the switch.
      std::uint16_t n = 0;
      r = read_into(args, d, v, n);
      v.number = n;
      break;
    }
    case ArgType::kBool:
      r = read_into(args, d, v, v.flag);
      break;
    case ArgType::kTextList:
      r = read_into(args, d, v, v.list);
      break;
    case ArgType::kJson: {
      Result<std::string> j = args.json_value(d.key, sorted_keys);
      if (!j) return std::move(j).take_error();
      v.present = true;
      v.text = std::move(*j);
      break;
    }
    case ArgType::kRecord: {
      Result<std::string> j = d.record(args, d.key);
      if (!j) return std::move(j).take_error();
      v.present = true;
      v.text = std::move(*j);
      break;
    }
  }
  if (!r) return std::move(r).take_error();
  return v;
}

// Gives the first match, or null for a key that was not declared. The pointer goes into the vector
// and holds only while the vector is not changed.
const ArgValue* find_value(const std::vector<ArgValue>& values, std::string_view key) {
  for (const ArgValue& v : values) {
    if (v.key == key) return &v;
  }
  return nullptr;
}

// "ldapGroupDn" -> "ldap_group_dn".
std::string snake_case(std::string_view camel) {
  // Each capital gets its own underscore, so "dnsURL" would become "dns_u_r_l". Digits and other
  // characters pass through unchanged.
  std::string out;
  for (char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

void write_value(std::string& out, const ArgValue& v) {
  switch (v.type) {
    case ArgType::kText:
      json::append_escaped(out, v.text);
      return;
    case ArgType::kInt:
    case ArgType::kU16:
      out += fmt::format("{}", v.number);
      return;
    case ArgType::kBool:
      out += v.flag ? "true" : "false";
      return;
    case ArgType::kTextList:
      out += '[';
      for (std::size_t i = 0; i < v.list.size(); ++i) {
        if (i) out += ',';
        json::append_escaped(out, v.list[i]);
      }
      out += ']';
      return;
    case ArgType::kJson:
    case ArgType::kRecord:
      // Already JSON text, so it goes in as it stands; escaping it would turn an object into a
      // string.
      out += v.text;
      return;
  }
}

// Writes the members in declared order or by key. With neither health check argument given, the
// nested member gives "health_check":{"address":null,"port":null}.
void write_object(std::string& out, const std::vector<Member>& members,
                  const std::vector<ArgValue>& values, bool sorted) {
  struct Entry {
    std::string key;
    const Member* member;
  };
  std::vector<Entry> entries;
  for (const Member& m : members) {
    // An explicit key wins over the one derived from the argument name. Sorting comes after this
    // step, so it compares the keys that are really written.
    entries.push_back({m.key.empty() ? snake_case(m.arg) : std::string(m.key), &m});
  }
  if (sorted) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.key < b.key; });
  }
  out += '{';
  bool first = true;
  for (const Entry& e : entries) {
    // Built apart from out, so that a member skipped below leaves no key or comma behind.
    std::string value;
    // A member with members of its own is written even when all of them are left out, then as {}.
    if (!e.member->members.empty()) {
      write_object(value, e.member->members, values, sorted);
    } else {
      const ArgValue* v = find_value(values, e.member->arg);
      if (v && v->present) {
        write_value(value, *v);
      } else if (e.member->absent == Absent::kNull) {
        value = "null";
      } else if (e.member->absent == Absent::kEmptyList) {
        value = "[]";
      } else {
        continue;
      }
    }
    if (!first) out += ',';
    first = false;
    json::append_escaped(out, e.key);
    out += ':';
    out += value;
  }
  out += '}';
}

}  // namespace

// Arguments are read in the order server URL, token, declared arguments, and the first bad one
// gives the error. An argument named in the choice, in a path placeholder or as the whole body
// must also be in decl.args.
Result<AdminRequest> build_request(const CommandDecl& decl, const CommandArgs& args) {
  Result<std::string> server_url = args.required<std::string>("serverUrl");
  if (!server_url) return std::move(server_url).take_error();
  Result<std::string> token = args.required<std::string>("token");
  if (!token) return std::move(token).take_error();
  std::vector<ArgValue> values;
  values.reserve(decl.args.size());
  for (const ArgDecl& d : decl.args) {
    // A JSON argument sent as the body has its keys sorted when the body asks for that.
    const bool sorted_keys = decl.body.sorted && decl.body.arg == d.key;
    Result<ArgValue> v = read_argument(args, d, sorted_keys);
    if (!v) return std::move(v).take_error();
    values.push_back(std::move(*v));
  }

  // Checked before the URL is built, as the chosen word may become part of the path.
  if (!decl.choice.arg.empty()) {
    const ArgValue* v = find_value(values, decl.choice.arg);
    if (std::find(decl.choice.words.begin(), decl.choice.words.end(), v->text) ==
        decl.choice.words.end()) {
      return Error{std::string(decl.choice.error)};
    }
  }
  Method method = decl.method;
  std::string path_template(decl.path);
  if (!decl.when_present.arg.empty()) {
    if (const ArgValue* v = find_value(values, decl.when_present.arg); v && v->present) {
      method = decl.when_present.method;
      // Adds a placeholder rather than the value, so the loop below fills it like the others:
      // "/admin/dns/{kind}" with id 7 becomes "/admin/dns/{kind}/{id}" and ends in "/7".
      path_template += "/{" + std::string(decl.when_present.arg) + "}";
    }
  }

  std::string url(trim_trailing_slashes(*server_url));
  // A view into path_template, which must not change while the loop shortens the view from the
  // front.
  std::string_view path = path_template;
  while (!path.empty()) {
    const std::size_t open = path.find('{');
    // Copies the text up to the next placeholder, or all the rest when there is none.
    url.append(path.substr(0, open));
    if (open == std::string_view::npos) break;
    const std::size_t close = path.find('}', open);
    const std::string_view key = path.substr(open + 1, close - open - 1);
    const ArgValue* v = find_value(values, key);
    if (v->type == ArgType::kText) {
      // libcurl would collapse "." and ".." segments, or the server would: the request
      // would reach another resource than the one named.
      if (!usable_path_segment(v->text)) {
        return args.invalid(key, "an id in a path cannot be empty, \".\" or \"..\"");
      }
      url += percent_encode(v->text);
    } else {
      url += fmt::format("{}", v->number);
    }
    path.remove_prefix(close + 1);
  }

  // Changes to '&' only after a pair is written, so skipped arguments never cost the query its
  // '?'.
  char separator = '?';
  for (const QueryDecl& q : decl.query) {
    const ArgValue* v = find_value(values, q.arg);
    if (!v || !v->present) continue;
    url += separator;
    separator = '&';
    url += q.key;
    url += '=';
    url += v->type == ArgType::kText ? percent_encode(v->text) : fmt::format("{}", v->number);
  }

  AdminRequest request = http_request(method, std::move(url));
  add_bearer_token(request, std::move(*token));
  if (decl.body.kind == BodyKind::kObject) {
    std::string body;
    write_object(body, decl.body.members, values, decl.body.sorted);
    request.json_body = std::move(body);
  } else if (decl.body.kind == BodyKind::kArgument) {
    request.json_body = find_value(values, decl.body.arg)->text;
  }
  return request;
}

// The command's own 404 text comes first, or the general status check would answer with its
// message instead. Rules without a result to read give the JSON text null on success.
CommandResult map_reply(const CommandDecl& decl, const AdminReply& reply) {
  if (!decl.not_found.empty() && reply.status == 404) return Error{std::string(decl.not_found)};
  switch (decl.status) {
    case StatusRule::kCheck:
      if (Result<void> r = check_admin_response(reply); !r) return std::move(r).take_error();
      return std::string("null");
    case StatusRule::kEditSupported:
      if (Result<void> r = check_edit_supported(reply, decl.edit_what); !r) {
        return std::move(r).take_error();
      }
      return std::string("null");
    case StatusRule::kJson:
      break;
  }
  if (Result<void> r = check_admin_response(reply); !r) return std::move(r).take_error();
  // A body that was cut short is refused before the reader sees it. Both failures here give the
  // same decoding error, which names the URL.
  if (!reply.body_complete) return decoding_error(reply.url);
  Result<std::string> value = decl.result(reply.body);
  if (!value) return decoding_error(reply.url);
  return value;
}

// The argument text is taken by value, so it lives in the coroutine while the request is under
// way. The declaration is a reference and must outlive the whole run, as the static command tables
// do.
boost::asio::awaitable<CommandResult> run_declared(const CommandDecl& decl, CommandContext&,
                                                   std::string args) {
  Result<CommandArgs> parsed = CommandArgs::parse(decl.name, args);
  if (!parsed) co_return std::move(parsed).take_error();
  Result<AdminRequest> request = build_request(decl, *parsed);
  if (!request) co_return std::move(request).take_error();
  Result<AdminReply> reply = co_await send_admin_request(std::move(*request));
  if (!reply) co_return std::move(reply).take_error();
  co_return map_reply(decl, *reply);
}

}  // namespace tarnwick_app::admin
