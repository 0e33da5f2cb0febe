/*
 * Builds the one command table from the session commands and the declared families, and looks up
 * declarations by name. Each handler is wrapped in logging_failures; a declared one passes its
 * declaration to run_declared. The table is built once, on the first call.
 */
#include "admin_commands/admin_commands.hpp"

#include "admin_commands/declaration.hpp"
#include "admin_commands/executor.hpp"
#include "admin_commands/session.hpp"

namespace tarnwick_app {

namespace admin {

std::vector<const std::vector<CommandDecl>*> declaration_families() {
  return {&account_declarations(), &topology_declarations(), &access_declarations()};
}

const CommandDecl* find_declaration(std::string_view name) {
  for (const std::vector<CommandDecl>* family : declaration_families()) {
    for (const CommandDecl& decl : *family) {
      // The first match wins, and the pointer leads into the family's own table.
      if (decl.name == name) return &decl;
    }
  }
  return nullptr;
}

}  // namespace admin

CommandTable admin_commands() {
  static const std::vector<CommandEntry> table = [] {
    std::vector<CommandEntry> entries;
    for (const CommandEntry& entry : admin::session_commands()) {
      // Both sign-in commands share one log label; other labels carry the command's name.
      const bool sign_in = entry.name == "admin_login" || entry.name == "admin_oidc_sign_in";
      entries.push_back(
          {entry.name,
           logging_failures(sign_in ? "admin sign-in" : "admin call " + std::string(entry.name),
                            entry.handler)});
    }
    for (const std::vector<admin::CommandDecl>* family : admin::declaration_families()) {
      for (const admin::CommandDecl& decl : *family) {
        // The handler keeps a pointer to the declaration, so the family tables must outlive it.
        entries.push_back(
            {decl.name, logging_failures("admin call " + std::string(decl.name),
                                         [d = &decl](CommandContext& ctx, std::string_view args) {
                                           return admin::run_declared(*d, ctx, std::string(args));
                                         })});
      }
    }
    return entries;
  }();
  return table;
}

}  // namespace tarnwick_app
