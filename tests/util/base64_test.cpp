/*
 * Round-trips the RFC 4648 vectors through the encoder and decoder, and checks that decoding
 * refuses text that the encoder would not write.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick_core {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(bytes(plain)), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(*decoded, bytes(plain));
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  // In Zh== the h is 33, binary 100001, so the four bits left over after the single byte are 0001
  // instead of zero.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm9v\n", "Zm-v", "Zm_v", "====", "Z===",
                          "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarnwick_core
