// Base64 in the standard alphabet with padding (RFC 4648 section 4), as keys travel in JSON,
// and in the URL-safe alphabet without padding (section 5), as signed tokens carry it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_core {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict decoding: the padded length must be a multiple of four, the padding canonical and
// the unused bits of the last character zero. Anything else is none.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Strict decoding of the URL-safe alphabet ("-", "_") without padding: a "=" anywhere, a
// length of 4n+1 or unused bits of the last character that are not zero give none.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

enum class Base64Form {
  kStandard,  // padded, 44 characters: how keys travel in JSON
  kUrlSafe,   // unpadded, 43 characters: tokens that go into a URL
};
std::string key_to_base64(std::span<const std::uint8_t, 32> key, Base64Form form);

}  // namespace tarnwick_core
