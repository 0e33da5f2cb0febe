// The one executor of declared admin commands, and the table of every admin command.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "admin_commands/declaration.hpp"
#include "bridge/command.hpp"

namespace tarnwick_app::admin {

// Runs one declared command to its result or error text.
boost::asio::awaitable<CommandResult> run_declared(const CommandDecl& decl, CommandContext& ctx,
                                                   std::string args);

// The request a declared command sends for these arguments, or the argument error that ends
// it before anything is sent. Apart from the sending so that the request can be checked.
Result<AdminRequest> build_request(const CommandDecl& decl, const CommandArgs& args);

// The reply of a declared command mapped by its status rule and result reader.
CommandResult map_reply(const CommandDecl& decl, const AdminReply& reply);

}  // namespace tarnwick_app::admin
