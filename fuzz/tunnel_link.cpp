// Records on the tunnel helper's socket, as a hostile or broken peer might write them: the
// helper's reader of requests and the program's reader of the helper's records must refuse or
// accept without fault, and whatever they accept must write back to a record that reads the
// same. The pieces of a long answer must each fit a record and join to the value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tunnel_link/messages.hpp"

namespace {

using namespace tarnwick_core::tunnel_link;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto request = read_request(text)) {
    auto again = read_request(write_request(*request));
    require(again.ok());
    require(again->id == request->id && again->kind == request->kind);
    require(again->config == request->config && again->settings == request->settings);
  }

  if (auto message = read_helper_message(text)) {
    auto again = read_helper_message(write_helper_message(*message));
    require(again.ok());
    require(again->kind == message->kind && again->id == message->id);
    require(again->text == message->text && again->down_since == message->down_since);
    require(again->last_error == message->last_error);
    require(again->login_expires_at == message->login_expires_at);
    // Its text, which the reader has made valid UTF-8, as a long answer.
    std::string value;
    while (value.size() < 3 * kReplyPiece && !message->text.empty()) value += message->text;
    std::string joined;
    for (const std::string& record : reply_records(5, value)) {
      require(record.size() <= kMaxRecord);
      auto piece = read_helper_message(record);
      require(piece.ok() && piece->id == 5);
      joined += piece->text;
    }
    require(joined == value);
  }
  return 0;
}
