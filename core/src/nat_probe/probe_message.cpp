/*
 * Turns probe nonces into request datagrams and reply datagrams into queue entries. Decoding
 * parses the JSON once, finds the tag in the parsed nodes, then reads the remaining fields from
 * the same document. The nonces come from a per-thread pool of random bytes, so drawing one needs
 * no lock here. The entry builder for the receiver turns every decoding failure into an empty
 * result, while the decoder itself returns the error.
 */
#include "nat_probe/probe_message.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "crypto/random.hpp"
#include "json/writer.hpp"

namespace tarnwick_core::nat_probe {
namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kTagKey = "type";

// The index of the tag's value; the parser has made sure there is exactly one, a string.
std::uint32_t tag_node(const json::Document& doc) {
  // Nodes lie flat in document order: the root's first child comes right after it, and a member's
  // value right after its key.
  const json::Node& root = doc.node(doc.root());
  std::uint32_t child = doc.root() + 1;
  if (root.kind == json::Kind::kArray) return child;
  for (std::uint32_t m = 0; m < root.count; ++m) {
    if (doc.string(child) == kTagKey) break;
    // Jumps past the whole value, nested nodes included, to the next key.
    child = doc.node(child + 1).end;
  }
  return child + 1;
}

}  // namespace

std::string encode_probe_request(std::string_view nonce) {
  std::string out;
  out.reserve(128);
  out.append(R"({"type":"probe","nonce":)");
  json::append_escaped(out, nonce);
  out.push_back('}');
  return out;
}

Result<StunReply> decode_probe_reply(std::string_view text) {
  Result<json::Document> doc = json::parse(text, json::ParseOptions{.envelope_tag = kTagKey});
  if (!doc) return std::move(doc).take_error();
  const std::string_view tag = doc->string(tag_node(*doc));
  if (tag != ProbeReply::kTag)
    return fail("unknown variant `{}`, expected `{}`", tag, ProbeReply::kTag);
  const bool array_form = doc->node(doc->root()).kind == json::Kind::kArray;
  json::ReadContext ctx{*doc, {}};
  ProbeReply reply;
  // In the array form element 0 is the tag checked above, so the record's fields begin at element
  // 1.
  if (!json::read_fields(ctx, doc->root(), reply, json::record_fields<ProbeReply>,
                         array_form ? 1 : 0))
    return Error{std::move(ctx.error)};
  return StunReply{std::move(reply)};
}

Result<StunReply> decode_probe_reply(std::span<const std::uint8_t> bytes) {
  return decode_probe_reply(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::uint64_t random_u64() {
  // Refilled from the OS a few hundred bytes at a time; each value is used once.
  thread_local std::array<std::uint8_t, 256> pool{};
  // Starting at the end makes the first call on each thread fill the pool, since 256 + 8 > 256.
  // One fill then serves 32 values.
  thread_local std::size_t used = pool.size();
  if (used + 8 > pool.size()) {
    crypto::random_bytes(pool);
    used = 0;
  }
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) n = (n << 8) | pool[used + i];
  // Spent bytes are wiped so a later read of this thread's memory cannot replay a nonce.
  std::fill_n(pool.begin() + static_cast<std::ptrdiff_t>(used), 8, std::uint8_t{0});
  used += 8;
  return n;
}

std::string decimal_string(std::uint64_t n) {
  return std::to_string(n);
}

std::string socket_address_list(const std::vector<ip::udp::endpoint>& endpoints) {
  std::string out = "[";
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(socket_address_text(endpoints[i]));
  }
  out.push_back(']');
  return out;
}

std::optional<ProbeReplyEntry> probe_reply_entry(std::span<const std::uint8_t> datagram,
                                                 const ip::udp::endpoint& from) {
  // Looking at the first byte keeps other traffic away from the JSON parser. It also means an
  // array-form reply, which the decoder accepts, is not taken on this path.
  if (datagram.empty() || datagram.front() != '{') return std::nullopt;
  Result<StunReply> reply = decode_probe_reply(datagram);
  if (!reply) return std::nullopt;
  auto& probe = std::get<ProbeReply>(*reply);
  const auto reported = parse_socket_address(probe.your_addr);
  if (!reported) return std::nullopt;
  // The source and nonce are only carried along here; ProbeReplyQueue::offer compares the source,
  // and the waiting re-probe compares both.
  return ProbeReplyEntry{std::move(probe.nonce), *reported, from};
}

}  // namespace tarnwick_core::nat_probe
