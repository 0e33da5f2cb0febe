/*
 * Asks the Secret Service for a test entry to learn whether it answers, and runs the secret-tool
 * program to read a stored secret back through a client other than the program's own keystore
 * code.
 */
#include "support/keyring.hpp"

#include <stdio.h>
#include <sys/wait.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/keystore.hpp"

namespace tarnwick_test {

std::string keyring_unavailable_reason() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
    return "no D-Bus session bus (run the tests through scripts/with-keyring.sh)";
  auto entry = tarnwick_core::platform::keystore_entry("tarnwick-test:probe");
  if (!entry) return entry.error();
  // Only an error counts here; what the read finds is ignored.
  auto read = (*entry)->read_password();
  if (!read) return "the Secret Service does not answer: " + read.error();
  return {};
}

std::pair<int, std::string> secret_tool_lookup(const std::string& account) {
  const std::string cmd =
      fmt::format("secret-tool lookup service Tarnwick account '{}' 2>/dev/null", account);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return {-1, {}};
  std::string out;
  std::array<char, 256> buf{};
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;)
    out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  // An exit code exists only after a normal end; a signal gives -1, as a failed popen does.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace tarnwick_test
