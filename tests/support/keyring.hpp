// Gate for tests that use the real keyring: a Secret Service on the private session bus
// that scripts/with-keyring.sh starts. Outside CI such a test skips with a message when no
// keyring answers; under CI (CI=true) it fails instead.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/netns.hpp"

namespace tarnwick_test {

// Empty when the keyring answers, otherwise the reason why not.
std::string keyring_unavailable_reason();

// What another Secret Service client finds: secret-tool's exit status and printed secret.
std::pair<int, std::string> secret_tool_lookup(const std::string& account);

}  // namespace tarnwick_test

#define TARNWICK_REQUIRE_KEYRING()                                                        \
  do {                                                                                    \
    static const std::string reason_ = ::tarnwick_test::keyring_unavailable_reason();     \
    if (!reason_.empty()) {                                                               \
      if (::tarnwick_test::running_in_ci()) FAIL() << "cannot run under CI: " << reason_; \
      GTEST_SKIP() << "needs a keyring: " << reason_;                                     \
    }                                                                                     \
  } while (0)
