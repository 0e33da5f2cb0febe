// Base64 in the standard alphabet with padding (RFC 4648 section 4), as keys travel in JSON.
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

}  // namespace tarnwick_core
