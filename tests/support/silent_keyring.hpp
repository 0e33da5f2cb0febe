// A keyring that never answers, on a private D-Bus session bus of the test's own: the
// process's Secret Service calls go there once it is made. Make it before anything in the
// process has reached the keyring (the bus connection is made once per process), and let it
// live until the process ends: the bus going away while the process is connected to it
// would end the process, and the calls waiting on it hold their threads until then.
#pragma once

#include <string>

namespace tarnwick_test {

class SilentKeyring {
 public:
  // The one of the process, made on first use.
  static SilentKeyring& get();

  // Empty when the bus and its silent service are up, otherwise what went wrong.
  const std::string& failure() const { return failure_; }

 private:
  SilentKeyring();
  std::string failure_;
};

}  // namespace tarnwick_test
