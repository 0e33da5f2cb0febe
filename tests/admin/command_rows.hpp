// The table of admin command cases: for given arguments, the exact request and, for a given
// reply, the exact value handed to the UI.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_test {

struct CommandRow {
  std::string_view command;
  // The arguments besides serverUrl and token, as a JSON object's text.
  std::string args;
  std::string_view method;
  // The request target as the server receives it.
  std::string_view target;
  // The exact body, or none: then no body and no Content-Type.
  std::optional<std::string_view> body;
  int reply_status;
  std::string reply_body;
  // The JSON text handed to the UI, or "error: " and the error text.
  std::string result;
};

const std::vector<CommandRow>& command_rows();

}  // namespace tarnwick_test
