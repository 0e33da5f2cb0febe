// Every declared admin command against the admin double: the exact request it sends for given
// arguments (method, request target, headers, body), what it hands back for the server's
// reply, and the error text of each status rule.
#include <set>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "admin/admin_fixture.hpp"
#include "admin/command_rows.hpp"
#include "admin_commands/declaration.hpp"

namespace tarnwick_test {
namespace {

namespace json = boost::json;

// Runs admin commands against the suite's double and compares both ends: the request the double
// recorded and the text outcome() makes of the result. Most tests are driven by command_rows(),
// whose rows carry arguments, the expected request, a reply and the expected result. The status
// and decoding tests keep a row's arguments and swap in replies of their own. A reply has to be
// scripted before call(), which runs the command to its end before it returns. The double outlives
// each test and gathers requests until cleared, so a test that counts them depends on SetUp or on
// its own clear().
class AdminCommandTable : public AdminTest {
 protected:
  // The row's arguments with the server address (given with trailing slashes, which must
  // all go) and the session token.
  std::string full_args(std::string_view row_args, std::string_view token = "tok-admin") {
    // Doubled braces are literal ones in fmt, so head is an object still open at its end. The
    // token goes through the JSON serializer because one test passes tokens with control
    // characters, which must be escaped for the arguments to parse.
    std::string head = fmt::format(R"({{"serverUrl":"{}///","token":{})", server().server_url(),
                                   json::serialize(json::value(token)));
    // The row's opening brace gives way to a comma: {"userId":"u1"} is appended as
    // ,"userId":"u1"}. The text "{}" is handled apart because it would leave a comma before the
    // closing brace. The match is on that exact text, and other rows must start with their brace,
    // with no blank before it.
    return row_args == "{}" ? head + "}" : head + "," + std::string(row_args.substr(1));
  }

  // Scripts one reply that is not tied to a method or path, so the same helper serves each
  // command. Error replies in the status test pass text/plain instead of the default type.
  void script_reply(int status, std::string_view body, std::string_view type = "application/json") {
    server().script_any(
        json::array{json::object{{"status", status}, {"body", body}, {"content_type", type}}});
  }
};

TEST_F(AdminCommandTable, SendsTheExactRequestAndHandsBackTheRecord) {
  for (const CommandRow& row : command_rows()) {
    SCOPED_TRACE(fmt::format("{} {}", row.command, row.args));
    // Requests of earlier rows would otherwise still be in the list, and the check for exactly one
    // would fail from the second row on.
    server().clear();
    script_reply(row.reply_status, row.reply_body);
    EXPECT_EQ(outcome(call(row.command, full_args(row.args))), row.result);

    const std::vector<AdminServer::Request> got = server().requests();
    // One request also means that no probe came before it and nothing was sent twice. This stops
    // the test when it fails, because got[0] is read next.
    ASSERT_EQ(got.size(), 1u);
    const AdminServer::Request& r = got[0];
    EXPECT_EQ(r.method, row.method);
    EXPECT_EQ(r.target, row.target);
    // An assertion rather than an expectation, since the pointer is dereferenced on the next line;
    // the same goes for the two body headers below.
    ASSERT_NE(r.header("Authorization"), nullptr);
    EXPECT_EQ(*r.header("Authorization"), "Bearer tok-admin");
    // libcurl can add "Expect: 100-continue" to a larger upload by itself, and it uses chunked
    // coding when it isn't told the size. Both must stay away, so that the body goes out at once
    // with a plain Content-Length.
    EXPECT_EQ(r.header("Expect"), nullptr);
    EXPECT_EQ(r.header("Transfer-Encoding"), nullptr);
    // A row with its body unset expects no body and no Content-Type. A row with a body expects the
    // exact bytes, so key order and spacing in the JSON count too.
    if (row.body) {
      EXPECT_EQ(r.body, *row.body);
      ASSERT_NE(r.header("Content-Type"), nullptr);
      EXPECT_EQ(*r.header("Content-Type"), "application/json");
      ASSERT_NE(r.header("Content-Length"), nullptr);
      // The length is in bytes, so a non-ASCII character in a row's body counts as more than one.
      EXPECT_EQ(*r.header("Content-Length"), std::to_string(row.body->size()));
    } else {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("Content-Type"), nullptr) << "a request without a body has no type";
    }
  }
}

// The double's own replies, written apart from the client, read as every command expects.
TEST_F(AdminCommandTable, EveryCommandReadsTheDoublesOwnReplies) {
  // Nothing is scripted here and nothing is cleared between rows, so a row that creates or removes
  // something acts on the state the rows before it left behind. Keep that in mind when reordering
  // the table.
  for (const CommandRow& row : command_rows()) {
    const tarnwick_app::CommandResult r = call(row.command, full_args(row.args));
    // Success is enough here, as the values depend on the double's own data. The outcome is
    // printed so that a failure shows the error text.
    EXPECT_TRUE(r) << row.command << " " << row.args << ": " << outcome(r);
  }
}

TEST_F(AdminCommandTable, EveryStatusRuleGivesItsText) {
  struct Case {
    int status;
    std::string_view body;
    std::string_view expected;
  };
  // The 401 body holds the second-factor marker, yet these commands still report an expired
  // session; the marker has a meaning of its own in the sign-in alone. An empty body leaves the
  // text ending in a colon and a blank. The 300 and 302 cases show that success stops at the 2xx
  // range.
  const Case cases[] = {
      {503, "maintenance", "error: SERVICE_UNAVAILABLE: maintenance"},
      {401, "{\"error\":\"mfa_required\"}",
       "error: UNAUTHORIZED: session expired or invalid, please log in again"},
      {404, "not found", "error: request failed (404 Not Found): not found"},
      {500, "", "error: request failed (500 Internal Server Error): "},
      {300, "x", "error: request failed (300 Multiple Choices): x"},
      {302, "moved", "error: request failed (302 Found): moved"},
  };
  std::set<std::string_view> seen;
  for (const CommandRow& row : command_rows()) {
    // A command can have several rows with different arguments. The first one is enough here,
    // because the expected texts depend on the command's declaration and not on its arguments.
    if (!seen.insert(row.command).second) continue;
    const tarnwick_app::admin::CommandDecl* decl =
        tarnwick_app::admin::find_declaration(row.command);
    ASSERT_NE(decl, nullptr);
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} answered {}", row.command, c.status));
      script_reply(c.status, c.body, "text/plain");
      // A 404 to a command whose server may predate its feature says so, before anything else.
      const std::string expected = c.status == 404 && !decl->not_found.empty()
                                       ? "error: " + std::string(decl->not_found)
                                       : std::string(c.expected);
      EXPECT_EQ(outcome(call(row.command, full_args(row.args))), expected);
    }
    // Only the old-server-aware updates read a 405 as a server that predates the edit.
    script_reply(405, "nope", "text/plain");
    // The edit text leaves out what the server said, while the general text ends with the reply's
    // body, here "nope". The declaration's edit_what names the thing that can't be edited.
    EXPECT_EQ(outcome(call(row.command, full_args(row.args))),
              decl->status == tarnwick_app::admin::StatusRule::kEditSupported
                  ? fmt::format("error: this coordination server can't edit {} - update it to a "
                                "newer version",
                                decl->edit_what)
                  : std::string("error: request failed (405 Method Not Allowed): nope"))
        << row.command;
    // Any 2xx is success for the commands that read no reply, whatever the body.
    if (decl->status != tarnwick_app::admin::StatusRule::kJson) {
      // 299 has no standard meaning, so passing here takes a test of the range rather than a list
      // of known codes. The outcome "null" is the JSON of a command that hands back no value.
      script_reply(299, "not json at all");
      EXPECT_EQ(outcome(call(row.command, full_args(row.args))), "null") << row.command;
    }
  }
}

TEST_F(AdminCommandTable, AReplyThatIsNotTheRecordFailsWithTheDecodingText) {
  std::set<std::string_view> seen;
  for (const CommandRow& row : command_rows()) {
    const tarnwick_app::admin::CommandDecl* decl =
        tarnwick_app::admin::find_declaration(row.command);
    // The status rule is tested first, so a command that reads no reply never enters the set. Such
    // commands accept any text with a 2xx, as the test above shows, and have no decoding error to
    // check.
    if (decl->status != tarnwick_app::admin::StatusRule::kJson ||
        !seen.insert(row.command).second) {
      continue;
    }
    // The address in the error text is the one really requested: the slashes that full_args() adds
    // are gone, and the row's whole target follows.
    const std::string url = server().server_url() + std::string(row.target);
    const std::string expected = "error: error decoding response body for url (" + url + ")";
    // In order: no text, an object cut short, a list whose record has nothing but an id, an object
    // that names a key twice, and a complete value followed by a second one. The status is 200
    // each time, so the failure comes from reading the body. The text doesn't say which of these
    // went wrong.
    for (std::string_view body : {"", "{", "[{\"id\":1}]", "{\"id\":\"x\",\"id\":\"y\"}", "7 7"}) {
      SCOPED_TRACE(fmt::format("{} answered {}", row.command, body));
      script_reply(200, body);
      EXPECT_EQ(outcome(call(row.command, full_args(row.args))), expected);
    }
  }
}

// Records as the server may send them: extra keys dropped, absent optionals as null, missing
// required keys or wrong types failing the whole list.
TEST_F(AdminCommandTable, ResultRecordsFollowTheReadingRules) {
  struct Case {
    std::string_view command;
    std::string_view args;
    std::string_view reply;
    // Owns its text, unlike the other members, because several expectations are put together at
    // run time from the double's address. A view of such a temporary would dangle once the table
    // is built.
    std::string expected;
  };
  // Gives the text for a reply that can't be read. The path must be the full request target of the
  // case's command, or the comparison fails on the address alone.
  auto decode = [&](std::string_view path) {
    return "error: error decoding response body for url (" + server().server_url() +
           std::string(path) + ")";
  };
  const std::string decode_users = decode("/admin/users");
  // Null and absent are not always the same: "groups":null fails the user list, while
  // "target":null in the audit log passes. Absent actor_username and source_ip come out as null
  // there, and the keys follow the record's order, so target precedes message although the reply
  // has them the other way round. Numbers are held to their type: revoked may be 0 but not -1, a
  // priority of 12.5 fails, and so does a port of 65536, one above the 16-bit limit. One bad entry
  // fails the list; no partial list is returned.
  const Case cases[] = {
      {"admin_list_users", "{}", "[]", "[]"},
      {"admin_list_users", "{}", R"([{"id":7,"username":"a","role":"admin","created_at":1}])",
       decode_users},
      {"admin_list_users", "{}",
       R"([{"id":"u","username":"a","role":"admin","created_at":1,"groups":null}])", decode_users},
      {"admin_revoke_user_devices", R"({"userId":"u1"})", R"({"revoked":0,"x":[1]})", "0"},
      {"admin_revoke_user_devices", R"({"userId":"u1"})", R"({"revoked":-1})",
       "error: error decoding response body for url (" + server().server_url() +
           "/admin/users/u1/revoke-devices)"},
      {"admin_list_audit_log", "{}",
       R"([{"id":1,"created_at":2,"event_type":"e","actor":"a","message":"m","target":null}])",
       R"([{"id":1,"created_at":2,"event_type":"e","actor":"a","actor_username":null,)"
       R"("target":null,"message":"m","source_ip":null}])"},
      {"admin_list_audit_log", "{}", R"([{"id":1,"created_at":2,"event_type":"e","actor":"a"}])",
       "error: error decoding response body for url (" + server().server_url() +
           "/admin/audit-log)"},
      {"admin_mfa_status", "{}", R"({"available":true,"enabled":false})",
       "error: error decoding response body for url (" + server().server_url() + "/admin/me/mfa)"},
      {"admin_create_setup_key",
       R"({"groupName":"g","principalType":"human","requiresApproval":false,)"
       R"("requiresUser":false,"ephemeral":false})",
       R"({"key":"k","group_name":"g","principal_type":"human","expires_at":"soon"})",
       "error: error decoding response body for url (" + server().server_url() +
           "/admin/setup-keys)"},
      {"admin_list_resources", "{}",
       R"([{"id":1,"network_id":2,"network_name":"n","name":"a","address":"b","created_at":3,)"
       R"("is_domain":null}])",
       decode("/admin/resources")},
      {"admin_list_resources", "{}",
       R"([{"id":1,"network_id":2,"network_name":"n","name":"a","address":"b","created_at":3,)"
       R"("resolved_addresses":null}])",
       decode("/admin/resources")},
      {"admin_list_resource_routing_peers", "{}",
       R"([{"id":1,"resource_id":2,"resource_name":"r","device_id":"d","device_name":"n",)"
       R"("is_active":true,"created_at":5,"priority":12.5}])",
       decode("/admin/resource-routing-peers")},
      {"admin_list_resource_routing_peers", "{}",
       R"([{"id":1,"resource_id":2,"resource_name":"r","device_id":"d","device_name":"n",)"
       R"("is_active":null,"created_at":5}])",
       decode("/admin/resource-routing-peers")},
      {"admin_list_devices", "{}",
       R"([{"id":"d","device_name":"n","public_key_b64":"k","tunnel_ip":"i","group_name":"g",)"
       R"("created_at":1,"revoked":false}])",
       decode("/admin/devices")},
      {"admin_list_routes", "{}",
       R"([{"id":1,"device_id":"d","device_name":"n","cidr":null,"is_exit_node":false,)"
       R"("created_at":1}])",
       decode("/admin/routes")},
      {"admin_list_networks", "{}", R"([{"id":1,"name":"n","description":3,"created_at":1}])",
       decode("/admin/networks")},
      {"admin_list_dns_nameservers", "{}",
       R"([{"id":1,"name":"n","servers":[],"match_domains":[],"enabled":true,"created_at":1}])",
       decode("/admin/dns/nameservers")},
      {"admin_list_dns_records", "{}", R"({"id":1})", decode("/admin/dns/records")},
      {"admin_list_access_policies", "{}",
       R"([{"id":1,"name":"n","enabled":true,"is_default":false,"direction":"both",)"
       R"("protocol":"all","ports":[],"sources":[],"destination_groups":[],)"
       R"("destination_resources":[],"created_at":1,"unenforced_devices":null}])",
       decode("/admin/access-policies")},
      {"admin_list_access_policies", "{}",
       R"([{"id":1,"name":"n","enabled":true,"is_default":false,"direction":"both",)"
       R"("protocol":"all","ports":[{"start":1,"end":65536}],"sources":[],)"
       R"("destination_groups":[],"destination_resources":[],"created_at":1}])",
       decode("/admin/access-policies")},
      {"admin_list_posture_checks", "{}",
       R"([{"id":1,"name":"n","ranges":[],"policies":[],"created_at":1,)"
       R"("failing_devices":[{"id":"d","device_name":"x"}]}])",
       decode("/admin/posture-checks")},
      {"admin_list_workload_services", "{}",
       R"([{"id":1,"name":"n","port":1,"created_at":1,"grants":null}])",
       decode("/admin/workload-services")},
      {"admin_list_services", "{}",
       R"([{"id":1,"name":"n","slug":"s","mode":"http","resource_id":1,"resource_name":"r",)"
       R"("resource_address":"a","target_port":1,"has_password":false,"auth_mode":null,)"
       R"("enabled":true,"created_at":1}])",
       decode("/admin/services")},
      {"admin_list_reverse_proxy_hosts", "{}",
       R"([{"id":1,"device_id":"d","device_name":"n","public_address":"a","http_port":"80",)"
       R"("l4_port":1,"enabled":true,"created_at":1}])",
       decode("/admin/reverse-proxy-hosts")},
      {"admin_create_access_policy",
       R"({"policy":{"name":"p","enabled":true,"direction":"one","protocol":"tcp","sources":[]}})",
       "{}", decode("/admin/access-policies")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} answered {}", c.command, c.reply));
    // The status stays 200 throughout, so a case differs from the others just by its command,
    // arguments and reply body.
    script_reply(200, c.reply);
    EXPECT_EQ(outcome(call(c.command, full_args(c.args))), c.expected);
  }
}

// Argument errors end a command before anything is sent.
TEST_F(AdminCommandTable, BadArgumentsSendNothing) {
  struct Case {
    std::string_view command;
    // A string and not a view, because full_args() returns a temporary that would be gone before
    // the loop reads it.
    std::string args;
    std::string_view expected;
  };
  // The first two cases write out the whole object, since the address or the token is itself what
  // is wrong. A missing top-level key is reported with the command's name, whereas a missing key
  // inside policy or check reads "missing field" and is blamed on the outer argument. A required
  // key that is null gives a type error instead. The integer limits are probed one step beyond the
  // end: 65536 for u16 and 9223372036854775808 for i64, whose largest value is
  // 9223372036854775807.
  const Case cases[] = {
      {"admin_list_users", R"({"token":"tok-admin"})",
       "invalid args `serverUrl` for command `admin_list_users`: command admin_list_users "
       "missing required key serverUrl"},
      {"admin_list_users", R"({"serverUrl":"http://127.0.0.1:1","token":null})",
       "invalid args `token` for command `admin_list_users`: invalid type: null, expected a "
       "string"},
      {"admin_create_setup_key",
       full_args(R"({"groupName":"g","principalType":"p","requiresApproval":true,)"
                 R"("ephemeral":false})"),
       "invalid args `requiresUser` for command `admin_create_setup_key`: command "
       "admin_create_setup_key missing required key requiresUser"},
      {"admin_create_setup_key",
       full_args(R"({"groupName":"g","principalType":"p","requiresApproval":true,)"
                 R"("requiresUser":null,"ephemeral":false})"),
       "invalid args `requiresUser` for command `admin_create_setup_key`: invalid type: null, "
       "expected a boolean"},
      {"admin_delete_ldap_group_map", full_args(R"({"id":4.5})"),
       "invalid args `id` for command `admin_delete_ldap_group_map`: invalid type: floating "
       "point `4.5`, expected i64"},
      {"admin_delete_ldap_user_group_map", full_args(R"({"id":"42"})"),
       "invalid args `id` for command `admin_delete_ldap_user_group_map`: invalid type: string "
       "\"42\", expected i64"},
      {"admin_delete_api_token", full_args(R"({"tokenId":9223372036854775808})"),
       "invalid args `tokenId` for command `admin_delete_api_token`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"admin_create_access_policy",
       full_args(R"({"policy":{"name":"p","enabled":true,"direction":"one","protocol":"tcp",)"
                 R"("sources":[],"ports":[{"start":1,"end":70000}]}})"),
       "invalid args `policy` for command `admin_create_access_policy`: invalid value: integer "
       "`70000`, expected u16"},
      {"admin_create_access_policy",
       full_args(R"({"policy":{"name":"p","enabled":true,"direction":"one","protocol":"tcp"}})"),
       "invalid args `policy` for command `admin_create_access_policy`: missing field `sources`"},
      {"admin_update_access_policy",
       full_args(R"({"policyId":1,"policy":{"name":"p","enabled":true,"direction":"one",)"
                 R"("protocol":"tcp","sources":null}})"),
       "invalid args `policy` for command `admin_update_access_policy`: invalid type: null, "
       "expected a sequence"},
      {"admin_create_posture_check", full_args(R"({"check":{"name":"c","os_rules":[{"os":"x"}]}})"),
       "invalid args `check` for command `admin_create_posture_check`: missing field `allowed`"},
      {"admin_create_service",
       full_args(R"({"name":"n","slug":"s","mode":"tcp","resourceId":1,"targetPort":65536,)"
                 R"("enabled":true})"),
       "invalid args `targetPort` for command `admin_create_service`: invalid value: integer "
       "`65536`, expected u16"},
      {"admin_create_reverse_proxy_host",
       full_args(R"({"deviceId":"d","publicAddress":"a","httpPort":19080.5,"l4Port":1})"),
       "invalid args `httpPort` for command `admin_create_reverse_proxy_host`: invalid type: "
       "floating point `19080.5`, expected u16"},
      {"admin_set_service_auth", full_args(R"({"id":1,"authMode":"signin","groups":null})"),
       "invalid args `groups` for command `admin_set_service_auth`: invalid type: null, expected "
       "a sequence"},
      {"admin_create_workload_grant", full_args(R"({"serviceId":1,"sourceGroup":"g","tools":"t"})"),
       "invalid args `tools` for command `admin_create_workload_grant`: invalid type: string "
       "\"t\", expected a sequence"},
      {"admin_create_user", full_args(R"({"username":"a","password":"b"})"),
       "invalid args `role` for command `admin_create_user`: command admin_create_user missing "
       "required key role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The "error: " prefix comes from outcome(), which is why the table leaves it out.
    EXPECT_EQ(outcome(call(c.command, c.args)), "error: " + std::string(c.expected));
  }
  // Nothing is cleared inside the loop, so this one check covers each case above.
  EXPECT_TRUE(server().requests().empty());
}

// "." and ".." survive percent-encoding and would name another resource than one item; the
// empty id would name the collection itself.
TEST_F(AdminCommandTable, IdsThatCannotBeOnePathSegmentAreRefused) {
  using tarnwick_app::admin::ArgType;
  // Counts the arguments really tried. Without it the test would pass even if the filter below
  // came to skip everything, for instance after a change to how paths mark their arguments.
  int checked = 0;
  for (const auto* family : tarnwick_app::admin::declaration_families()) {
    for (const auto& decl : *family) {
      // An argument is of interest when its key appears in braces in the path: userId counts if
      // the path contains {userId}. Text that travels in the body or the query has no such limit
      // and is passed over.
      for (const auto& arg : decl.args) {
        // A word from a fixed list is checked against that list instead.
        if (arg.type != ArgType::kText || arg.key == decl.choice.arg ||
            decl.path.find("{" + std::string(arg.key) + "}") == std::string_view::npos) {
          continue;
        }
        const CommandRow* row = nullptr;
        // There is no break, so the last row of a command is taken, where the tests above use the
        // first. The pointer is kept past the loop, so the table must hand out rows that stay in
        // place.
        for (const CommandRow& r : command_rows()) {
          if (r.command == decl.name) row = &r;
        }
        ASSERT_NE(row, nullptr) << decl.name;
        for (std::string_view bad : {"", ".", ".."}) {
          // Parsed afresh for each bad value, and the other arguments keep the row's good values.
          // The refusal can then be due to nothing but the replaced id.
          json::object args = json::parse(row->args).as_object();
          args[arg.key] = bad;
          EXPECT_EQ(outcome(call(decl.name, full_args(json::serialize(args)))),
                    fmt::format("error: invalid args `{}` for command `{}`: an id in a path cannot "
                                "be empty, \".\" or \"..\"",
                                arg.key, decl.name));
        }
        // "..." and ".x" are ordinary ids.
        json::object args = json::parse(row->args).as_object();
        args[arg.key] = "...";
        // The row's own reply is scripted so that success doesn't hang on the double having an
        // item with the id "...".
        script_reply(row->reply_status, row->reply_body);
        EXPECT_TRUE(call(decl.name, full_args(json::serialize(args)))) << decl.name;
        ++checked;
      }
    }
  }
  // A floor rather than an exact count, so that declaring more commands with ids in their path
  // doesn't break the test.
  EXPECT_GE(checked, 10);
  // The good calls each carry "..." in their target, so a recorded request without it would be a
  // refused id that was sent after all. It also shows that the dots go out unescaped.
  for (const AdminServer::Request& r : server().requests()) {
    EXPECT_NE(r.target.find("..."), std::string::npos) << r.target;
  }
}

TEST_F(AdminCommandTable, OnlyTheTwoDnsKindsAreSent) {
  // Near misses for "records" and "nameservers": a capital, a singular, nothing at all, a dot
  // segment after the word and a trailing blank. The kind has to match exactly, with no trimming
  // or case folding.
  for (std::string_view kind : {"Records", "record", "", "records/..", "nameservers "}) {
    for (std::string_view command : {"admin_save_dns", "admin_delete_dns"}) {
      // These are JSON texts placed in the arguments without quotes, so they arrive as null and as
      // numbers. A null id is how a new item is saved, and zero is tried as a number next to an
      // ordinary one.
      for (std::string_view id : {"null", "0", "5"}) {
        if (command == "admin_delete_dns" && id == "null") continue;
        // After formatting this reads {"kind":"record","id":5,"body":{}}. The kind is serialized
        // and so gets its quotes, while the id goes in as it stands.
        const std::string args = fmt::format(R"({{"kind":{},"id":{},"body":{{}}}})",
                                             json::serialize(json::value(kind)), id);
        EXPECT_EQ(outcome(call(command, full_args(args))), "error: unknown DNS item")
            << command << " " << kind;
      }
    }
  }
  EXPECT_TRUE(server().requests().empty());
}

// The argument objects the Access Control, Routes and DNS pages send, through the commands to
// the double, which keeps what is created: each item shows in the next listing.
TEST_F(AdminCommandTable, WhatThePagesCreateIsListedAfterwards) {
  server().clear();
  // Finds an item by name, or by cidr for routes, and returns its whole record as text, so the
  // checks below also cover key order. The last return spells out std::string because a lambda's
  // returns must agree on one type.
  const auto listed = [&](std::string_view list_command, std::string_view wanted) {
    const tarnwick_app::CommandResult r = call(list_command, full_args("{}"));
    if (!r) return "error: " + r.error();
    const json::value list = json::parse(*r);
    for (const json::value& entry : list.as_array()) {
      const json::object& o = entry.as_object();
      for (std::string_view key : {"name", "cidr"}) {
        if (o.contains(key) && o.at(key).as_string() == wanted) return json::serialize(o);
      }
    }
    return std::string("not listed");
  };
  // The double numbers new items in one series across their kinds: the policy gets 100, the route
  // 101 and the DNS record 102. Moving or adding a creation shifts the ids expected after it.
  EXPECT_EQ(outcome(call("admin_create_access_policy", full_args(R"({"policy":{
      "name":"ssh","description":null,"enabled":true,"direction":"both","protocol":"tcp",
      "ports":[{"start":22,"end":22},{"start":8000,"end":8080}],"sources":["eng","qa"],
      "destination_groups":["web"],"destination_resource_ids":[1],"posture_check_ids":[1]}})"))),
            "100");
  // The policy was sent with bare ids for its resource and posture check, but the listing gives
  // records with names: resource 1 comes back as "db" with its address and network.
  EXPECT_EQ(listed("admin_list_access_policies", "ssh"),
            R"({"id":100,"name":"ssh","description":null,"enabled":true,"is_default":false,)"
            R"("direction":"both","protocol":"tcp","ports":[{"start":22,"end":22},)"
            R"({"start":8000,"end":8080}],"sources":["eng","qa"],"destination_groups":["web"],)"
            R"("destination_resources":[{"id":1,"name":"db","address":"10.0.5.20",)"
            R"("network_id":1,"network_name":"office"}],"created_at":1700000000,)"
            R"("updated_at":null,"unenforced_devices":[],)"
            R"("posture_checks":[{"id":1,"name":"current client"}]})");
  // Creating a route hands back null, unlike a policy, which returns its id. The new id 101
  // therefore shows up in the listing alone.
  EXPECT_EQ(outcome(call("admin_create_route",
                         full_args(R"({"deviceId":"d1","cidr":"10.20.0.0/16","isExitNode":false,)"
                                   R"("description":null})"))),
            "null");
  EXPECT_EQ(listed("admin_list_routes", "10.20.0.0/16"),
            R"({"id":101,"device_id":"d1","device_name":"laptop","cidr":"10.20.0.0/16",)"
            R"("is_exit_node":false,"description":null,"created_at":1700000000})");
  // One command saves both DNS kinds, with kind choosing the collection and a null id asking for a
  // new item. The body's keys are already in the server's spelling.
  EXPECT_EQ(outcome(call("admin_save_dns", full_args(R"({"kind":"records","id":null,"body":{
      "name":"NAS.home.lan","address":"192.168.0.11","description":null}})"))),
            "null");
  EXPECT_EQ(listed("admin_list_dns_records", "NAS.home.lan"),
            R"({"id":102,"name":"NAS.home.lan","address":"192.168.0.11","description":null,)"
            R"("created_at":1700000000})");
  EXPECT_EQ(outcome(call("admin_save_dns", full_args(R"({"kind":"nameservers","id":null,"body":{
      "name":"Corp","description":null,"match_domains":["corp.internal"],
      "servers":["10.0.0.53"],"groups":[],"enabled":true}})"))),
            "null");
  EXPECT_NE(listed("admin_list_dns_nameservers", "Corp"), "not listed");
  server().clear();
}

TEST_F(AdminCommandTable, ATokenThatIsNoHeaderValueIsRefusedBeforeSending) {
  // A line break would end the Authorization header and start another one, and the other control
  // characters are refused as well, the tab included. The token with a zero byte gives its length
  // of 3, since a view made from the bare literal would stop after the "t".
  for (std::string_view token :
       {std::string_view("tok\r\nX-Injected: 1"), std::string_view("tok\n"),
        std::string_view("t\0k", 3), std::string_view("tok\x7f"), std::string_view("tok\tx")}) {
    EXPECT_EQ(outcome(call("admin_list_users", full_args("{}", token))),
              "error: builder error for url (" + server().server_url() + "/admin/users)");
  }
  // The error text names the full request address although no request was made, so this is what
  // proves that nothing left the client.
  EXPECT_TRUE(server().requests().empty());
}

// Every declared command has a row in the table above.
TEST_F(AdminCommandTable, EveryDeclaredCommandHasARow) {
  // A set, since a command may have several rows. The opposite mistake, a row for a command that
  // doesn't exist, shows up in call(), which fails the test when it finds no entry of that name.
  std::set<std::string_view> rows;
  for (const CommandRow& row : command_rows()) rows.insert(row.command);
  for (const auto* family : tarnwick_app::admin::declaration_families()) {
    for (const auto& decl : *family) {
      EXPECT_TRUE(rows.count(decl.name)) << decl.name << " has no row";
    }
  }
}

}  // namespace
}  // namespace tarnwick_test
