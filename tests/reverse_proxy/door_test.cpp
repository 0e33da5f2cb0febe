#include "reverse_proxy/door.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "crypto/ed25519.hpp"
#include "reverse_proxy/test_keys.hpp"
#include "util/base64.hpp"

namespace tarnwick_core::reverse_proxy {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

std::string claims(std::string_view aud, std::int64_t exp, std::string_view extra = {}) {
  return fmt::format(R"({{"sub":"ann@example.net","groups":["ops","dev"],"aud":"{}","exp":{}{}}})",
                     aud, exp, extra);
}

crypto::Ed25519PublicKey key_of(const tarnwick_test::DoorKey& key) {
  return *decode_door_key(key.public_b64url());
}

TEST(DoorToken, Verification) {
  const tarnwick_test::DoorKey door;
  const tarnwick_test::DoorKey other;
  const auto key = key_of(door);
  const std::string good = door.token(claims("app", kNow + 1));
  // The good token with its signature carrying base64 padding.
  const std::string padded = good + "==";
  // Another key's signature over the same head.
  const std::string head = good.substr(0, good.rfind('.'));
  const std::string forged = head + "." + base64url_encode(other.sign(head));
  std::string flipped = good;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    std::string token;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"valid", good, true},
      {"expired now", door.token(claims("app", kNow)), false},
      {"expired", door.token(claims("app", kNow - 60)), false},
      {"other audience", door.token(claims("db", kNow + 60)), false},
      {"audience case", door.token(claims("App", kNow + 60)), false},
      {"bad signature", forged, false},
      {"payload changed", flipped, false},
      {"padded signature", padded, false},
      {"extra key", door.token(claims("app", kNow + 60, R"(,"nonce":"x")")), true},
      {"repeated sub", door.token(claims("app", kNow + 60, R"(,"sub":"eve")")), false},
      {"no groups", door.token(fmt::format(R"({{"sub":"s","aud":"app","exp":{}}})", kNow + 9)),
       true},
      {"no aud", door.token(fmt::format(R"({{"sub":"s","exp":{}}})", kNow + 9)), false},
      {"exp as text", door.token(R"({"sub":"s","aud":"app","exp":"9999999999"})"), false},
      {"array claims", door.token(fmt::format(R"(["s",[],"app",{}])", kNow + 9)), false},
      {"wrong prefix", "twd2." + good.substr(5), false},
      {"no dot", "twd1", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_door_token(c.token, key, "app", kNow).has_value(), c.valid) << c.name;
  }
  const auto identity = verify_door_token(good, key, "app", kNow);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->sub, "ann@example.net");
  EXPECT_EQ(identity->groups, (std::vector<std::string>{"ops", "dev"}));
}

TEST(DoorToken, KeyDecoding) {
  const tarnwick_test::DoorKey door;
  std::string url = door.public_b64url();
  // Keep generating until the URL-safe text uses "-" or "_", so the mixed case means something.
  tarnwick_test::DoorKey mixed_key;
  while (mixed_key.public_b64url().find_first_of("-_") == std::string::npos) mixed_key = {};
  const std::string mixed = mixed_key.public_b64url() + "=";
  std::vector<std::uint8_t> short_key = door.public_bytes();
  short_key.pop_back();
  // y = p: the field prime itself is not a canonical encoding.
  std::vector<std::uint8_t> non_canonical(32, 0xff);
  non_canonical[0] = 0xed;
  non_canonical[31] = 0x7f;
  struct Case {
    std::string name;
    std::string text;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"url-safe unpadded", url, true},
      {"standard padded", door.public_b64(), true},
      {"url-safe with padding", mixed, false},
      {"31 bytes", base64url_encode(short_key), false},
      {"not canonical", base64url_encode(non_canonical), false},
      {"garbage", "not a key", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_door_key(c.text).has_value(), c.usable) << c.name;
}

TEST(DoorToken, PointCheckAgreesWithCurveEquation) {
  // Every public key OpenSSL makes is a point; about half of all y values are not.
  int valid = 0;
  for (int i = 0; i < 200; ++i) {
    const tarnwick_test::DoorKey key;
    auto bytes = key.public_bytes();
    ASSERT_TRUE(
        crypto::ed25519_point_is_valid(std::span<const std::uint8_t, 32>(bytes.data(), 32)));
    bytes[0] ^= 1;
    valid += crypto::ed25519_point_is_valid(std::span<const std::uint8_t, 32>(bytes.data(), 32));
  }
  EXPECT_GT(valid, 50);
  EXPECT_LT(valid, 150);
  // y = 1 is the neutral point (x = 0); with the sign bit set it has no encoding.
  std::array<std::uint8_t, 32> one{1};
  EXPECT_TRUE(crypto::ed25519_point_is_valid(one));
  one[31] = 0x80;
  EXPECT_FALSE(crypto::ed25519_point_is_valid(one));
}

TEST(DoorQuery, Decoding) {
  struct Case {
    const char* query;
    const char* key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"t=abc&r=%2Fdocs%3Fx%3D1", "r", "/docs?x=1"},
      {"x=%41", "x", "A"},
      {"x=%4", "x", "%4"},
      {"x=%zz", "x", "%zz"},
      {"x=%\xC3\xA9", "x", "%\xC3\xA9"},
      {"x=a+b", "x", "a b"},
      {"x=%FF", "x", "\xEF\xBF\xBD"},
      {"x", "x", std::nullopt},
      {"xx=1&x=2&x=3", "x", "2"},
      {"", "t", std::nullopt},
      {"t=", "t", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(query_param(c.query, c.key), c.value) << c.query;
  EXPECT_EQ(percent_encode("https://app.example.net"), "https%3A%2F%2Fapp.example.net");
  EXPECT_EQ(percent_encode("a-b.c_d~e f/\xC3\xA9"), "a-b.c_d~e%20f%2F%C3%A9");
}

TEST(DoorReturnPath, OnlyLocalPaths) {
  struct Case {
    std::optional<std::string> r;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "/"},
      {"", "/"},
      {"//evil", "/"},
      {"/a\\b", "/"},
      {"https://evil", "/"},
      {"/ok?x=1", "/ok?x=1"},
      {"/bad\r\nSet-Cookie: x", "/"},
      {"/c1\xC2\x85", "/"},
      {"/caf\xC3\xA9", "/caf\xC3\xA9"},
      {"/" + std::string(1999, 'a'), "/" + std::string(1999, 'a')},
      {"/" + std::string(2000, 'a'), "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_return_path(c.r), c.expected);
}

TEST(DoorCookie, FirstDoorCookieAndForeignOnes) {
  EXPECT_EQ(door_cookie_value("a=1; __Host-tarnwick_door=T1; __Host-tarnwick_door=T2"), "T1");
  EXPECT_EQ(door_cookie_value("a=1;b"), std::nullopt);
  EXPECT_EQ(door_cookie_value("__Host-tarnwick_doorx=1"), std::nullopt);
  EXPECT_EQ(foreign_cookies(" a=1 ;; __Host-tarnwick_door=T; flag ;b=2 "), "a=1; flag; b=2");
  EXPECT_EQ(foreign_cookies("__Host-tarnwick_door=T"), "");
}

TEST(DoorRedirects, SignInCallbackSignOut) {
  const tarnwick_test::DoorKey key;
  const Door door{"https://door.example.net/in", std::nullopt, key_of(key)};
  const auto header = [](const GatewayResponse& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
      if (n == name) return v;
    }
    return std::string("<none>");
  };

  const auto to_door = redirect_to_sign_in(door, "app", "app.example.net", "/a?b=c");
  EXPECT_EQ(to_door.status, 302u);
  EXPECT_EQ(header(to_door, "Location"),
            "https://door.example.net/in?service=app&origin=https%3A%2F%2Fapp.example.net&path="
            "%2Fa%3Fb%3Dc");
  EXPECT_EQ(header(to_door, "Cache-Control"), "no-store");
  EXPECT_EQ(header(to_door, "Referrer-Policy"), "no-referrer");
  EXPECT_EQ(header(to_door, "Set-Cookie"), "<none>");

  const std::string token = key.token(claims("app", unix_now_secs() + 60));
  const auto accepted =
      door_callback(door, "app", "app.example.net", "t=" + token + "&r=%2Fdocs%3Fx%3D1");
  EXPECT_EQ(accepted.status, 303u);
  EXPECT_EQ(header(accepted, "Location"), "/docs?x=1");
  EXPECT_EQ(header(accepted, "Set-Cookie"),
            "__Host-tarnwick_door=" + token + "; Path=/; Secure; HttpOnly; SameSite=Lax");
  EXPECT_EQ(header(accepted, "Cache-Control"), "no-store");

  const std::string expired = key.token(claims("app", unix_now_secs() - 1));
  const auto refused = door_callback(door, "app", "app.example.net", "t=" + expired + "&r=//evil");
  EXPECT_EQ(refused.status, 302u);
  EXPECT_EQ(
      header(refused, "Location"),
      "https://door.example.net/in?service=app&origin=https%3A%2F%2Fapp.example.net&path=%2F");

  Door with_out = door;
  with_out.sign_out_url = "https://door.example.net/out";
  const auto out = door_sign_out(with_out, "app", "app.example.net:8443");
  EXPECT_EQ(out.status, 302u);
  EXPECT_EQ(header(out, "Location"),
            "https://door.example.net/out?service=app&origin=https%3A%2F%2Fapp.example.net%3A8443&"
            "path=%2F");
  EXPECT_EQ(header(out, "Set-Cookie"),
            "__Host-tarnwick_door=; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=0");

  const auto broken = redirect_response(302, "/x\r\ny", std::nullopt);
  EXPECT_EQ(broken.status, 200u);
  EXPECT_EQ(broken.body, "redirect failed");
}

}  // namespace
}  // namespace tarnwick_core::reverse_proxy
