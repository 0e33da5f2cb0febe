#include "admin_commands/admin_commands.hpp"

#include "admin_commands/declaration.hpp"
#include "admin_commands/executor.hpp"
#include "admin_commands/session.hpp"

namespace tarnwick_app {

CommandTable admin_commands() {
  static const std::vector<CommandEntry> table = [] {
    std::vector<CommandEntry> entries = admin::session_commands();
    for (const std::vector<admin::CommandDecl>* family : {&admin::account_declarations()}) {
      for (const admin::CommandDecl& decl : *family) {
        entries.push_back({decl.name, [d = &decl](CommandContext& ctx, std::string_view args) {
                             return admin::run_declared(*d, ctx, std::string(args));
                           }});
      }
    }
    return entries;
  }();
  return table;
}

}  // namespace tarnwick_app
