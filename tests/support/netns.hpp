// Gate for tests that build network namespaces or run real peers. Outside CI such a test
// skips with a clear message when this machine cannot make namespaces; under CI (CI=true)
// it must run, so there the same condition fails the test instead.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tarnwick_test {

// Empty when namespaces can be made here, otherwise the reason why not.
std::string netns_unavailable_reason();
bool running_in_ci();

}  // namespace tarnwick_test

#define TARNWICK_REQUIRE_NETNS()                                                          \
  do {                                                                                    \
    const std::string reason_ = ::tarnwick_test::netns_unavailable_reason();              \
    if (!reason_.empty()) {                                                               \
      if (::tarnwick_test::running_in_ci()) FAIL() << "cannot run under CI: " << reason_; \
      GTEST_SKIP() << "needs network namespaces: " << reason_;                            \
    }                                                                                     \
  } while (0)
