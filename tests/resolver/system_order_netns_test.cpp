// The resolver's answers against the C library's (getent ahosts) over generated cases: the
// same addresses in the same order, or both finding nothing. See support/system_order_lab.hpp.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "support/netns.hpp"
#include "support/system_order_lab.hpp"

namespace {

std::string listed(const std::vector<boost::asio::ip::address>& addresses) {
  std::string text;
  for (const auto& address : addresses) text += address.to_string() + " ";
  return text;
}

TEST(SystemOrder, TwoHundredAndFortyGeneratedCasesAnswerAsTheCLibraryDoes) {
  TARNWICK_REQUIRE_NETNS();
  tarnwick_test::SystemOrderLab lab;
  ASSERT_EQ(lab.failure(), "");
  const auto outcomes = lab.run(240);
  ASSERT_EQ(outcomes.size(), 240u);
  int found = 0;
  for (const auto& outcome : outcomes) {
    found += outcome.system_found ? 1 : 0;
    EXPECT_TRUE(outcome.same()) << outcome.description << "ours: "
                                << (outcome.ours_found ? listed(outcome.ours) : outcome.our_error)
                                << "\nsystem: "
                                << (outcome.system_found ? listed(outcome.system) : "nothing");
  }
  // The table is worth something only when most cases find addresses.
  EXPECT_GT(found, 120);
}

}  // namespace
