#include "bridge/qr_svg.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <qrcodegen.hpp>

namespace tarnwick_app {

tarnwick_core::Result<std::string> qr_svg(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::vector<QrSegment> segments;
  try {
    if (text.find('\0') == std::string_view::npos) {
      // The generator picks numeric, alphanumeric or byte segments by itself from a C text.
      segments = QrSegment::makeSegments(std::string(text).c_str());
    } else {
      segments.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end())));
    }
  } catch (const std::exception& e) {
    return tarnwick_core::Error{e.what()};
  }
  std::optional<QrCode> code;
  try {
    // No error-correction boost: level M exactly, as the scanners of authenticator apps
    // expect nothing else and a larger level only makes the code denser.
    code.emplace(QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, 1, 40, -1, false));
  } catch (const qrcodegen::data_too_long&) {
    return tarnwick_core::Error{"data too long"};
  } catch (const std::exception& e) {
    return tarnwick_core::Error{e.what()};
  }
  constexpr int kQuiet = 4;
  const int n = code->getSize();
  const int modules = n + 2 * kQuiet;
  const int unit = std::max(1, (200 + modules - 1) / modules);
  const int size = modules * unit;
  std::string svg = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">\n"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>\n"
      "<path fill=\"#000000\" d=\"",
      size);
  bool first = true;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (!code->getModule(x, y)) continue;
      if (!first) svg += ' ';
      first = false;
      svg += fmt::format("M{},{}h{}v{}h-{}z", (x + kQuiet) * unit, (y + kQuiet) * unit, unit, unit,
                         unit);
    }
  }
  svg += "\"/>\n</svg>\n";
  return svg;
}

}  // namespace tarnwick_app
