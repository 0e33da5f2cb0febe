// A QR code (error correction M, automatic segments and version) drawn as an SVG document:
// black modules on white with a 4-module quiet zone, each module a square of
// max(1, ceil(200 / width in modules)) pixels, so the picture is at least 200 pixels wide.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarnwick_app {

// The document, or "data too long" when even version 40 cannot hold the text.
tarnwick_core::Result<std::string> qr_svg(std::string_view text);

}  // namespace tarnwick_app
