/*
 * Resolves every command name to a handler once, at construction, and then routes each call
 * through the resulting slots. A slot with a `here` handler answers before dispatch returns;
 * otherwise the call becomes a task on the executor and the reply comes from there. The slots are
 * not changed after construction.
 */
#include "bridge/dispatcher.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "bridge/command_table.hpp"
#include "bridge/here_commands.hpp"
#include "config/log.hpp"
#include "runtime/task.hpp"

namespace tarnwick_app {
namespace {

boost::asio::awaitable<CommandResult> not_available_yet(std::string_view name) {
  co_return tarnwick_core::fail("command {} is not available yet", name);
}

// Handler, args and reply are taken by value because dispatch returns while the task may still
// run; the coroutine keeps them alive, and the handler's view of args points into that copy. The
// context is only referenced and must outlive the task.
boost::asio::awaitable<void> run_command_task(CommandHandler handler, CommandContext& context,
                                              std::string args, Reply reply) {
  std::optional<CommandResult> result;
  try {
    result.emplace(co_await handler(context, args));
  } catch (const std::exception& e) {
    // A handler that lets an exception out still answers the page, with its text.
    result.emplace(Error{e.what()});
  }
  // Replying outside the try block keeps an exception thrown by the reply itself from being caught
  // above and answered a second time.
  reply(std::move(*result));
}

}  // namespace

Dispatcher::Dispatcher(CommandContext& context, boost::asio::any_io_executor executor,
                       std::span<const CommandTable> modules)
    : context_(context), executor_(std::move(executor)) {
  slots_.reserve(kCommandNames.size());
  for (const CommandName& command : kCommandNames) {
    Slot slot{command.name, {}, {}};
    if (command.answered == Answered::kHere) {
      for (const HereEntry& entry : here_commands()) {
        if (entry.name == command.name) slot.here = entry.handler;
      }
    } else {
      for (const CommandTable& table : modules) {
        for (const CommandEntry& entry : table) {
          // The first table that names a command wins; a later entry of the same name is passed
          // over without a log line.
          if (entry.name == command.name && !slot.task) slot.task = entry.handler;
        }
      }
      if (!slot.task) {
        slot.task = [name = command.name](CommandContext&, std::string_view) {
          return not_available_yet(name);
        };
      }
    }
    slots_.push_back(std::move(slot));
  }
  // The opposite check: an entry that matches no task command can never be called, so it is
  // logged. A name the command table marks as answered here counts as unknown too.
  for (const CommandTable& table : modules) {
    for (const CommandEntry& entry : table) {
      bool known = false;
      for (const CommandName& command : kCommandNames) {
        known = known || (command.name == entry.name && command.answered == Answered::kTask);
      }
      if (!known) {
        tarnwick_core::log_line("[tarnwick] command {} is not in the command table - ignored",
                                entry.name);
      }
    }
  }
}

bool Dispatcher::dispatch(std::string_view name, std::string args, Reply reply) {
  for (const Slot& slot : slots_) {
    if (slot.name != name) continue;
    if (slot.here) {
      reply(slot.here(context_, args));
    } else {
      tarnwick_core::runtime::Task::spawn(
          executor_, run_command_task(slot.task, context_, std::move(args), std::move(reply)));
    }
    return true;
  }
  return false;
}

void dispatch_ui_command(Dispatcher& dispatcher, std::string_view name, std::string args,
                         Reply reply) {
  // The reply is needed again when no command takes the call.
  Reply keep = reply;
  if (!dispatcher.dispatch(name, std::move(args), std::move(reply))) {
    keep(tarnwick_core::fail("Command {} not found", name));
  }
}

// The value is already JSON and goes in unescaped, so a handler that returned plain text would
// break the whole answer; the error is plain text and is quoted and escaped.
std::string page_reply(const CommandResult& result) {
  return result.ok() ? "{\"ok\":true,\"value\":" + *result + "}"
                     : "{\"ok\":false,\"error\":" + json_string(result.error()) + "}";
}

}  // namespace tarnwick_app
