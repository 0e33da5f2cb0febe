/*
 * Tests the path of a page's command from its name and JSON argument text to the reply. The
 * dispatcher looks the name up in the fixed command table and in the module tables given to the
 * fixture, a coroutine handler reads its arguments through CommandArgs, and its CommandResult
 * becomes the page's JSON. Stub modules stand in for real handlers, so routing and argument errors
 * can be checked without side effects.
 */
#include "bridge/dispatcher.hpp"

#include <set>

#include <gtest/gtest.h>

#include "app/bridge_fixture.hpp"
#include "bridge/command_table.hpp"
#include "bridge/here_commands.hpp"

namespace tarnwick_app {
namespace {

using tarnwick_test::BridgeFixture;

// Both early returns hand the argument error on as the command's own result, which lets a test see
// the CommandArgs message arrive through the dispatcher.
boost::asio::awaitable<CommandResult> derive_stub(CommandContext&, std::string_view args) {
  Result<CommandArgs> parsed = CommandArgs::parse("wg_derive_public_key", args);
  if (!parsed) co_return std::move(parsed).take_error();
  Result<std::string> key = parsed->required<std::string>("privateKeyB64");
  if (!key) co_return std::move(key).take_error();
  co_return json_string("public-of-" + *key);
}

boost::asio::awaitable<CommandResult> shadowed(CommandContext&, std::string_view) {
  co_return json_string("shadowed");
}

const CommandEntry kStubModule[] = {{"wg_derive_public_key", derive_stub}};
// Repeats the stub's command to show that the earlier table wins, and adds a name that
// kCommandNames lacks to show that a handler alone doesn't make a command callable.
const CommandEntry kLaterModule[] = {{"wg_derive_public_key", shadowed},
                                     {"not_a_command", shadowed}};

TEST(CommandTable, HoldsEveryNameOnceWithFifteenAnsweredHere) {
  std::set<std::string_view> names;
  int here = 0;
  for (const CommandName& c : kCommandNames) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    here += c.answered == Answered::kHere ? 1 : 0;
  }
  // These totals are pinned: adding or removing a command, or changing where one is answered,
  // means updating them too.
  EXPECT_EQ(names.size(), 121u);
  EXPECT_EQ(here, 15);
  // Every command answered here has its handler, and no handler is left without a name.
  std::set<std::string_view> handled;
  for (const HereEntry& e : here_commands()) handled.insert(e.name);
  for (const CommandName& c : kCommandNames) {
    EXPECT_EQ(handled.count(c.name), c.answered == Answered::kHere ? 1u : 0u) << c.name;
  }
}

TEST(Dispatcher, RoutesEveryNameOfTheTable) {
  BridgeFixture f;
  for (const CommandName& c : kCommandNames) {
    // Arguments the link commands refuse, so that nothing is opened.
    std::optional<CommandResult> r = f.call(c.name, R"({"proto":"x","scheme":"x","uri":"u"})");
    ASSERT_TRUE(r.has_value()) << c.name;
    // The fixture was given no modules, so each task command is a known name without a handler and
    // must answer with an error, not count as not found.
    if (c.answered == Answered::kTask) {
      ASSERT_FALSE(r->ok()) << c.name;
      EXPECT_EQ(r->error(), "command " + std::string(c.name) + " is not available yet");
    }
  }
  EXPECT_TRUE(f.shell.launched.empty());
}

TEST(Dispatcher, UnknownOrCaseChangedNameIsNotFound) {
  BridgeFixture f;
  for (std::string_view name : {"WG_TUNNEL_STATUS", "wg_tunnel_status ", "", "nope"}) {
    EXPECT_FALSE(f.call(name).has_value()) << name;
    std::optional<CommandResult> answer;
    // The name is unknown to the dispatcher, yet the page still gets an answer. It is checked
    // without running the io context, so the callback must be called before dispatch_ui_command
    // returns.
    dispatch_ui_command(f.dispatcher, name, "{}", [&](CommandResult r) { answer.emplace(r); });
    ASSERT_TRUE(answer && !answer->ok());
    EXPECT_EQ(answer->error(), "Command " + std::string(name) + " not found");
  }
}

TEST(Dispatcher, ModuleTablesPlugIn) {
  // The first table that names a command serves it; names outside the table stay unknown.
  const CommandTable modules[] = {kStubModule, kLaterModule};
  BridgeFixture f(modules);
  std::optional<CommandResult> r = f.call("wg_derive_public_key", R"({"privateKeyB64":"k"})");
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(**r, R"("public-of-k")");

  // Without privateKeyB64 the stub fails in required(), and the dispatcher passes that text
  // through unchanged.
  r = f.call("wg_derive_public_key");
  ASSERT_TRUE(r && !r->ok());
  EXPECT_EQ(r->error(),
            "invalid args `privateKeyB64` for command `wg_derive_public_key`: command "
            "wg_derive_public_key missing required key privateKeyB64");
  EXPECT_FALSE(f.call("not_a_command").has_value());
  // Other names still answer that they are not built.
  r = f.call("wg_tunnel_status");
  ASSERT_TRUE(r && !r->ok());
  EXPECT_EQ(r->error(), "command wg_tunnel_status is not available yet");
}

TEST(Dispatcher, TwoTaskCallsBothAnswer) {
  const CommandTable modules[] = {kStubModule};
  BridgeFixture f(modules);
  std::vector<std::string> answers;
  for (int i = 0; i < 2; ++i) {
    // Both calls are handed over before the io context runs. The true return only says that the
    // name was accepted; the answer comes through the callback.
    ASSERT_TRUE(f.dispatcher.dispatch("wg_derive_public_key", R"({"privateKeyB64":"k"})",
                                      [&](CommandResult r) { answers.push_back(*r); }));
  }
  // The callbacks write to the local answers, so the run has to complete before the count is read.
  f.io.run();
  EXPECT_EQ(answers.size(), 2u);
}

struct ArgCase {
  const char* what;
  const char* args;
  const char* error;  // empty: the read succeeds
};

TEST(CommandArgs, ErrorsNameTheArgumentAndCommand) {
  const ArgCase cases[] = {
      {"missing", "{}", "invalid args `port` for command `c`: command c missing required key port"},
      {"wrong type", R"({"port":"80"})",
       "invalid args `port` for command `c`: invalid type: string \"80\", expected u16"},
      {"too large", R"({"port":70000})",
       "invalid args `port` for command `c`: invalid value: integer `70000`, expected u16"},
      {"fraction", R"({"port":80.5})",
       "invalid args `port` for command `c`: invalid type: floating point `80.5`, expected u16"},
      {"repeated", R"({"port":1,"port":2})",
       "invalid args `port` for command `c`: duplicate field `port`"},
      {"null", R"({"port":null})",
       "invalid args `port` for command `c`: invalid type: null, expected u16"},
      {"fine", R"({"port":443,"extra":[1]})", ""},
  };
  for (const ArgCase& c : cases) {
    // Parsing succeeds in every case, even with port given twice: the fault is reported only when
    // port is read. 70000 is a whole number but above the u16 maximum of 65535, so it is an
    // invalid value, while 80.5 and "80" are invalid types. The unread key extra does no harm.
    Result<CommandArgs> args = CommandArgs::parse("c", c.args);
    ASSERT_TRUE(args.ok()) << c.what;
    Result<std::uint16_t> port = args->required<std::uint16_t>("port");
    if (*c.error == '\0') {
      ASSERT_TRUE(port.ok()) << c.what << ": " << port.error();
      EXPECT_EQ(*port, 443);
    } else {
      ASSERT_FALSE(port.ok()) << c.what;
      EXPECT_EQ(port.error(), c.error) << c.what;
    }
  }
}

TEST(CommandArgs, OptionalNullIsAbsentAndJsonValuesPassThrough) {
  Result<CommandArgs> args =
      CommandArgs::parse("c", R"({"a":null,"b":"x","body":{"n":[1,-2,true,null,"q\""]},"i":-5})");
  ASSERT_TRUE(args.ok());
  // optional() has two layers: the outer result fails on a bad value, and the inner optional is
  // empty when the key is missing or null.
  EXPECT_FALSE(args->optional<std::string>("a")->has_value());
  EXPECT_FALSE(args->optional<std::string>("missing")->has_value());
  EXPECT_EQ(args->optional<std::string>("b")->value(), "x");
  EXPECT_EQ(*args->json_value("body"), R"({"n":[1,-2,true,null,"q\""]})");
  EXPECT_EQ(*args->required<std::int64_t>("i"), -5);
  // A key that is present but doesn't fit is an error, not an absence: -5 reads as int64 above but
  // can't be a u16.
  EXPECT_FALSE(args->optional<std::uint16_t>("i").ok());
  // Arguments that are not a JSON object are refused as a whole.
  for (std::string_view text : {"[1", "[1]", "\"x\""}) {
    // The first text is broken JSON, the other two are valid JSON of the wrong kind. Only the
    // start of the message is compared, as the rest depends on the text.
    Result<CommandArgs> broken = CommandArgs::parse("c", text);
    ASSERT_FALSE(broken.ok()) << text;
    EXPECT_EQ(broken.error().rfind("invalid args for command `c`: ", 0), 0u) << broken.error();
  }
}

TEST(Dispatcher, PageReplyCarriesTheValueAsItStandsAndTheErrorAsText) {
  // A success value is already JSON and is placed in the reply without quoting, so null stays a
  // JSON null. An error is plain text and has to be escaped: its quotes gain backslashes and its
  // line break becomes the two characters \n.
  EXPECT_EQ(page_reply(CommandResult(std::string(R"({"a":[1,null]})"))),
            R"({"ok":true,"value":{"a":[1,null]}})");
  EXPECT_EQ(page_reply(CommandResult(std::string("null"))), R"({"ok":true,"value":null})");
  EXPECT_EQ(page_reply(tarnwick_core::fail("bad \"x\"\n")),
            R"({"ok":false,"error":"bad \"x\"\n"})");
}

}  // namespace
}  // namespace tarnwick_app
