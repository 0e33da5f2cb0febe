/*
 * Checks how a Basic authorization header becomes a password, how that password is verified
 * against an Argon2 PHC string, and how the verdicts are cached. One helper builds the well-formed
 * headers, which go either straight to the parser or through the cache, whose checks are
 * coroutines run to their end on a local io_context. The cache tests tell a remembered verdict
 * from a fresh one by the verification counter, and move time with a manual clock instead of
 * waiting.
 */
#include "reverse_proxy/basic_auth.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "reverse_proxy/phc.hpp"
#include "support/coro.hpp"
#include "util/base64.hpp"

namespace tarnwick_core::reverse_proxy {
namespace {

std::string basic(std::string_view user_pass) {
  return "Basic " +
         base64_encode({reinterpret_cast<const std::uint8_t*>(user_pass.data()), user_pass.size()});
}

TEST(BasicAuth, HeaderForms) {
  struct Case {
    std::string header;
    // No value means the header is refused; an empty string is a password that was given and is
    // empty, as in "u:".
    std::optional<std::string> password;
  };
  // The five bytes of "u:pw1" encode to seven characters and one '=', so cutting there leaves a
  // value whose only flaw is the missing padding.
  const std::string unpadded = basic("u:pw1").substr(0, basic("u:pw1").find('='));
  const Case cases[] = {
      {basic("anyone:s3cret"), "s3cret"},
      {basic(":s3cret"), "s3cret"},
      {basic("u:a:b"), "a:b"},
      {basic("u:"), ""},
      {"basic " + basic("u:pw").substr(6), std::nullopt},
      {"Basic  " + basic("u:pw").substr(6), std::nullopt},
      {basic("no colon"), std::nullopt},
      {unpadded, std::nullopt},
      {basic("u:\xff\xfe"), std::nullopt},
      {"Bearer abc", std::nullopt},
      {"Basic !!!!", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(basic_password(c.header), c.password) << c.header;
}

TEST(BasicAuth, PhcStringsOfTheArgon2Tool) {
  for (const std::string variant : {"id", "i", "d"}) {
    const std::string hash = tarnwick_test::argon2_phc("open sesame", variant);
    EXPECT_TRUE(verify_phc_password("open sesame", hash)) << hash;
    EXPECT_FALSE(verify_phc_password("open sesame!", hash)) << hash;
  }
  EXPECT_FALSE(verify_phc_password("x", "not a phc string"));
  EXPECT_FALSE(verify_phc_password("x", "$pbkdf2-sha256$29000$abc$def"));
  // The fields before it are there, but the hash after the last '$' is empty; that must not count
  // as a match.
  EXPECT_FALSE(verify_phc_password("x", "$argon2id$v=19$m=256,t=1,p=1$c2FsdA$"));
}

TEST(BasicAuth, CacheKeepsVerdictsForFiveMinutes) {
  boost::asio::io_context ioc;
  runtime::ManualClock clock;
  runtime::BlockingPool pool(2);
  CredentialCache cache(clock);
  const std::string hash = tarnwick_test::argon2_phc("right");
  const std::string other_hash = tarnwick_test::argon2_phc("other");
  const auto address = boost::asio::ip::make_address("192.0.2.1");
  const PasswordSource source{address, address};
  // False stands for every verdict but right, so a malformed header and a wrong password look
  // alike here; only the counter shows whether a password was hashed.
  const auto check = [&](const std::string& header, const std::string& phc) {
    return tarnwick_test::run_to_end(ioc, cache.check(header, phc, source, pool)) ==
           BasicVerdict::right;
  };
  EXPECT_FALSE(check(basic("u:wrong"), hash));
  EXPECT_EQ(cache.verifications(), 1u);
  EXPECT_FALSE(check(basic("someone else:wrong"), hash));  // the user name is not in the key
  EXPECT_EQ(cache.verifications(), 1u);
  EXPECT_TRUE(check(basic("u:right"), hash));  // another key: verified at once
  EXPECT_EQ(cache.verifications(), 2u);
  EXPECT_TRUE(check(basic(":right"), hash));
  EXPECT_EQ(cache.verifications(), 2u);
  EXPECT_FALSE(check(basic("u:right"), other_hash));  // the hash is part of the key
  EXPECT_EQ(cache.verifications(), 3u);
  clock.advance(std::chrono::seconds(299));
  EXPECT_FALSE(check(basic("u:wrong"), hash));
  EXPECT_EQ(cache.verifications(), 3u);
  // The hit at 299 s does not renew the entry: its 300 s run from the verification, so this last
  // second ends it and the next check hashes again.
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(check(basic("u:wrong"), hash));
  EXPECT_EQ(cache.verifications(), 4u);
  // Malformed headers are refused without hashing or caching.
  EXPECT_FALSE(check("basic abc", hash));
  EXPECT_EQ(cache.verifications(), 4u);
}

TEST(BasicAuth, CacheHasACap) {
  boost::asio::io_context ioc;
  runtime::ManualClock clock;
  runtime::BlockingPool pool(2);
  CredentialCache cache(clock, {}, 8);
  const std::string hash = tarnwick_test::argon2_phc("right");
  const auto address = boost::asio::ip::make_address("192.0.2.1");
  const PasswordSource source{address, address};
  // Twenty passwords make twenty keys, so with a cap of 8 twelve verdicts have to go.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(tarnwick_test::run_to_end(
                  ioc, cache.check(basic("u:wrong" + std::to_string(i)), hash, source, pool)),
              BasicVerdict::wrong);
  }
  EXPECT_EQ(tarnwick_test::run_to_end(ioc, cache.size()), 8u);
  // The newest verdicts are the ones kept.
  const auto before = cache.verifications();
  EXPECT_EQ(tarnwick_test::run_to_end(ioc, cache.check(basic("u:wrong19"), hash, source, pool)),
            BasicVerdict::wrong);
  EXPECT_EQ(cache.verifications(), before);
}

}  // namespace
}  // namespace tarnwick_core::reverse_proxy
