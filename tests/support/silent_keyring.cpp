#include "support/silent_keyring.hpp"

#include <stdlib.h>
#include <unistd.h>

#include "support/double_process.hpp"

namespace tarnwick_test {

SilentKeyring& SilentKeyring::get() {
  static auto* keyring = new SilentKeyring;  // NOLINT: lives for the process
  return *keyring;
}

SilentKeyring::SilentKeyring() {
  // The double ends, and stops its bus, when this process's end closes its stdin.
  int in = -1;
  int out = -1;
  spawn_double({kDoublePython, std::string(TARNWICK_DOUBLES_DIR) + "/silent_keyring.py"}, in, out);
  const std::string address = read_line(out);
  ::close(out);
  if (!address.starts_with("unix:")) {
    failure_ = "the silent Secret Service did not start: " + address;
    return;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

}  // namespace tarnwick_test
