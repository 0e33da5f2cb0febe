/*
 * Feeds raw bytes to the ClientHello scanner and checks what it concludes: done, with or without a
 * server name, need_more while the bytes are a sound beginning, or invalid once more bytes could
 * not help. Real hellos come from OpenSSL and are then cut short or re-framed; malformed and
 * foreign input is written out by hand.
 */
#include "reverse_proxy/client_hello.hpp"

#include <gtest/gtest.h>

#include "reverse_proxy/test_keys.hpp"

namespace tarnwick_core::reverse_proxy {
namespace {

using Status = HelloScan::Status;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// The handshake bytes of a record-framed hello, re-framed into records of `size` bytes.
std::vector<std::uint8_t> reframe(const std::vector<std::uint8_t>& hello, std::size_t size) {
  // Only the first five-byte record header is dropped, so the hello must have come in a single
  // record.
  std::vector<std::uint8_t> handshake(hello.begin() + 5, hello.end());
  std::vector<std::uint8_t> out;
  // A `size` of 0 would never advance, and one above 65535 could overflow the two length bytes.
  // Twenty handshake bytes at size 7 give records of 7, 7 and 6.
  for (std::size_t at = 0; at < handshake.size(); at += size) {
    const std::size_t n = std::min(size, handshake.size() - at);
    out.insert(out.end(),
               {22, 3, 1, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), handshake.begin() + static_cast<std::ptrdiff_t>(at),
               handshake.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return out;
}

TEST(ClientHello, ServerNameOfARealClient) {
  const auto hello = tarnwick_test::openssl_client_hello("db.example.net");
  const auto scan = scan_client_hello(hello);
  ASSERT_EQ(scan.status, Status::done);
  EXPECT_EQ(scan.server_name, "db.example.net");

  const auto anonymous = scan_client_hello(tarnwick_test::openssl_client_hello(""));
  EXPECT_EQ(anonymous.status, Status::done);
  EXPECT_FALSE(anonymous.server_name);
}

TEST(ClientHello, EveryPrefixAsksForMore) {
  const auto hello = tarnwick_test::openssl_client_hello("app.example.net");
  // Starts with no bytes at all and stops one short of the whole hello.
  for (std::size_t n = 0; n < hello.size(); ++n) {
    const auto scan = scan_client_hello(std::span(hello).first(n));
    ASSERT_EQ(scan.status, Status::need_more) << n;
  }
}

TEST(ClientHello, SplitOverSeveralRecords) {
  const auto hello = tarnwick_test::openssl_client_hello("files.example.net");
  // Records of one byte split even the four-byte handshake header, so type and length must be
  // gathered across records too.
  for (std::size_t size : {1u, 7u, 100u}) {
    const auto scan = scan_client_hello(reframe(hello, size));
    ASSERT_EQ(scan.status, Status::done) << size;
    EXPECT_EQ(scan.server_name, "files.example.net");
  }
}

TEST(ClientHello, NotTls) {
  const std::vector<std::vector<std::uint8_t>> cases = {
      bytes_of("GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
      {22, 9, 1, 0, 5, 1, 0, 0, 1, 0},  // record version major 9
      {22, 3, 1, 0, 0},                 // empty handshake record
      {22, 3, 1, 0x48, 0x01},           // longer than a record may be
      {0x80, 0x2e, 1, 3, 1},            // an SSL 2 hello
  };
  for (const auto& bytes : cases) {
    // The length 0x4801 is 18433, one over 16384 + 2048, and is refused from the header alone,
    // before any body arrives.
    EXPECT_EQ(scan_client_hello(bytes).status, Status::invalid);
  }
  // A truncated ClientHello body inside a complete message is malformed.
  std::vector<std::uint8_t> bad = {22, 3, 1, 0, 8, 1, 0, 0, 4, 3, 3, 0, 0};
  // The record's 8 bytes are a 4-byte handshake header and the 4-byte body it announces, which
  // ends inside the client random. Nothing is still to come, so the answer is invalid, not
  // need_more.
  EXPECT_EQ(scan_client_hello(bad).status, Status::invalid);
}

TEST(ClientHello, OtherHandshakeRunEnds) {
  // A handshake record holding a complete message of another type, then an alert record.
  std::vector<std::uint8_t> bytes = {22, 3, 3, 0, 4, 2, 0, 0, 0, 21, 3, 3, 0, 2, 2, 40};
  // Type 2 with length 0 fills the first record, and content type 21 ends the handshake run, so
  // the scan finishes without a name instead of waiting for a hello.
  const auto scan = scan_client_hello(bytes);
  EXPECT_EQ(scan.status, Status::done);
  EXPECT_FALSE(scan.server_name);
}

}  // namespace
}  // namespace tarnwick_core::reverse_proxy
