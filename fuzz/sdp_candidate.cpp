// The SDP candidate parser over any text: no throw, no read past the text, and what it
// accepts writes back into text it accepts again with the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ice/candidate.hpp"

using namespace tarnwick_core::ice;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_candidate_sdp(text);
  if (!parsed) return 0;
  auto again = parse_candidate_sdp(candidate_sdp(*parsed));
  if (!again || again->address != parsed->address || again->related != parsed->related)
    std::abort();
  return 0;
}
