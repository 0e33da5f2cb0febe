// A resource's answer as the gateway reads it: interim answers, then the head and a body with a
// length, in chunks with a trailer, or up to the connection's end (none for a HEAD request, as
// the input's first byte chooses), in reads and parts of sizes the input chooses.
#include <cstdint>
#include <optional>
#include <span>

#include "http_reading.hpp"

using namespace tarnwick_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  const bool is_head = !input.empty() && (input[0] & 1) != 0;
  const Sizes sizes = sizes_of(input);
  Wire wire(input, sizes.piece);
  beast::flat_buffer buffer;
  std::optional<ResourceParser> parser;
  for (;;) {
    parser.emplace();
    parser->body_limit(boost::none);
    parser->skip(is_head);
    if (!read_head(wire, buffer, *parser)) return 0;
    const unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }
  read_body(wire, buffer, *parser, sizes.part);
  return 0;
}
