/*
 * Checks the QR picture of a text from three sides: exact SVG fragments for a short input, the
 * limit on input length, and a round trip through outside programs. The first two call qr_svg
 * directly, and the limit is also checked through the mfa_qr_svg bridge command, which has to pass
 * the same error on. The round trip draws with rsvg-convert, reads with zbarimg, and is skipped
 * where either is absent.
 */
#include "bridge/qr_svg.hpp"

#include <cstdio>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "app/bridge_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick_app {
namespace {

// Returns what the command printed, or an empty string if the pipe cannot be opened. The exit
// status is dropped, so a failed command shows only through its output. pclose waits for the
// command to end, so files it wrote are there for the next one.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Version 1 is 21 modules wide; with 4 quiet modules on each side that is 29, and 29 * 7 = 203
// pixels.
TEST(QrSvg, VersionOneIsTwoHundredAndThreePixels) {
  Result<std::string> svg = qr_svg("abcdefghij");
  ASSERT_TRUE(svg.ok());
  EXPECT_EQ(svg->rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>", 0), 0u);
  EXPECT_NE(svg->find("width=\"203\" height=\"203\" viewBox=\"0 0 203 203\" "
                      "shape-rendering=\"crispEdges\""),
            std::string::npos);
  EXPECT_NE(svg->find("<rect x=\"0\" y=\"0\" width=\"203\" height=\"203\" fill=\"#ffffff\"/>"),
            std::string::npos);
  // The top-left finder pattern starts after the 4-module quiet zone, 7 pixels a module.
  EXPECT_NE(svg->find("d=\"M28,28h7v7h-7z M35,28h7v7h-7z"), std::string::npos);
}

TEST(QrSvg, TooLongForVersionFortyAtLevelM) {
  // Version 40 at level M holds 2331 bytes.
  EXPECT_TRUE(qr_svg(std::string(2331, '\x01')).ok());
  Result<std::string> svg = qr_svg(std::string(2332, '\x01'));
  ASSERT_FALSE(svg.ok());
  EXPECT_EQ(svg.error(), "data too long");
  tarnwick_test::BridgeFixture f;
  std::optional<CommandResult> r =
      f.call("mfa_qr_svg", R"({"uri":")" + std::string(5000, 'x') + "\"}");
  ASSERT_TRUE(r && !r->ok());
  EXPECT_EQ(r->error(), "data too long");
}

// The picture decodes back to the same text with tools we did not write.
TEST(QrSvg, DecodesBackWithRsvgAndZbar) {
  if (!std::filesystem::exists("/usr/bin/rsvg-convert") ||
      !std::filesystem::exists("/usr/bin/zbarimg")) {
    GTEST_SKIP() << "rsvg-convert or zbarimg missing (librsvg2-bin, zbar-tools)";
  }
  tarnwick_test::TempDir dir;
  const std::string uris[] = {
      "otpauth://totp/Tarnwick:alice%40example.com?secret=JBFHX9CSUMMI2IFV&issuer=Tarnwick",
      "0123456789", "MIXED 0123 segments " + std::string(300, 'z')};
  for (const std::string& uri : uris) {
    tarnwick_test::BridgeFixture f;
    // Plain joining gives valid JSON because none of the three texts holds a quote, a backslash or
    // a control character.
    std::string args = "{\"uri\":\"" + uri + "\"}";
    std::optional<CommandResult> r = f.call("mfa_qr_svg", args);
    ASSERT_TRUE(r && r->ok());
    // The answer is a JSON string; the document has quotes and newlines escaped in it.
    std::string svg = *qr_svg(uri);
    EXPECT_EQ(**r, json_string(svg));
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // rsvg-convert opens it.
    std::ofstream(dir / "qr.svg") << svg;
    const std::string png = (dir / "qr.png").string();
    run("rsvg-convert -o " + png + " " + (dir / "qr.svg").string() + " 2>/dev/null");
    EXPECT_EQ(run("zbarimg --raw -q " + png + " 2>/dev/null"), uri + "\n");
  }
}

}  // namespace
}  // namespace tarnwick_app
