// PHC password hashes made by the argon2 command-line tool at cheap parameters.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

namespace tarnwick_test {

// `variant` is "id", "i" or "d".
inline std::string argon2_phc(const std::string& password, const std::string& variant = "id") {
  // Fixed arguments and a password the tests choose: no outside text reaches the shell.
  const std::string command = "printf '%s' '" + password + "' | /usr/bin/argon2 saltsaltsalt -" +
                              variant + " -t 1 -m 8 -p 1 -e";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run argon2");
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (!out.starts_with("$argon2")) throw std::runtime_error("argon2 gave: " + out);
  return out;
}

}  // namespace tarnwick_test
