// A visitor's request as the gateway's HTTP listener reads it: head, framing check, target
// (origin and absolute form, fragments), then a chunked or length body with its trailer, in
// reads and parts of sizes the input chooses. A target the gateway lets through is in origin
// form (empty for an absolute form without a path, which asks for "/") and carries no fragment.
#include <cstdint>
#include <span>

#include "http_reading.hpp"

using namespace tarnwick_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  const Sizes sizes = sizes_of(input);
  Wire wire(input, sizes.piece);
  beast::flat_buffer buffer;
  VisitorParser parser;
  parser.body_limit(boost::none);
  if (!read_head(wire, buffer, parser)) return 0;
  RequestHead head;
  take_request_head(parser, head);
  if (framing_fault(head, parser.get().version())) return 0;
  if (settle_target(head)) return 0;
  require(head.target.empty() || head.target.starts_with('/'));
  require(head.target.find('#') == std::string_view::npos);
  read_body(wire, buffer, parser, sizes.part);
  return 0;
}
