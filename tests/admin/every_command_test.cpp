// Every admin command of the dispatcher's command table has a body here: a declaration run by the
// executor, with its rows in the command table of these tests, or one of the session flows
// with tests of its own. A command added to the table without either fails here.
#include <set>
#include <string_view>

#include <gtest/gtest.h>

#include "admin/command_rows.hpp"
#include "admin_commands/admin_commands.hpp"
#include "admin_commands/declaration.hpp"
#include "bridge/command_table.hpp"

namespace tarnwick_test {
namespace {

// The flows of their own, tested in admin_session_test.cpp.
constexpr std::string_view kSessionFlows[] = {"admin_login", "admin_logout", "admin_oidc_info",
                                              "admin_oidc_sign_in"};

TEST(EveryAdminCommand, HasAnExecutorAndTestRows) {
  std::set<std::string_view> table;
  for (const tarnwick_app::CommandEntry& e : tarnwick_app::admin_commands()) {
    EXPECT_TRUE(table.insert(e.name).second) << e.name << " is registered twice";
  }
  std::set<std::string_view> rows;
  for (const CommandRow& row : command_rows()) rows.insert(row.command);
  const std::set<std::string_view> session(std::begin(kSessionFlows), std::end(kSessionFlows));

  std::size_t admin_names = 0;
  for (const tarnwick_app::CommandName& command : tarnwick_app::kCommandNames) {
    const std::string_view name = command.name;
    if (!name.starts_with("admin_")) continue;
    ++admin_names;
    EXPECT_TRUE(table.count(name)) << name << " is not in admin_commands()";
    if (session.count(name)) continue;
    EXPECT_NE(tarnwick_app::admin::find_declaration(name), nullptr) << name << " has no executor";
    EXPECT_TRUE(rows.count(name)) << name << " has no row in the table-driven tests";
  }
  EXPECT_EQ(admin_names, 89u);
  EXPECT_EQ(table.size(), admin_names) << "a command the dispatcher's table lacks";
}

}  // namespace
}  // namespace tarnwick_test
