// The one entry through which the window hands the page's command calls to the backend.
//
// The command table (bridge/command_table.hpp) fixes every name the page may call. Small
// commands are answered at once on the calling thread; every other command runs as its own
// detached task on the async runtime, with the handler its module offers. Modules plug in by
// adding their table to command_modules() (bridge/command_modules.cpp); a name of the table
// that no module serves yet answers "command {} is not available yet".
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "bridge/command.hpp"
#include "bridge/command_args.hpp"

namespace tarnwick_app {

// Answered exactly once: with the value's JSON text or the error text. Called on the thread
// that delivered the call for commands answered at once, on a runtime thread otherwise.
using Reply = std::function<void(CommandResult)>;

// A command answered on the calling thread: reads its arguments (the page's JSON text, as a
// task command gets them) and answers at once.
using HereHandler = std::function<CommandResult(CommandContext&, std::string_view args)>;
struct HereEntry {
  std::string_view name;
  HereHandler handler;
};

// The modules' tables of task commands, joined by the dispatcher.
std::vector<CommandTable> command_modules();

class Dispatcher {
 public:
  Dispatcher(CommandContext& context, boost::asio::any_io_executor executor,
             std::span<const CommandTable> modules);

  // True when `name` is a command: it has answered through `reply` or will. False when no
  // command has that name; `reply` is then dropped unanswered.
  bool dispatch(std::string_view name, std::string args, Reply reply);

 private:
  struct Slot {
    std::string_view name;
    HereHandler here;
    CommandHandler task;
  };

  CommandContext& context_;
  boost::asio::any_io_executor executor_;
  std::vector<Slot> slots_;
};

// The shell's handler: dispatch, and for an unknown name the answer "Command {} not found".
void dispatch_ui_command(Dispatcher& dispatcher, std::string_view name, std::string args,
                         Reply reply);

// What the page's bridge receives for an answer: {"ok":true,"value":VALUE} or
// {"ok":false,"error":TEXT}. The value is the handler's JSON text as it stands.
std::string page_reply(const CommandResult& result);

}  // namespace tarnwick_app
