/*
 * Translates between relay messages and their bytes, where the first byte gives the type and the
 * rest depends on it. Encoding runs through one template, so the vector and string overloads
 * produce the same bytes. Decoding never fails outright: empty, short or unknown input becomes
 * ReplyInvalid, which the caller must handle.
 */
#include "relay/relay_frame.hpp"

#include <algorithm>
#include <string_view>

#include "os_routes/command.hpp"

namespace tarnwick_core::relay {

namespace {

template <class Out>
void append(Out& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

template <class Out>
void encode_into(const RelayFrame& frame, Out& out) {
  // The caller's old contents are discarded, so a string can be reused from frame to frame.
  out.clear();
  if (const auto* hello = std::get_if<RelayHello>(&frame)) {
    out.reserve(kHelloSize);
    out.push_back(kHelloType);
    append(out, hello->relay_id);
    // Most significant byte first: an expiry of 0x0102 is written as six zero bytes, then 01 and
    // 02.
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(hello->expires_at >> shift));
    }
    append(out, hello->token);
    return;
  }
  const auto& data = std::get<RelayData>(frame);
  out.reserve(kDataHeaderSize + data.datagram.size());
  out.push_back(kDataType);
  append(out, data.relay_id);
  append(out, data.datagram);
}

}  // namespace

std::vector<std::uint8_t> encode_relay_frame(const RelayFrame& frame) {
  std::vector<std::uint8_t> out;
  encode_into(frame, out);
  return out;
}

void encode_relay_frame(const RelayFrame& frame, std::string& out) {
  encode_into(frame, out);
}

RelayReply decode_relay_reply(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return ReplyInvalid{};
  switch (bytes[0]) {
    case kAcceptedType:
      return ReplyAccepted{};
    case kDataType: {
      // A frame of exactly the header size passes and gives an empty datagram; anything shorter
      // would make the copy below read past the end.
      if (bytes.size() < kDataHeaderSize) return ReplyInvalid{};
      ReplyData data;
      std::copy(bytes.begin() + 1, bytes.begin() + kDataHeaderSize, data.relay_id.begin());
      data.datagram.assign(bytes.begin() + kDataHeaderSize, bytes.end());
      return data;
    }
    case kRejectedType: {
      const auto reason = bytes.subspan(1);
      const std::string_view text(reinterpret_cast<const char*>(reason.data()), reason.size());
      return ReplyRejected{os_routes::utf8_lossy(text)};
    }
    default:
      return ReplyInvalid{};
  }
}

}  // namespace tarnwick_core::relay
